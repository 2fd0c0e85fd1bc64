// The real program in its real window: tess-desktop-e2e (the program built with the origin of
// this test's game server) under Xvfb and a private D-Bus session (tests/e2e/under-x), with a
// private HOME and XDG directories. The game's build is the probe page of tests/e2e/probe, which
// reports through "/api/report/..." POSTs what it saw; the program forwards them to the game
// server, where the test reads them. Mouse clicks and the close request are real X11 input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "base/config.h"
#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "game/protocol.h"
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
    const auto earlier = reports("ready").size();
    program_ = launch();
    std::optional<json> ready;
    eventually(
        [&] {
          auto all = reports("ready");
          if (all.size() > earlier) ready = all[earlier];
          return ready.has_value();
        },
        20s);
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
  // The tile is larger than a download keeps in memory: the page gets it from the file its
  // download was written to.
  test::FileContents assets_ = {{"probe/tile one.png", test::random_bytes(5 << 20, 1)},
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

TEST_F(WindowE2E, SavesWrittenWhileClosingAreFoundAtTheNextStart) {
  // The page writes its instance to localStorage and IndexedDB in beforeunload, pagehide and
  // visibilitychange; each start reports what the one before it left.
  std::string previous;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    json load = start();
    ASSERT_FALSE(load.is_null());
    auto saves =
        wait_report("saves", 5s, [&](const json& r) { return r["instance"] == load["instance"]; });
    ASSERT_TRUE(saves);
    for (const char* storage : {"localStorage", "indexedDB"}) {
      for (const char* event : {"beforeunload", "pagehide", "visibilitychange"}) {
        const json& found = (*saves)["found"][std::string(storage) + "/" + event];
        if (round == 0) {
          EXPECT_TRUE(found.is_null()) << storage << " " << event;
        } else {
          EXPECT_EQ(found, previous) << storage << " " << event << " was lost at close";
        }
      }
    }
    previous = load["instance"];
    const auto asked = Clock::now();
    ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + main_window()));
    auto status = program_->wait_exit(5s);
    ASSERT_TRUE(status) << "the program did not exit";
    // The unload stage keeps its 400 ms; the wait for the page's storage adds at most 2 s.
    EXPECT_GE(Clock::now() - asked, 380ms);
    EXPECT_LE(Clock::now() - asked, 3s);
  }
  // Each close ran the page's close listeners once: one goodbye per start.
  EXPECT_EQ(server_.requests_for("/api/bye").size(), 3u);

  // The saves are in the program's data directory; nothing is named after the executable.
  const std::string exe = std::filesystem::path(TESS_E2E_PROGRAM).filename();
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "data" / std::string(config::kAppId) /
                                            "webview" / "storage"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data" / exe));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "cache" / exe));
}

// A mono 16-bit PCM WAV file of `seconds` of a 440 Hz tone at 8 kHz.
std::string wav_tone(double seconds) {
  const std::uint32_t rate = 8000, samples = static_cast<std::uint32_t>(seconds * rate);
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
  };
  out += "RIFF";
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out += "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
  }
  return out;
}

