// The real program in its real window: tess-desktop-e2e (the program built with the origin of
// this test's game server) under Xvfb and a private D-Bus session (tests/e2e/under-x), with a
// private HOME and XDG directories. The game's build is the probe page of tests/e2e/probe, which
// reports through "/api/report/..." POSTs what it saw; the program forwards them to the game
// server, where the test reads them. Mouse clicks and the close request are real X11 input.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "config.h"
#include "game_content.h"
#include "game_server.h"
#include "lib.h"
#include "protocol.h"
#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::command_output;
using test::eventually;
using test::GameServer;
using test::lines_of;
using test::ReceivedRequest;
using test::Reply;
using test::shell_quote;

constexpr const char* kStamp = "e2e1";
constexpr const char* kAssetTarget = "/assets/v1/s.e2e1/probe/tile%20one.png";
constexpr const char* kSlowPath = "/assets/v1/s.e2e1/probe/slow.bin";
constexpr auto kSlowDelay = 1500ms;
constexpr auto kSlowApiDelay = 1500ms;
constexpr const char* kOutsideUrl = "https://example.org/outside?from=probe";

// The probe page's click targets: 400 x 80 blocks stacked from the top left corner.
enum class Target { outside, mailto, open, blank, ping, slow_away, slow_stay, slow_api };

