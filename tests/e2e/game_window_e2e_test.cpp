// The game's window as a player uses it, in the real program (tess-desktop-e2e) under Xvfb with a
// window manager (openbox, started by the test) and a private D-Bus session (tests/e2e/under-x):
// fullscreen from the page and from F11, pointer lock, the keys and the wheel a browser would take
// for itself, the wake lock as the desktop's screen saver sees it (a stand-in of the test's own
// owns org.freedesktop.ScreenSaver), the window's placement across restarts, and the page's
// languages from the locale. The page is tests/e2e/game-window; it reports what it sees through
// "/api/report/..." POSTs, which the program forwards to the test's game server. Keys, clicks and
// the close request are real X11 input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "base/config.h"
#include "game_content.h"
#include "game_server.h"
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

// The page's click targets: 300 x 80 blocks stacked from the top left corner.
enum class Target { fullscreen, pointer_lock, wake_lock, release, claim_f11, language, reload };

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class GameWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
    const std::filesystem::path dir = TESS_E2E_GAME_WINDOW_DIR;
    for (const char* name : {"index.html", "game-window.js", "game-window.css"}) {
      published_[name] = test::read_file(dir / name);
    }
    test::publish_build(server_, "game-window-1", published_);
    server_.set_default([](const ReceivedRequest& r) {
      if (r.path() == "/echo-language") {
        return Reply::ok(r.header("accept-language").value_or("(none)"), "text/plain")
            .header("access-control-allow-origin", "*");
      }
      if (r.path().starts_with("/api/")) return Reply::status(204);
      return Reply::status(404, "not found");
    });
    std::filesystem::create_directories(home_.path() / "config");
    start_window_manager();
  }

  // openbox, with nothing but its defaults; it says it is up by running its startup command.
  void start_window_manager() {
    const auto up = home_.path() / "openbox-up";
    window_manager_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable", "--startup",
                                 "touch " + up.string()},
        environment(), home_.path() / "openbox-output.txt");
    ASSERT_TRUE(window_manager_->started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(up); }, 10s))
        << "openbox did not start: " << test::read_file(home_.path() / "openbox-output.txt");
  }

  std::filesystem::path data_dir() const {
    return home_.path() / "data" / std::string(config::kAppId);
  }

  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::pair<std::string, std::string>> vars = {
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
        {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"LANGUAGE", ""},
        {"LC_ALL", ""},
        {"LC_MESSAGES", ""},
        {"LANG", "C.UTF-8"}};
    for (const auto& [name, value] : extra) {
      std::erase_if(vars, [&](const auto& v) { return v.first == name; });
      vars.emplace_back(name, value);
    }
    return test::environment_with(vars);
  }

  // Starts the program (`program`: another build of it) and waits for the page's "load" report.
  json start(const std::map<std::string, std::string>& env = {},
             const char* program = TESS_E2E_PROGRAM) {
    const auto earlier = reports("load").size();
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{program}, environment(env),
                                              home_.path() / "program-output.txt");
    EXPECT_TRUE(program_->started());
    std::optional<json> load;
    eventually(
        [&] {
          auto all = reports("load");
          if (all.size() > earlier) load = all[earlier];
          return load.has_value();
        },
        20s);
    EXPECT_TRUE(load) << "the page did not report; program output:\n" << output();
    if (!load) return {};
    instance_ = (*load)["instance"];
    return *load;
  }

  // Closes the window as its close button does and waits for the program to end.
  void close() {
    ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + main_window()));
    auto status = program_->wait_exit(5s);
    ASSERT_TRUE(status) << "the program did not exit";
  }

  std::string output() const {
    auto path = home_.path() / "program-output.txt";
    return std::filesystem::exists(path) ? test::read_file(path) : std::string();
  }

  // The reports named `name` of the current page, in arrival order.
  std::vector<json> reports(const std::string& name, bool any_page = true) const {
    std::vector<json> found;
    for (const auto& r : server_.requests_for("/api/report/" + name)) {
      json j = json::parse(r.body, nullptr, false);
      if (any_page || j["instance"] == instance_) found.push_back(std::move(j));
    }
    return found;
  }
  // Waits for a report named `name` of the current page, after the first `after` of them, that
  // satisfies `pred`.
  template <typename Pred>
  std::optional<json> wait_report(const std::string& name, std::size_t after, Pred pred,
                                  Clock::duration timeout = 5s) {
    std::optional<json> found;
    eventually(
        [&] {
          auto all = reports(name, false);
          for (std::size_t i = after; i < all.size(); ++i) {
            if (pred(all[i])) return (found = all[i]).has_value();
          }
          return false;
        },
        timeout);
    return found;
  }
  std::optional<json> wait_report(const std::string& name, std::size_t after) {
    return wait_report(name, after, [](const json&) { return true; });
  }
  std::size_t count(const std::string& name) const { return reports(name, false).size(); }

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
  Geometry geometry() {
    Geometry g;
    auto out = command_output("xdotool getwindowgeometry --shell " + main_window());
    if (!out) return g;
    for (const auto& line : lines_of(*out)) {
      auto value = [&](const char* name) { return std::stoi(line.substr(std::strlen(name))); };
      if (line.starts_with("X=")) g.x = value("X=");
      if (line.starts_with("Y=")) g.y = value("Y=");
      if (line.starts_with("WIDTH=")) g.width = value("WIDTH=");
      if (line.starts_with("HEIGHT=")) g.height = value("HEIGHT=");
    }
    return g;
  }
  // Waits until the window's size is `width` x `height`; the size it has then.
  Geometry wait_size(int width, int height) {
    Geometry g;
    eventually(
        [&] {
          g = geometry();
          return g.width == width && g.height == height;
        },
        5s, 50ms);
    return g;
  }

  void click(Target target) {
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    const int y = 40 + 80 * static_cast<int>(target);
    ASSERT_TRUE(command_output("xdotool mousemove --window " + window + " 150 " +
                               std::to_string(y) + " click 1"));
  }
  // A key as the player presses it, in the focused window.
  void key(const std::string& keys) {
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(command_output("xdotool windowactivate --sync " + window +
                               " key --clearmodifiers " + keys));
  }

  void check_wake_lock(bool session_manager, bool at_start);

  GameServer server_{TESS_E2E_PORT};
  test::FileContents published_;  // the page's files
  test::TempDir home_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::unique_ptr<ChildProcess> program_;
  std::string instance_;
};