TEST_F(WindowE2E, MediaElementsPlayFromThePrivateOrigin) {
  const std::filesystem::path dir = TESS_E2E_MEDIA_DIR;
  test::publish_build(server_, "media-1",
                      {{"index.html", test::read_file(dir / "index.html")},
                       {"media.js", test::read_file(dir / "media.js")},
                       {"sounds/tone.wav", wav_tone(1.0)},
                       {"sounds/other.wav", wav_tone(2.0)}});
  program_ = launch();
  auto media = wait_report("media", 40s);
  ASSERT_TRUE(media) << "the media page did not report; program output:\n" << output();
  const json expected = {
      {"html-src", "canplay"},
      {"loaded-over", "http: loopback"},
      {"cross-origin-attribute", "canplay"},
      {"html-source", "canplay"},
      {"new-audio-play", "playing"},
      {"seek-and-loop", "seeked looped"},
      {"src-changed-while-playing", "canplay 2"},
      {"video-element", "loadedmetadata"},
      {"missing", "error 4"},
      {"outside-left-alone", "left"},
  };
  EXPECT_EQ(*media, expected);

  // Another local program fills the media origin with connections that send nothing, and holds
  // one that asks for much and never reads: the page still plays its next sound.
  auto where = wait_report("media-origin", 10s);
  ASSERT_TRUE(where) << output();
  const std::string src = (*where)["src"];  // http://127.0.0.1:<port>/<token>/sounds/tone.wav
  const auto port_end = src.find('/', 17);
  const auto port = static_cast<std::uint16_t>(std::stoi(src.substr(17, port_end - 17)));
  const std::string path = src.substr(port_end);
  std::vector<int> held;
  auto connect_one = [&](int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    held.push_back(fd);
    return fd;
  };
  const int stalled = connect_one(4096);
  ASSERT_GE(stalled, 0);
  std::string requests;
  for (int i = 0; i < 200; ++i) {
    requests += "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ASSERT_EQ(::send(stalled, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  for (int i = 0; i < 300; ++i) ASSERT_GE(connect_one(0), 0);
  server_.serve("/api/media-go", Reply::ok("go"));
  auto under_load = wait_report("media-under-load", 30s);
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(under_load) << output();
  EXPECT_EQ((*under_load)["seen"], "canplaythrough");
  EXPECT_EQ((*under_load)["duration"], 2.0);
}

// Threads for WebAssembly: with TESS_CROSS_ORIGIN_ISOLATED the page has SharedArrayBuffer, hands a
// shared WebAssembly memory to a worker and wakes it from Atomics.wait, and every answer carries
// COOP and COEP; without it, nothing of that (the answers stay as they are). The web view never
// calls a page of a custom scheme cross-origin isolated.
TEST_F(WindowE2E, SharedMemoryWithWorkersOnlyWhenBuiltIsolated) {
  const std::filesystem::path dir = TESS_E2E_ISOLATION_DIR;
  test::publish_build(server_, "isolation-1",
                      {{"index.html", test::read_file(dir / "index.html")},
                       {"isolation.js", test::read_file(dir / "isolation.js")},
                       {"worker.js", test::read_file(dir / "worker.js")}});
  program_ = launch();
  auto isolation = wait_report("isolation", 40s);
  ASSERT_TRUE(isolation) << "the isolation page did not report; program output:\n" << output();
  const json isolated = {
      {"shared-array-buffer", "function"},
      {"opener-policy", "same-origin"},
      {"embedder-policy", "require-corp"},
      {"cross-origin-isolated", "false"},
      {"threads", "ok 42"},
  };
  const json plain = {
      {"shared-array-buffer", "undefined"}, {"opener-policy", "null"},
      {"embedder-policy", "null"},          {"cross-origin-isolated", "false"},
      {"threads", "DataCloneError"},
  };
  EXPECT_EQ(*isolation, config::kCrossOriginIsolated ? isolated : plain);
}

// The compatibility page of tests/e2e/compat as the build `id`: a module, workers, a WebAssembly
// module, a sound, a font and a file naming the build.
test::FileContents compat_build(const std::string& id) {
  const std::filesystem::path dir = TESS_E2E_COMPAT_DIR;
  test::FileContents files;
  for (const char* name :
       {"index.html", "compat.mjs", "lib.mjs", "worker.js", "worker-lib.js", "worker.mjs"}) {
    files[name] = test::read_file(dir / name);
  }
  // (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
  files["add.wasm"] = std::string(
      "\0asm\x01\0\0\0\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f\x03\x02\x01\0"
      "\x07\x07\x01\x03\x61\x64\x64\0\0\x0a\x09\x01\x07\0\x20\0\x20\x01\x6a\x0b",
      41);
  files["tone.wav"] = wav_tone(1.0);
  files["probe-font.ttf"] = test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  files["build.txt"] = id;
  return files;
}

TEST_F(WindowE2E, CompatibilityAcrossRestartsAndABuildSwitch) {
  const std::vector<std::string> features = {
      "es-module",   "dynamic-import", "classic-worker",  "module-worker", "wasm-streaming",
      "webgl1",      "webgl2",         "webaudio-decode", "media-element", "font",
      "fetch-asset", "fetch-missing",  "crypto-subtle"};
  // Two starts on build c1, then the server publishes c2 and the third start switches to it.
  const char* builds[] = {"c1", "c1", "c2"};
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(std::string("start ") + std::to_string(start + 1) + " on " + builds[start]);
    test::publish_build(server_, builds[start], compat_build(builds[start]));
    const auto earlier = reports("compat").size();
    program_ = launch();
    std::optional<json> compat;
    eventually(
        [&] {
          auto all = reports("compat");
          if (all.size() > earlier) compat = all[earlier];
          return compat.has_value();
        },
        40s);
    ASSERT_TRUE(compat) << "the compatibility page did not report; program output:\n" << output();
    EXPECT_EQ((*compat)["build"], builds[start]);
    for (const auto& feature : features) {
      EXPECT_EQ((*compat)["results"][feature], "ok") << feature;
    }
    EXPECT_EQ((*compat)["results"].size(), features.size()) << (*compat)["results"].dump();
    // Every earlier start left its count, whichever build it ran.
    EXPECT_EQ((*compat)["starts"], json({{"localStorage", start}, {"indexedDB", start}}));
    ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + main_window()));
    ASSERT_TRUE(program_->wait_exit(5s)) << "the program did not exit";
  }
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
