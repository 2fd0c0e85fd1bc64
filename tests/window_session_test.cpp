// The window session (app/window_session.h) as both window shells drive it, through a toolkit
// that records what the session asks of it: the close in steps, the page's problems and messages,
// the start and its failure, the update's dialog and restart, and the end of the run. The start
// is the program's real one, on a real data directory.
#include "app/window_session.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/page_scripts.h"

namespace tess::window {
namespace {

namespace fs = std::filesystem;

std::string name_of(Timer timer) {
  switch (timer) {
    case Timer::kStorageWait:
      return "storage-wait";
    case Timer::kDestroy:
      return "destroy";
    case Timer::kPageErrors:
      return "page-errors";
  }
  return "?";
}

// Records each call as a line; holds posted work, the page's script answer and the dialog's
// answer until the test gives them.
class FakeToolkit final : public Toolkit {
 public:
  bool post_to_ui(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    calls_.push_back("post");
    posted_.push_back(std::move(work));
    return true;
  }
  void start_timer(Timer timer, int ms) override {
    note(fmt::format("start {} {}", name_of(timer), ms));
  }
  void stop_timer(Timer timer) override { note("stop " + name_of(timer)); }
  void run_script(std::string_view script, std::function<void(bool)> answered) override {
    note(script == kCloseCall ? "script close-call" : "script other");
    if (script_fails) {
      answered(false);
    } else {
      script_answer = std::move(answered);
    }
  }
  void hide() override { note("hide"); }
  void blank() override { note("blank"); }
  void destroy() override { note("destroy"); }
  void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) override {
    note("dialog " + dialog.title);
    dialog_answer = std::move(answer);
  }
  void show_failure(const std::string& message) override { note("failure " + message); }
  void quit(int status) override { note(fmt::format("quit {}", status)); }
  void window_message(std::string_view message) override { note("window " + std::string(message)); }

  // The calls since the last take, joined by "; ".
  std::string take_calls() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& call : calls_) out += (out.empty() ? "" : "; ") + call;
    calls_.clear();
    return out;
  }
  // Runs the posted work, as the UI thread would.
  void run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(posted_);
    }
    for (auto& w : work) w();
  }

  bool script_fails = false;
  std::function<void(bool)> script_answer;
  std::function<void(bool)> dialog_answer;

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> posted_;
};

SessionSettings settings(bool media_origin = false) {
  return SessionSettings{nullptr, Restart::kByInstaller, media_origin};
}

// A folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ =
        fs::temp_directory_path() / fmt::format("tess-session-{:08x}{:08x}", random(), random());
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowSession, ClosesTheWindowInSteps) {
  struct Case {
    const char* name;
    bool script_fails;
    // Each event with what the session asked of the toolkit because of it.
    std::vector<std::pair<std::string, std::string>> events;
  };
  const std::string unload = "stop storage-wait; blank; start destroy 400";
  const std::string ask = "start storage-wait 2000; script close-call";
  const std::vector<Case> cases = {
      {"a page that saves, then settles",
       false,
       {{"close", "cancel; " + ask},
        {"helped", "hide"},
        {"settled", unload},
        {"wait-over", ""},
        {"destroy-due", "destroy"},
        {"close", "let"}}},
      {"a page without the close helper",
       false,
       {{"close", "cancel; " + ask}, {"no-helper", unload}, {"settled", ""}, {"wait-over", ""}}},
      {"storage that never settles",
       false,
       {{"close", "cancel; " + ask}, {"helped", "hide"}, {"wait-over", unload}, {"settled", ""}}},
      {"a page the script cannot run in", true, {{"close", "cancel; " + ask + "; " + unload}}},
      {"no page in the window", false, {{"close-no-page", "cancel; " + unload}, {"close", "let"}}},
      {"closed again while the page saves",
       false,
       {{"close", "cancel; " + ask}, {"close", "let"}, {"helped", "hide"}, {"settled", unload}}},
      {"settled through the bridge",
       false,
       {{"close", "cancel; " + ask}, {"helped", "hide"}, {"bridge-settled", unload}}},
      {"settled by a page outside the game is not heard",
       false,
       {{"close", "cancel; " + ask},
        {"helped", "hide"},
        {"outside-settled", ""},
        {"wait-over", unload}}},
      {"messages while playing, before any close",
       false,
       {{"settled", ""}, {"wait-over", ""}, {"close", "cancel; " + ask}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit toolkit;
    toolkit.script_fails = c.script_fails;
    Session session(toolkit, settings());
    const auto settled_from = [&](std::string_view source) {
      session.bridge_message(source, R"({"handler":"tessClose","message":"settled"})");
    };
    for (const auto& [event, expected] : c.events) {
      std::string said;
      if (event == "close" || event == "close-no-page") {
        said = session.close_requested(event == "close") ? "let" : "cancel";
      } else if (event == "helped" || event == "no-helper") {
        ASSERT_TRUE(toolkit.script_answer) << event;
        std::exchange(toolkit.script_answer, nullptr)(event == "helped");
      } else if (event == "settled") {
        session.storage_settled();
      } else if (event == "bridge-settled") {
        settled_from("https://tess.localhost/");
      } else if (event == "outside-settled") {
        settled_from("https://example.com/");
      } else if (event == "wait-over") {
        session.timer_fired(Timer::kStorageWait);
      } else if (event == "destroy-due") {
        session.timer_fired(Timer::kDestroy);
      }
      const std::string calls = toolkit.take_calls();
      if (!said.empty() && !calls.empty()) said += "; ";
      EXPECT_EQ(said + calls, expected) << event;
    }
    session.finish(0);
  }
}

// A session started for real on a data directory of its own; ended at the end of the test.
class StartedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources_.path() / "seed");
    // What an earlier run left in the page's problem log.
    write(data_.path() / "page-errors.log", "an old run's problem\n");
    StartupOptions options;
    options.data_dir = data_.path();
    options.resource_dir = resources_.path();
    options.origin = "http://127.0.0.1:9";  // nothing is fetched in these tests
    ASSERT_TRUE(session_.start(options)) << toolkit_.take_calls();
    EXPECT_EQ(toolkit_.take_calls(), "");
  }
  void TearDown() override {
    if (!finished_) session_.finish(0);
  }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string problems() const { return read_text(data_.path() / "page-errors.log"); }

  TempFolder data_, resources_;
  FakeToolkit toolkit_;
  Session session_{toolkit_, settings(/*media_origin=*/true)};
  bool finished_ = false;
};