TEST_F(GameWindowE2E, FullscreenByThePageAndByF11) {
  ASSERT_FALSE(start().is_null());
  ASSERT_EQ(geometry().width, 1280);

  // The page's Fullscreen API, from a click: the window covers the screen; Escape leaves.
  click(Target::fullscreen);
  auto full = wait_report("fullscreenchange", 0,
                          [](const json& r) { return r["fullscreenElement"] == "HTML"; });
  ASSERT_TRUE(full) << output();
  EXPECT_EQ(wait_size(1600, 1000), (Geometry{0, 0, 1600, 1000}));
  key("Escape");
  auto left = wait_report("fullscreenchange", 1,
                          [](const json& r) { return r["fullscreenElement"].is_null(); });
  ASSERT_TRUE(left);
  EXPECT_EQ(wait_size(1280, 800).width, 1280);

  // F11: the window's own fullscreen; the page sees the key and a resize, no element fullscreen.
  const auto resizes = count("resize");
  key("F11");
  EXPECT_EQ(wait_size(1600, 1000), (Geometry{0, 0, 1600, 1000}));
  auto grown = wait_report("resize", resizes, [](const json& r) { return r["width"] == 1600; });
  ASSERT_TRUE(grown);
  EXPECT_TRUE((*grown)["fullscreenElement"].is_null());
  EXPECT_TRUE(wait_report("key", 0, [](const json& r) { return r["key"] == "F11"; }));
  // The page's Fullscreen API inside F11's fullscreen: leaving it keeps the window fullscreen.
  click(Target::fullscreen);
  ASSERT_TRUE(wait_report("fullscreenchange", 2,
                          [](const json& r) { return r["fullscreenElement"] == "HTML"; }));
  key("Escape");
  ASSERT_TRUE(wait_report("fullscreenchange", 3,
                          [](const json& r) { return r["fullscreenElement"].is_null(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(geometry().width, 1600) << "leaving the element left F11's fullscreen";
  key("F11");
  EXPECT_EQ(wait_size(1280, 800).width, 1280);

  // A page that takes F11 for itself: the window stays as it is.
  click(Target::claim_f11);
  ASSERT_TRUE(wait_report("claimed-f11", 0));
  const auto keys = count("key");
  key("F11");
  ASSERT_TRUE(wait_report("key", keys, [](const json& r) { return r["key"] == "F11"; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(geometry().width, 1280) << "F11 went past the page that cancelled it";
}

TEST_F(GameWindowE2E, PointerLockFromAClick) {
  ASSERT_FALSE(start().is_null());
  click(Target::pointer_lock);
  auto locked = wait_report("pointerlock", 0);
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)["locked"], "pointer-lock");
  key("Escape");
  auto unlocked =
      wait_report("pointerlock", 1, [](const json& r) { return r["locked"].is_null(); });
  EXPECT_TRUE(unlocked) << "Escape did not give the pointer back";
}

// The keys and the wheel that a browser takes for itself reach the game and do nothing else: no
// reload, no zoom, no navigation, no closed window.
TEST_F(GameWindowE2E, BrowserKeysAndTheWheelBelongToTheGame) {
  json load = start();
  ASSERT_FALSE(load.is_null());
  ASSERT_EQ(load["href"], "tess://localhost/#played");
  ASSERT_EQ(load["historyLength"], 2);
  struct Case {
    const char* keys;  // as xdotool names them
    const char* key;   // KeyboardEvent.key
    bool ctrl, alt;
  };
  const Case cases[] = {
      {"F5", "F5", false, false},
      {"ctrl+r", "r", true, false},
      {"ctrl+w", "w", true, false},
      {"alt+Left", "ArrowLeft", false, true},
      {"ctrl+plus", "+", true, false},
      {"ctrl+minus", "-", true, false},
      {"ctrl+0", "0", true, false},
      {"ctrl+shift+r", "R", true, false},
      {"XF86Back", "BrowserBack", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto before = count("key");
    key(c.keys);
    auto seen = wait_report("key", before, [&](const json& r) { return r["key"] == c.key; });
    ASSERT_TRUE(seen) << "the page did not see the key";
    EXPECT_EQ((*seen)["ctrl"], c.ctrl);
    EXPECT_EQ((*seen)["alt"], c.alt);
  }
  // The wheel with Ctrl held, up and down.
  const std::string window = main_window();
  const auto wheels = count("wheel");
  ASSERT_TRUE(command_output("xdotool mousemove --window " + window +
                             " 800 500 keydown ctrl click 4 click 4 click 5 keyup ctrl"));
  auto wheel = wait_report("wheel", wheels, [](const json& r) { return r["ctrl"] == true; });
  ASSERT_TRUE(wheel);
  // The mouse's back button.
  ASSERT_TRUE(command_output("xdotool mousemove --window " + window + " 800 500 click 8"));

  std::this_thread::sleep_for(1s);  // a reload or a navigation would have reported by now
  EXPECT_EQ(reports("load").size(), 1u) << "the page was loaded again";
  EXPECT_EQ(reports("navigated").size(), 0u);
  auto last = reports("wheel", false).back();
  for (const char* field : {"href", "historyLength", "devicePixelRatio", "scale", "width"}) {
    EXPECT_EQ(last[field], load[field]) << field;
  }
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(windows().size(), 1u);
}

// The page's wake lock as the desktop's idle inhibitor sees it (a stand-in of the test's own):
// held while the page holds a lock and the window is visible; released when the page releases
// it, when the window is minimised, when the page goes away and when the window closes. The desktop
// has the screen saver's interface (KDE, Xfce, ...) or, with `session_manager`, the GNOME
// session's. `at_start`: the page asks as it starts, without a click of the player (the web view
// itself would refuse that).
void GameWindowE2E::check_wake_lock(bool session_manager, bool at_start) {
  const auto calls = home_.path() / "inhibit-calls.txt";
  std::vector<std::string> argv = {TESS_E2E_SCREENSAVER, calls.string()};
  if (session_manager) argv.push_back("--session-manager");
  ChildProcess standin(argv, environment(), home_.path() / "standin-output.txt");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(calls); }, 5s));
  auto lines = [&] {
    auto all = lines_of(test::read_file(calls));
    all.erase(all.begin());  // "ready"
    return all;
  };
  // `n` calls so far: "Inhibit <application> <cookie>" and "UnInhibit <cookie>" alternating, each
  // UnInhibit naming the Inhibit before it.
  auto expect_calls = [&](std::size_t n) {
    ASSERT_TRUE(eventually([&] { return lines().size() >= n; }, 5s)) << output();
    std::this_thread::sleep_for(200ms);  // and no more than that
    const auto seen = lines();
    ASSERT_EQ(seen.size(), n) << test::read_file(calls);
    const std::string application(session_manager ? config::kAppId : config::kProductName);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& line = seen[i];
      if (i % 2 == 0) {
        EXPECT_EQ(line, "Inhibit " + application + " " + line.substr(line.rfind(' ') + 1));
      } else {
        EXPECT_EQ(line, "UnInhibit " + seen[i - 1].substr(seen[i - 1].rfind(' ') + 1));
      }
    }
  };
  if (at_start) {
    auto files = published_;
    files["config.json"] = R"({"wakeLockAtStart":true})";
    test::publish_build(server_, "game-window-2", files);
  }
  ASSERT_FALSE(start().is_null());
  const std::string window = main_window();

  if (!at_start) click(Target::wake_lock);
  auto granted = wait_report("wake-lock", 0);
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["result"], "granted");
  EXPECT_EQ((*granted)["type"], "screen");
  EXPECT_EQ((*granted)["released"], false);
  EXPECT_EQ((*granted)["native"], false) << "the web view's own sentinel";
  expect_calls(1);

  click(Target::release);
  ASSERT_TRUE(wait_report("wake-lock-released", 0));
  expect_calls(2);

  // Minimised: released, and the page is told.
  click(Target::wake_lock);
  ASSERT_TRUE(wait_report("wake-lock", 1));
  expect_calls(3);
  const auto hidden = count("visibility");
  ASSERT_TRUE(command_output("xdotool windowminimize --sync " + window));
  EXPECT_TRUE(wait_report("wake-lock-released", 1));
  expect_calls(4);

  // Shown again, a new lock; closing the window releases it.
  ASSERT_TRUE(
      command_output("xdotool windowmap --sync " + window + " windowactivate --sync " + window));
  ASSERT_TRUE(
      wait_report("visibility", hidden + 1, [](const json& r) { return r["state"] == "visible"; }));
  // The window manager brings the window back with an animation: clicks before its end are lost,
  // and the player clicks again.
  const auto downs = count("pointerdown");
  for (int i = 0; i < 10 && count("pointerdown") == downs; ++i) {
    click(Target::wake_lock);
    eventually([&] { return count("pointerdown") > downs; }, 300ms);
  }
  auto again = wait_report("wake-lock", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"], "granted");
  expect_calls(5);
  // The page goes away (here it reloads itself): released.
  const auto loads = reports("load").size();
  click(Target::reload);
  ASSERT_TRUE(eventually([&] { return reports("load").size() > loads; }, 10s));
  instance_ = reports("load").back()["instance"];
  // The new page's lock (one that asks at its start has asked again by now); closing the window
  // releases it.
  if (!at_start) {
    expect_calls(6);
    click(Target::wake_lock);
  }
  ASSERT_TRUE(wait_report("wake-lock", 0));
  expect_calls(7);
  close();
  expect_calls(8);
}

TEST_F(GameWindowE2E, WakeLockFromAClickThroughTheScreenSaver) {
  check_wake_lock(/*session_manager=*/false, /*at_start=*/false);
}

TEST_F(GameWindowE2E, WakeLockAtStartThroughTheGnomeSession) {
  check_wake_lock(/*session_manager=*/true, /*at_start=*/true);
}

// The window opens where the player left it: size and place, maximised, fullscreen; a place off
// every monitor and a damaged record give the first start's window.
TEST_F(GameWindowE2E, PlacementKeptAcrossRestarts) {
  ASSERT_FALSE(start().is_null());
  const Geometry first = geometry();
  ASSERT_EQ(first.width, 1280);
  ASSERT_EQ(first.height, 800);
  ASSERT_TRUE(command_output("xdotool windowsize --sync " + main_window() + " 1100 700"));
  ASSERT_TRUE(command_output("xdotool windowmove --sync " + main_window() + " 210 140"));
  std::this_thread::sleep_for(300ms);
  const Geometry moved = geometry();
  ASSERT_EQ(moved.width, 1100);
  close();
  ASSERT_TRUE(std::filesystem::exists(data_dir() / "window.json"));

  ASSERT_FALSE(start().is_null());
  EXPECT_EQ(geometry(), moved) << test::read_file(data_dir() / "window.json");

  // Fullscreen by F11 when closed: fullscreen at the next start, the earlier size behind it.
  key("F11");
  EXPECT_EQ(wait_size(1600, 1000).width, 1600);
  close();
  ASSERT_FALSE(start().is_null());
  EXPECT_EQ(wait_size(1600, 1000), (Geometry{0, 0, 1600, 1000}));
  key("F11");
  EXPECT_EQ(wait_size(1100, 700), moved);
  close();

  // Maximised by a double click on the title bar (the window manager's frame, above the window)
  // when closed: maximised at the next start, the earlier place behind it.
  ASSERT_FALSE(start().is_null());
  // The frame's corner is where windowmove put it (210, 140) and where the start put it back;
  // maximised, at the top of the screen.
  auto title_bar_double_click = [&](int frame_top) {
    ASSERT_TRUE(command_output("xdotool mousemove 510 " + std::to_string(frame_top + 8) +
                               " click --repeat 2 --delay 80 1"));
  };
  title_bar_double_click(140);
  ASSERT_TRUE(eventually([&] { return geometry().width == 1600; }, 5s)) << geometry();
  close();
  json record = json::parse(test::read_file(data_dir() / "window.json"));
  EXPECT_EQ(record["maximized"], true);
  EXPECT_EQ(record["width"], 1100) << "the size behind the maximised window was lost";
  json maximised = start();
  EXPECT_EQ(maximised["width"], 1600);
  title_bar_double_click(0);
  EXPECT_EQ(wait_size(1100, 700), moved);
  close();

  // A place on a monitor that is gone, and a damaged record: as at the first start.
  record["maximized"] = false;
  record["x"] = 4000;
  for (const std::string& text : {record.dump(), std::string("{\"x\":12,")}) {
    SCOPED_TRACE(text);
    test::write_file(data_dir() / "window.json", text);
    ASSERT_FALSE(start().is_null());
    EXPECT_EQ(geometry(), first);
    close();
  }
}

// navigator.language(s), Intl.Locale and Accept-Language from the player's locale.
TEST_F(GameWindowE2E, PageLanguagesFromTheLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* language;
    const char* accept_language;
  };
  const Case cases[] = {
      {{{"LANG", "C.UTF-8"}}, "en-US", "en-US"},
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE", "de-DE"},
      {{{"LANGUAGE", "pt_BR:pt"}, {"LANG", "pt_BR.UTF-8"}}, "pt-BR", "pt-BR,pt;q=0.90"},
      {{{"LC_ALL", "sr_RS@latin"}, {"LANG", "de_DE.UTF-8"}}, "sr-Latn-RS", "sr-Latn-RS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_FALSE(start(c.env).is_null());
    click(Target::language);
    auto seen = wait_report("language", 0);
    ASSERT_TRUE(seen) << output();
    EXPECT_EQ((*seen)["language"], c.language);
    // The web view names one language to pages, whatever the list holds; the server gets all.
    EXPECT_EQ((*seen)["languages"], json::array({c.language}));
    EXPECT_EQ((*seen)["locale"], c.language) << "Intl.Locale(navigator.language)";
    EXPECT_EQ((*seen)["acceptLanguage"], c.accept_language);
    close();
  }
}

// A loader fetches back what it made itself from blob: and data: URLs (Emscripten's and
// emulators' loaders do so with their WebAssembly) only in the program built to admit inline
// scripts; the default page policy stays as it is.
TEST_F(GameWindowE2E, OwnBlobAndDataUrlsFetchOnlyWhenBuiltForInlineScripts) {
  json strict = start();
  ASSERT_FALSE(strict.is_null());
  EXPECT_EQ(strict["own"], json({{"blob", "TypeError"}, {"data", "TypeError"}}));
  close();
  json wide = start({}, TESS_E2E_INLINE_PROGRAM);
  ASSERT_FALSE(wide.is_null());
  EXPECT_EQ(wide["own"], json({{"blob", "made here"}, {"data", "made here"}}));
  close();
}

}  // namespace
}  // namespace tess