test::FileContents probe_build() {
  const std::filesystem::path dir = TESS_E2E_PROBE_DIR;
  test::FileContents files;
  for (const char* name : {"index.html", "probe.js", "probe.css"}) {
    files[name] = test::read_file(dir / name);
  }
  files["config.json"] =
      R"({"gatewayUrl":"wss://elsewhere.example/ws","probe":{"z":1,"a":[true,null]}})";
  return files;
}

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
    test::publish_build(server_, "probe-1", build_);
    test::publish_assets(server_, kStamp, assets_);
    server_.serve(kSlowPath, Reply::ok(assets_.at("probe/slow.bin")).after(kSlowDelay));
    server_.set_default([](const ReceivedRequest& r) {
      if (r.path() == "/api/echo") {
        json echo = {{"method", r.method},
                     {"target", r.target},
                     {"contentType", r.header("content-type").value_or("")},
                     {"body", r.body}};
        return Reply::ok(echo.dump(), "application/json").header("x-probe-echo", "1");
      }
      if (r.path().starts_with("/api/slow/")) {
        // Answered one after another, 15 ms apart, from kSlowApiDelay after they were asked.
        const int i = std::stoi(r.path().substr(10));
        return Reply::ok("slow").after(kSlowApiDelay + i * 15ms);
      }
      if (r.path().starts_with("/api/")) return Reply::status(204);
      return Reply::status(404, "not found");
    });
    install_test_browser();
  }

  // A default handler for https (and, to catch a wrong launch, http and mailto) URLs in the
  // private data directory: it appends each URL it is given to opened.txt.
  void install_test_browser() {
    const auto apps = home_.path() / "data" / "applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home_.path() / "config");
    const auto recorder = home_.path() / "record-url";
    test::write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                   shell_quote(opened_file().string()) + "\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    test::write_file(
        apps / "tess-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + recorder.string() +
            " %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;"
            "x-scheme-handler/http;x-scheme-handler/mailto;\n");
    test::write_file(apps / "mimeapps.list",
                     "[Default Applications]\n"
                     "x-scheme-handler/https=tess-test-browser.desktop\n"
                     "x-scheme-handler/http=tess-test-browser.desktop\n"
                     "x-scheme-handler/mailto=tess-test-browser.desktop\n");
  }

  std::filesystem::path opened_file() const { return home_.path() / "opened.txt"; }
  std::vector<std::string> opened() const {
    if (!std::filesystem::exists(opened_file())) return {};
    return lines_of(test::read_file(opened_file()));
  }

  std::vector<std::string> environment() const {
    return test::environment_with({{"HOME", home_.path().string()},
                                   {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                   {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                   {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                   {"NO_AT_BRIDGE", "1"}});
  }

  std::unique_ptr<ChildProcess> launch() {
    auto p = std::make_unique<ChildProcess>(std::vector<std::string>{TESS_E2E_PROGRAM},
                                            environment(), home_.path() / "program-output.txt");
    EXPECT_TRUE(p->started());
    return p;
  }

  // Starts the program and waits for the probe page to have run its fetches; returns the load
  // report of the page.
  json start() {
    program_ = launch();
    auto ready = wait_report("ready", 20s);
    EXPECT_TRUE(ready) << "the probe page did not report; program output:\n" << output();
    if (!ready) return {};
    return *report("load", [&](const json& r) { return r["instance"] == (*ready)["instance"]; });
  }

  std::string output() const {
    auto path = home_.path() / "program-output.txt";
    return std::filesystem::exists(path) ? test::read_file(path) : std::string();
  }

  // The reports named `name` so far, in arrival order.
  std::vector<json> reports(const std::string& name) const {
    std::vector<json> found;
    for (const auto& r : server_.requests_for("/api/report/" + name)) {
      found.push_back(json::parse(r.body, nullptr, false));
    }
    return found;
  }
  template <typename Pred>
  std::optional<json> report(const std::string& name, Pred pred) const {
    for (auto& r : reports(name)) {
      if (pred(r)) return r;
    }
    return std::nullopt;
  }
  // Waits for the first report named `name` that satisfies `pred`.
  template <typename Pred>
  std::optional<json> wait_report(const std::string& name, Clock::duration timeout, Pred pred) {
    std::optional<json> found;
    eventually([&] { return (found = report(name, pred)).has_value(); }, timeout);
    return found;
  }
  std::optional<json> wait_report(const std::string& name, Clock::duration timeout) {
    return wait_report(name, timeout, [](const json&) { return true; });
  }

  // The visible top-level windows titled "Tessary".
  static std::vector<std::string> windows() {
    auto out = command_output("xdotool search --onlyvisible --name '^Tessary$' 2>/dev/null");
    return out ? lines_of(*out) : std::vector<std::string>{};
  }
  std::string main_window() {
    std::vector<std::string> found;
    eventually([&] { return !(found = windows()).empty(); }, 10s);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::string() : found.front();
  }

  // A real mouse click in the middle of one of the probe page's blocks.
  void click(Target target) { click_at(200, 40 + 80 * static_cast<int>(target), 1); }
  void click_at(int x, int y, int button) {
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    auto done = command_output("xdotool mousemove --window " + window + " " + std::to_string(x) +
                               " " + std::to_string(y) + " click " + std::to_string(button));
    ASSERT_TRUE(done) << "xdotool click failed";
  }

  // Clicks "ping" and waits for the report; returns the instance of the page that answered.
  std::string ping() {
    const auto before = reports("ping").size();
    click(Target::ping);
    std::vector<json> after;
    eventually([&] { return (after = reports("ping")).size() > before; }, 5s);
    if (after.size() <= before) return "no ping report";
    return after.back()["instance"].get<std::string>();
  }

  GameServer server_{TESS_E2E_PORT};
  test::FileContents build_ = probe_build();
  test::FileContents assets_ = {{"probe/tile one.png", test::random_bytes(300 * 1024, 1)},
                                {"probe/slow.bin", test::random_bytes(64 * 1024, 2)}};
  test::TempDir home_;
  std::unique_ptr<ChildProcess> program_;
};

// The core answering in this process, on a data directory of its own, against the same server:
// what the page must have seen.
class Oracle {
 public:
  explicit Oracle(const std::string& origin) {
    (void)std::filesystem::create_directories(resources_.path() / "seed");
    StartupOptions options;
    options.data_dir = data_.path();
    options.resource_dir = resources_.path();
    options.origin = origin;
    auto shell = startup(runtime_, options);
    if (shell) shell_ = *shell;
  }
  bool ready() const { return shell_ != nullptr; }
  Response send(std::string method, std::string target, HeaderFields headers = {},
                Bytes body = {}) {
    return runtime_.block_on(handle_request(shell_, Request{std::move(method), std::move(target),
                                                            std::move(headers), std::move(body)}));
  }

 private:
  test::TempDir data_, resources_;
  Runtime runtime_;
  std::shared_ptr<Shell> shell_;
};

TEST_F(WindowE2E, PageSeesWhatTheCoreAnswers) {
  json load = start();
  ASSERT_FALSE(load.is_null());
  EXPECT_EQ(load["where"], "main");
  EXPECT_EQ(load["href"], "tess://localhost/");
  EXPECT_EQ(load["windowOpenReplaced"], true);
  EXPECT_EQ(load["syntheticContextMenuPrevented"], true);
  EXPECT_TRUE(server_.requests_for("/api/report/inline-script-ran").empty())
      << "an inline script ran despite the page's security policy";
  ASSERT_FALSE(report("error", [](const json&) { return true; })) << reports("error")[0].dump();

  // The API POST reached the server with its method, query, body and content type.
  auto echoed = server_.requests_for("/api/echo");
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].method, "POST");
  EXPECT_EQ(echoed[0].target, "/api/echo?probe=1");
  EXPECT_EQ(echoed[0].header("content-type"), "text/x-probe; charset=utf-8");
  EXPECT_EQ(echoed[0].body, "h\xc3\xa9llo from the probe \xe2\x98\x83\n");

  Oracle oracle(server_.origin());
  ASSERT_TRUE(oracle.ready());
  oracle.send("GET", "/");  // makes the probe build current, as the page load did
  struct Case {
    const char* name;
    Response expected;
  };
  const Case cases[] = {
      {"config", oracle.send("GET", "/config.json")},
      {"version", oracle.send("GET", "/version.json")},
      {"asset", oracle.send("GET", kAssetTarget)},
      {"echo", oracle.send("POST", "/api/echo?probe=1",
                           {{"content-type", "text/x-probe; charset=utf-8"}}, echoed[0].body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = report("response/" + std::string(c.name), [](const json&) { return true; });
    auto body = server_.requests_for("/api/body/" + std::string(c.name));
    ASSERT_TRUE(seen);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ((*seen)["status"], c.expected.status);
    json expected_headers = json::object();
    for (const auto& [name, value] : c.expected.headers) {
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      expected_headers[lower] = value;
    }
    EXPECT_EQ((*seen)["headers"], expected_headers);
    EXPECT_EQ(body[0].body.size(), c.expected.body.size());
    EXPECT_TRUE(body[0].body == c.expected.body) << "the page saw other bytes";
  }
  EXPECT_EQ(cases[2].expected.body, assets_.at("probe/tile one.png"));

  // The window as the desktop sees it.
  const std::string window = main_window();
  EXPECT_EQ(command_output("xdotool getwindowname " + window), "Tessary");
  auto geometry = command_output("xdotool getwindowgeometry --shell " + window);
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("WIDTH=1280\n"), std::string::npos) << *geometry;
  EXPECT_NE(geometry->find("HEIGHT=800\n"), std::string::npos) << *geometry;

  // A real right-click: the page guard has cancelled the menu before the page's listener sees it.
  click_at(900, 500, 3);
  auto menu = wait_report("contextmenu", 5s);
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)["trusted"], true);
  EXPECT_EQ((*menu)["defaultPrevented"], true);

  if (const char* shot = std::getenv("TESS_E2E_SCREENSHOT")) {
    EXPECT_TRUE(
        command_output("import -window root -crop 1280x800+0+0 +repage " + shell_quote(shot)));
  }
}

