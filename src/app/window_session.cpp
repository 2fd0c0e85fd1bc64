#include "app/window_session.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/page_scripts.h"
#include "app/window.h"
#include "app/window_scripts.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tess::window {
namespace {

using nlohmann::json;

// A string member of a message the page posted; empty when missing or not a string.
std::string member_text(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The update task's way to the player: the dialog on the UI thread, and the restart, which ends
// the event loop so that exit_process() starts the new version (or lets the installer do it).
class Session::Updates final : public UpdateUi {
 public:
  explicit Updates(Session& session) : session_(session) {}

  void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) override {
    // An answer that would come after the run has ended is never given: the update then waits
    // for nothing.
    session_.post([this, dialog, answer = std::move(answer)]() mutable {
      session_.toolkit_.show_dialog(dialog, std::move(answer));
    });
  }

  void restart() override {
    session_.post([this] {
      session_.restart_ = true;
      session_.toolkit_.quit(0);
    });
  }

 private:
  Session& session_;
};

Session::Session(Toolkit& toolkit, SessionSettings settings)
    : toolkit_(toolkit),
      settings_(std::move(settings)),
      runtime_(std::make_unique<Runtime>()),
      updates_(std::make_unique<Updates>(*this)) {
  if (settings_.restart == Restart::kReplaceProcess) executable_ = platform::executable_path();
}

Session::~Session() = default;

UpdateUi& Session::update_ui() {
  return *updates_;
}

bool Session::post(std::function<void()> work) {
  if (ended_) return false;
  return toolkit_.post_to_ui([this, work = std::move(work)] {
    if (!ended_) work();
  });
}

// ---- start ----------------------------------------------------------------------------------

bool Session::start(StartupOptions startup) {
  startup_ = std::move(startup);
  auto started = start_program(*runtime_, startup_);
  if (!started) {
    fail(started.error());
    return false;
  }
  shell_ = std::move(started->shell);
  data_lock_ = std::move(started->data_lock);
  if (settings_.media_origin) {
    if (auto media = MediaOrigin::start(runtime_->executor(), shell_)) {
      media_ = *media;
      shell_->media_origin = media_->origin();
    } else {
      logger::warn(logger::kLib,
                   "media origin: cannot listen on 127.0.0.1 ({}); media is loaded through the "
                   "page instead",
                   media.error().message());
    }
  }
  page_errors_ = std::make_unique<PageErrorLog>(*startup_.data_dir);
  (void)page_errors_->start();  // without the file, problems are only counted in memory
  return true;
}

void Session::start_updates() {
  const auto& dir = startup_.resource_dir;
  UpdaterSettings updater = settings_.updater(dir ? *dir : std::filesystem::path());
  updater.options.stop = stop_updates_.get_token();
  runtime_->spawn(run_update_task(std::move(updater), *updates_, pending_, runtime_->blocking()));
}

void Session::fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  toolkit_.show_failure(message);
  stop(1);
}

void Session::stop(int status) {
  exit_status_ = status;
  toolkit_.quit(status);
}

// ---- the close of the main window -----------------------------------------------------------

bool Session::close_requested(bool has_page) {
  const CloseStep step = close_.close_requested(has_page);
  if (step == CloseStep::kLetClose) return true;  // a later close: it goes at once
  take(step);
  return false;  // the first close is cancelled
}

void Session::take(CloseStep step) {
  switch (step) {
    case CloseStep::kNone:
    case CloseStep::kLetClose:
      break;
    case CloseStep::kAskPage:
      // The page saves what it saves on close, waited for at most a bounded time.
      toolkit_.start_timer(Timer::kStorageWait, kCloseStorageWaitMs);
      toolkit_.run_script(kCloseCall, [this](bool helped) { take(close_.page_answered(helped)); });
      break;
    case CloseStep::kHide:
      // Hidden, so that the page sees itself hidden, while its storage settles.
      toolkit_.hide();
      break;
    case CloseStep::kUnload:
      // The page is blanked so that it unloads; the window goes a moment later.
      toolkit_.stop_timer(Timer::kStorageWait);
      toolkit_.blank();
      toolkit_.start_timer(Timer::kDestroy, kCloseDelayMs);
      break;
  }
}

void Session::timer_fired(Timer timer) {
  switch (timer) {
    case Timer::kStorageWait:
      take(close_.storage_wait_over());
      break;
    case Timer::kDestroy:
      toolkit_.destroy();
      break;
    case Timer::kPageErrors:
      page_errors_due_ = false;
      write_page_errors();
      break;
  }
}

// ---- the page's messages --------------------------------------------------------------------

void Session::storage_settled() {
  take(close_.storage_settled());
}

void Session::page_problem(std::string_view kind, std::string_view message, std::string_view where,
                           std::string_view page) {
  if (!page_errors_) return;
  if (page_errors_->add(kind, message, where, page) == PageErrorLog::Added::kNewLine) {
    write_page_errors();
  } else if (!page_errors_due_) {
    // A repeat changes only a count: written within a second, once however many arrive.
    page_errors_due_ = true;
    toolkit_.start_timer(Timer::kPageErrors, 1000);
  }
}

void Session::bridge_message(std::string_view source, std::string_view text) {
  // Only the game's own pages speak to the program.
  if (navigation_policy(source) != Navigation::kAllow) return;
  const json posted = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!posted.is_object()) return;
  const std::string handler = member_text(posted, "handler");
  auto message = posted.find("message");
  if (message == posted.end()) return;
  if (handler == kCloseMessageHandler) {
    storage_settled();
  } else if (handler == kWindowMessageHandler && message->is_string()) {
    toolkit_.window_message(message->get<std::string>());
  } else if (handler == kPageErrorHandler && message->is_object()) {
    page_problem(member_text(*message, "kind"), member_text(*message, "message"),
                 member_text(*message, "where"), member_text(*message, "page"));
  }
}

void Session::write_page_errors() {
  if (page_errors_due_) toolkit_.stop_timer(Timer::kPageErrors);
  page_errors_due_ = false;
  if (page_errors_ && page_errors_->dirty()) (void)page_errors_->write();
}

// ---- the end --------------------------------------------------------------------------------

int Session::finish(int loop_status) {
  ended_ = true;
  write_page_errors();  // the counts that a timer had not written yet
  stop_updates_.request_stop();
  runtime_->stop();
  // The final exit: a postponed update is installed now (on Windows its installer is started,
  // and runs once this process has ended).
  install_pending_on_exit(pending_);
  return exit_status_ != 0 ? exit_status_ : loop_status;
}

void Session::exit_process(int status, std::chrono::milliseconds linger) {
  if (restart_ && settings_.restart == Restart::kReplaceProcess) {
    // The new version is installed; it takes this process's place. If it cannot, the program
    // ends here rather than going on with an installation that is no longer there.
    std::string failure = "the program's path is not known";
    if (executable_ && !executable_->empty()) {
      const std::error_code error =
          platform::replace_process(*executable_, {executable_->string()});
      failure = fmt::format("cannot start {}: {}", utf8_of(*executable_), error.message());
    }
    logger::warn(logger::kLib, "update: restart failed ({})", failure);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::fflush(nullptr);
  if (linger.count() > 0) std::this_thread::sleep_for(linger);
  std::_Exit(status);
}

}  // namespace tess::window