TEST_F(StartedSession, StartsTheProgramWithItsMediaOriginAndAnEmptyProblemLog) {
  ASSERT_TRUE(session_.shell());
  EXPECT_EQ(session_.data_dir(), data_.path());
  ASSERT_TRUE(session_.media());
  EXPECT_EQ(session_.shell()->media_origin, session_.media()->origin());
  EXPECT_EQ(problems(), "");
}

TEST_F(StartedSession, WritesANewProblemAtOnceAndRepeatsASecondLater) {
  const auto boom = [&] {
    session_.page_problem("error", "boom", "a.js:1:2", "tess://localhost/");
  };
  boom();
  EXPECT_EQ(toolkit_.take_calls(), "");
  const std::string first = problems();
  EXPECT_NE(first.find("boom"), std::string::npos) << first;
  EXPECT_EQ(first.find("seen"), std::string::npos) << first;

  // Repeats start one timer however many come, and wait for it.
  boom();
  boom();
  EXPECT_EQ(toolkit_.take_calls(), "start page-errors 1000");
  EXPECT_EQ(problems(), first);
  session_.timer_fired(Timer::kPageErrors);
  EXPECT_NE(problems().find("(seen 3 times)"), std::string::npos) << problems();

  // A new problem writes the counts waiting with it, and the timer is no longer needed.
  boom();
  EXPECT_EQ(toolkit_.take_calls(), "start page-errors 1000");
  session_.page_problem("error", "other", "", "tess://localhost/");
  EXPECT_EQ(toolkit_.take_calls(), "stop page-errors");
  EXPECT_NE(problems().find("(seen 4 times)"), std::string::npos) << problems();
  EXPECT_NE(problems().find("other"), std::string::npos) << problems();

  // The end of the run writes what a timer had not.
  boom();
  EXPECT_EQ(toolkit_.take_calls(), "start page-errors 1000");
  EXPECT_EQ(session_.finish(0), 0);
  finished_ = true;
  EXPECT_EQ(toolkit_.take_calls(), "stop page-errors");
  EXPECT_NE(problems().find("(seen 5 times)"), std::string::npos) << problems();
}