TEST_F(WindowE2E, LinksAndWindowOpenStayInTheWindowOrGoToTheBrowser) {
  json main_page = start();
  ASSERT_FALSE(main_page.is_null());
  const std::string main_instance = main_page["instance"];

  click(Target::outside);
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 10s))
      << "the default browser was not started; program output:\n"
      << output();
  EXPECT_EQ(opened(), std::vector<std::string>{kOutsideUrl});
  EXPECT_EQ(ping(), main_instance) << "the page did not stay";

  click(Target::mailto);
  EXPECT_EQ(ping(), main_instance);
  std::this_thread::sleep_for(1s);  // a wrongly started handler would have written by now
  EXPECT_EQ(opened(), std::vector<std::string>{kOutsideUrl}) << "mailto: must open nothing";

  click(Target::open);
  auto lobby = wait_report("load", 10s, [](const json& r) { return r["where"] == "lobby"; });
  ASSERT_TRUE(lobby);
  EXPECT_EQ((*lobby)["href"], "tess://localhost/lobby");
  EXPECT_EQ((*lobby)["windowOpenReturned"], "null");
  EXPECT_EQ(windows().size(), 1u);

  // A target=_blank link inside the private origin: the same window navigates.
  const std::string first_lobby = (*lobby)["instance"];
  click(Target::blank);
  auto second = wait_report("load", 10s, [&](const json& r) {
    return r["where"] == "lobby" && r["instance"] != first_lobby;
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(program_->running());
}

TEST_F(WindowE2E, SecondLaunchHandsOverAndExits) {
  ASSERT_FALSE(start().is_null());
  const auto page_loads = reports("load").size();

  auto second = launch();
  auto status = second->wait_exit(10s);
  ASSERT_TRUE(status) << "the second launch did not exit by itself";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describe_wait_status(*status);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(reports("load").size(), page_loads) << "the running page was reloaded";
}

TEST_F(WindowE2E, ClosingUnloadsThePageAndExits) {
  json load = start();
  ASSERT_FALSE(load.is_null());
  // A request still pending at close must not hold the exit up or crash it.
  click(Target::slow_stay);
  ASSERT_TRUE(eventually([&] { return !server_.requests_for(kSlowPath).empty(); }, 5s));

  const std::string window = main_window();
  const auto asked = Clock::now();
  ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + window));
  auto status = program_->wait_exit(5s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describe_wait_status(*status) << output();
  // First the page is blanked, then the window goes 400 ms later, then the program ends.
  EXPECT_GE(took, 380ms);
  EXPECT_LE(took, 1500ms);

  auto bye = server_.requests_for("/api/bye");
  ASSERT_EQ(bye.size(), 1u) << "the page's pagehide did not reach the server; program output:\n"
                            << output();
  EXPECT_EQ(bye[0].method, "POST");
  EXPECT_EQ(bye[0].header("content-type"), "application/json");
  EXPECT_EQ(json::parse(bye[0].body, nullptr, false)["instance"], load["instance"]);
}

