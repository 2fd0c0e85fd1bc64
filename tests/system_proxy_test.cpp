// The proxy of the player's desktop: GNOME's proxy settings, as GLib's proxy resolver reads them
// through GSettings, carry every request of the fetcher and the updater; the proxy environment
// variables still count where the desktop names no proxy. A real forwarding proxy on 127.0.0.1
// sees what goes through it.
//
// The desktop is GNOME with its settings in GSettings' in-memory backend: the environment is set
// before anything in the process asks GLib, and the settings are changed through GSettings as the
// desktop's settings panel does.
//
// Linux only: Windows keeps a user's proxy settings in the registry, which these tests do not
// set (on a real Windows they would change the user's own settings).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "forward_proxy.h"
#include "game_server.h"
#include "net/net.h"
#include "test_support.h"
#include "update/updater.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::ForwardProxy;
using test::GameServer;
using test::Reply;

// A valid minisign public key line; the updater's check never needs its secret half.
constexpr std::string_view kSomeKey = "RWQBAgMEBQYHCCgpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH";

// asio's co_spawn needs results that can be made empty; Expected cannot.
template <class T>
Task<std::optional<T>> optional_result(Task<T> task) {
  co_return co_await std::move(task);
}

class DesktopProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A GNOME session with no proxy in its environment.
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }

  void SetUp() override {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE)
                : nullptr;
    ASSERT_NE(schema, nullptr) << "GNOME's proxy settings schema is not installed "
                                  "(gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "GProxyResolverGnome")
        << "GLib's GNOME proxy resolver is not installed (glib-networking)";
  }

  void TearDown() override { set_desktop_proxy("none", 0, {}); }

  // The desktop's proxy settings, as its settings panel writes them: mode "manual" with an HTTP
  // proxy at 127.0.0.1:`port` and the hosts that bypass it, or mode "none".
  static void set_desktop_proxy(const char* mode, int port, std::vector<const char*> ignore) {
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "127.0.0.1");
    g_settings_set_int(http, "port", port);
    ignore.push_back(nullptr);
    g_settings_set_strv(proxy, "ignore-hosts", ignore.data());
    g_settings_set_string(proxy, "mode", mode);
    g_settings_sync();
    g_object_unref(http);
    g_object_unref(proxy);
    // Hands the change to the resolver, which hears of it through the default main context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::shared_ptr<Net> make_net(std::string origin) {
    auto net = Net::create(std::move(origin));
    EXPECT_TRUE(net.has_value());
    return *net;
  }

  template <class T>
  T run(Task<T> task) {
    auto r = runtime_.block_on(optional_result(std::move(task)));
    if (!r) throw std::runtime_error("task failed");
    return std::move(*r);
  }

  Runtime runtime_;
  GameServer server_;
  ForwardProxy proxy_;
};

TEST_F(DesktopProxyTest, EveryRequestGoesThroughTheDesktopsProxyUnlessItsHostIsIgnored) {
  set_desktop_proxy("manual", proxy_.port(), {"localhost"});
  server_.serve("/assets/v1/a.png", Reply::ok("png"));
  server_.serve("/version.json", Reply::ok(R"({"assets":"k3"})"));
  server_.serve("/api/score", Reply::ok(R"({"ok":true})", "application/json"));
  server_.serve("/desktop/latest.json",
                Reply::ok(R"({"version":"0.1.4","platforms":{}})", "application/json"));

  auto net = make_net(server_.origin());
  EXPECT_EQ(run(net->fetch_file("/assets/v1/a.png")).value(), "png");
  EXPECT_EQ(run(net->fetch_file_paced("/assets/v1/a.png")).value(), "png");
  EXPECT_EQ(run(net->fetch_document("/version.json", 8s)).value(), R"({"assets":"k3"})");
  auto answer = run(net->forward("POST", "/api/score", "application/json", "{}"));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  auto updater = Updater::create(server_.origin() + "/desktop/latest.json", kSomeKey, "0.1.4",
                                 "/nonexistent/install");
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto checked = (*updater)->check();
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_FALSE(checked->has_value());

  const std::string origin = server_.origin();
  EXPECT_EQ(proxy_.requests(), (std::vector<std::string>{
                                   "GET " + origin + "/assets/v1/a.png",
                                   "GET " + origin + "/assets/v1/a.png",
                                   "GET " + origin + "/version.json",
                                   "POST " + origin + "/api/score",
                                   "GET " + origin + "/desktop/latest.json",
                               }));

  // A host on the desktop's ignore list is reached directly.
  const std::string direct = "http://localhost:" + std::to_string(server_.port());
  auto direct_net = make_net(direct);
  EXPECT_EQ(run(direct_net->fetch_file("/assets/v1/a.png")).value(), "png");
  EXPECT_EQ(proxy_.requests().size(), 5u);
  EXPECT_EQ(server_.requests_for("/assets/v1/a.png").size(), 3u);
}

TEST_F(DesktopProxyTest, TheEnvironmentsProxyCountsWhereTheDesktopNamesNone) {
  set_desktop_proxy("none", 0, {});
  ::setenv("http_proxy", proxy_.url().c_str(), 1);
  server_.serve("/version.json", Reply::ok("{}"));
  auto net = make_net(server_.origin());
  auto document = run(net->fetch_document("/version.json", 8s));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(proxy_.requests(),
            (std::vector<std::string>{"GET " + server_.origin() + "/version.json"}));
}

}  // namespace
}  // namespace tess
#endif  // _WIN32