TEST_F(StartedSession, RoutesTheBridgesMessagesOfTheGamesPagesOnly) {
  struct Case {
    std::string source, json, text;
    bool written;
  };
  const auto error = [](const std::string& text) {
    return R"({"handler":"tessPageError","message":{"kind":"error","message":")" + text +
           R"(","where":"","page":"p"}})";
  };
  const std::vector<Case> cases = {
      {"https://tess.localhost/", error("from-the-game"), "from-the-game", true},
      {"tess://localhost/index.html", error("from-the-linux-origin"), "from-the-linux-origin",
       true},
      {"https://example.com/", error("from-outside"), "from-outside", false},
      {"file:///C:/x.html", error("from-a-file"), "from-a-file", false},
      {"https://tess.localhost/",
       R"({"handler":"somebodyElse","message":{"message":"to-another"}})", "to-another", false},
      {"https://tess.localhost/", R"({"handler":"tessPageError","message":"not-an-object"})",
       "not-an-object", false},
      {"https://tess.localhost/", R"({"handler":"tessPageError","message":{"message":"cut)", "cut",
       false},
      {"https://tess.localhost/", R"({"handler":"tessPageError","text":"no-message"})",
       "no-message", false},
      // Members that are not strings read as empty; the others are kept.
      {"https://tess.localhost/",
       R"({"handler":"tessPageError","message":{"kind":5,"message":"odd-members","page":null}})",
       "odd-members", true},
  };
  for (const auto& c : cases) {
    session_.bridge_message(c.source, c.json);
    EXPECT_EQ(problems().find(c.text) != std::string::npos, c.written) << c.json << "\n"
                                                                       << problems();
  }
  EXPECT_EQ(toolkit_.take_calls(), "");
}

TEST_F(StartedSession, HandsTheWindowHelpersMessagesOfTheGamesPagesToTheToolkit) {
  session_.bridge_message("https://tess.localhost/",
                          R"({"handler":"tessWindow","message":"toggle-fullscreen"})");
  EXPECT_EQ(toolkit_.take_calls(), "window toggle-fullscreen");
  // From outside the game, or not a text: dropped.
  session_.bridge_message("https://example.com/",
                          R"({"handler":"tessWindow","message":"toggle-fullscreen"})");
  session_.bridge_message("https://tess.localhost/", R"({"handler":"tessWindow","message":{}})");
  EXPECT_EQ(toolkit_.take_calls(), "");
}

TEST(WindowSession, AFailedStartSaysWhyAndEndsWithStatusOne) {
  FakeToolkit toolkit;
  Session session(toolkit, settings());
  EXPECT_FALSE(session.start(StartupOptions{}));  // no data directory
  const std::string calls = toolkit.take_calls();
  EXPECT_TRUE(calls.starts_with("failure Failed to setup app: ")) << calls;
  EXPECT_TRUE(calls.ends_with("; quit 1")) << calls;
  EXPECT_FALSE(session.shell());
  EXPECT_EQ(session.finish(0), 1);
}

TEST(WindowSession, ExitStatusIsTheStopsOrElseTheLoops) {
  struct Case {
    int stop, loop, status;
  };
  for (const auto& [stop, loop, status] :
       {Case{0, 0, 0}, Case{0, 7, 7}, Case{1, 0, 1}, Case{3, 7, 3}}) {
    FakeToolkit toolkit;
    Session session(toolkit, settings());
    if (stop != 0) session.stop(stop);
    EXPECT_EQ(session.finish(loop), status) << stop << " " << loop;
  }
}

TEST(WindowSession, TheUpdatesDialogAndRestartGoThroughTheUiThreadUntilTheEnd) {
  FakeToolkit toolkit;
  Session session(toolkit, settings());
  const UpdateDialog dialog = update_dialog("2.0.0");

  // Asked from the update task's thread: shown only once the UI thread runs it.
  std::optional<bool> answered;
  std::thread([&] {
    session.update_ui().show_dialog(dialog, [&](bool yes) { answered = yes; });
  }).join();
  EXPECT_EQ(toolkit.take_calls(), "post");
  toolkit.run_posted();
  EXPECT_EQ(toolkit.take_calls(), "dialog " + dialog.title);
  ASSERT_TRUE(toolkit.dialog_answer);
  toolkit.dialog_answer(true);
  EXPECT_EQ(answered, true);

  std::thread([&] { session.update_ui().restart(); }).join();
  EXPECT_EQ(toolkit.take_calls(), "post");
  toolkit.run_posted();
  EXPECT_EQ(toolkit.take_calls(), "quit 0");

  // Work posted before the end is dropped when it runs after it; after the end nothing is posted.
  session.update_ui().show_dialog(dialog, [](bool) {});
  EXPECT_EQ(toolkit.take_calls(), "post");
  EXPECT_EQ(session.finish(0), 0);
  EXPECT_TRUE(session.ended());
  toolkit.run_posted();
  session.update_ui().show_dialog(dialog, [](bool) {});
  session.update_ui().restart();
  EXPECT_EQ(toolkit.take_calls(), "");
}

}  // namespace
}  // namespace tess::window