// Answers that arrive while the program exits are dropped; nothing touches GTK or WebKit off the
// UI thread (the tests' program stops at the first such call), and the exit is clean.
TEST_F(WindowE2E, ClosingWithApiCallsOpenTouchesNothingOffTheUiThread) {
  ASSERT_FALSE(start().is_null());
  click(Target::slow_api);
  std::vector<test::ReceivedRequest> asked;
  auto all_asked = [&] {
    asked.clear();
    for (int i = 0; i < 60; ++i) {
      for (auto& r : server_.requests_for("/api/slow/" + std::to_string(i))) asked.push_back(r);
    }
    return asked.size() == 60u;
  };
  ASSERT_TRUE(eventually(all_asked, 10s)) << asked.size() << " slow API calls arrived";
  // The window goes 400 ms after the close request; the answers come before, during and after.
  std::this_thread::sleep_until(asked.front().arrived + kSlowApiDelay - 300ms);
  ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + main_window()));
  auto status = program_->wait_exit(10s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describe_wait_status(*status) << output();
  EXPECT_EQ(output().find("off the UI thread"), std::string::npos) << output();
}

// A start that fails (here a file stands where the store's folder belongs) says why on standard
// error and in a message dialog titled with the product name; the program ends, with status 1,
// once the player closes the dialog with its one button.
TEST_F(WindowE2E, FailedStartShowsItsReasonInADialog) {
  const auto data = home_.path() / "data" / std::string(config::kAppId);
  std::filesystem::create_directories(data / "store");
  test::write_file(data / "store" / "blobs", "a file where the store's folder belongs");
  program_ = launch();
  const std::string dialog = main_window();  // the dialog carries the product name as title
  ASSERT_FALSE(dialog.empty()) << output();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program_->running()) << "ended without waiting for the player:\n" << output();
  std::size_t reported = 0;
  for (const auto& line : lines_of(output())) {
    if (line.starts_with("Failed to setup app: cannot open the store in ")) ++reported;
  }
  EXPECT_EQ(reported, 1u) << output();

  // The one button spans the bottom of the dialog.
  auto geometry = command_output("xdotool getwindowgeometry --shell " + dialog);
  ASSERT_TRUE(geometry);
  int width = 0, height = 0;
  for (const auto& line : lines_of(*geometry)) {
    if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
    if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
  }
  ASSERT_GT(height, 30);
  ASSERT_TRUE(command_output("xdotool mousemove --window " + dialog + " " +
                             std::to_string(width / 2) + " " + std::to_string(height - 18) +
                             " click 1"));
  auto status = program_->wait_exit(5s);
  ASSERT_TRUE(status) << "the program did not end when the dialog was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << test::describe_wait_status(*status) << output();
}

TEST_F(WindowE2E, RequestOfAPageThatWentAwayIsDroppedSafely) {
  json load = start();
  ASSERT_FALSE(load.is_null());
  click(Target::slow_away);
  auto lobby = wait_report("load", 10s, [](const json& r) { return r["where"] == "lobby"; });
  ASSERT_TRUE(lobby);
  // The slow asset is answered by now, after its page is gone.
  auto slow = server_.requests_for(kSlowPath);
  ASSERT_EQ(slow.size(), 1u);
  std::this_thread::sleep_until(slow[0].arrived + kSlowDelay + 1s);
  ASSERT_TRUE(program_->running()) << output();
  EXPECT_EQ(ping(), (*lobby)["instance"]);
}

}  // namespace
}  // namespace tess
