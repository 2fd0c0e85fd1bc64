// The headless core as a program of its own, for tests that need a fresh process per start
// (the log file, the seed import of a second start, crashes): runs the startup sequence and then
// the requests named on the command line, printing each response.
//
//   tess_headless --data DIR --resources DIR --origin URL [--prefetch-delay-ms N]
//                 [--parallel N] [--collect-now]
//                 [get PATH | head PATH | sleep-ms N | busy LIST-PATH]...
//
// --collect-now: the background cache collection starts at once when one is due, without
// waiting for a quiet network and without sparing recently written files.
//
// --update URL PUBKEY VERSION later|restart: after startup, the update flow as the window runs
// it (update.h): the endpoint document at URL, the updater key PUBKEY, VERSION as the running
// version, the installation being the --resources folder; the dialog is answered at once.
// "later": the update is installed at the exit (install_pending_on_exit), then "installed at
// exit" is printed. "restart": installed as "Restart now" installs it, then the program in the
// --resources folder is started in this process's place (without LD_PRELOAD) with the same
// --data, --resources and --origin. The requests named on the command line are not run then.
//
// Output, one block per request: "status N", "header NAME: VALUE" lines, "body LENGTH HASH",
// where HASH is the content hash of the body. Startup failures print "startup failed: TEXT" and
// exit with status 2.
//
// "busy LIST-PATH" keeps the core busy until the process is killed, as a page that plays on
// would: over and over it loads "/", asks for "/version.json" and for LIST-PATH (a forwarded
// "/api/" call whose body names the request targets to load, one per line), then loads all of
// those targets with --parallel requests at a time (default 8). Every answer is one line
// "served TARGET STATUS LENGTH HASH", written with a single write() as soon as it is complete, so
// that a kill leaves only whole lines behind it.
//
// Arguments are read as UTF-8 (Windows: from the wide command line), and the output's line breaks
// are "\n" on every system.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define WIN32_LEAN_AND_MEAN  // no winsock.h, which the Winsock 2 of Asio cannot follow
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.h"
#include "game/protocol.h"
#include "platform/platform.h"
#include "store/store.h"
#include "update/update.h"

namespace {

tess::Response send(tess::Runtime& runtime, const std::shared_ptr<tess::Shell>& shell,
                    std::string method, std::string target) {
  tess::Request request{std::move(method), std::move(target), {}, {}};
  return runtime.block_on(tess::handle_request(shell, std::move(request)));
}

// One line, written whole (a regular file or a pipe takes a write of this size in one piece).
// One writer at a time: under Wine, appending writes of two threads to one file handle are not
// atomic, and one line can cut into another (seen in a crash-test run).
void report_served(const std::string& target, const tess::Response& response) {
  const std::string line = "served " + target + " " + std::to_string(response.status) + " " +
                           std::to_string(response.body.size()) + " " +
                           tess::content_hash(response.body) + "\n";
  static std::mutex writing;
  std::lock_guard lock(writing);
  std::size_t done = 0;
  while (done < line.size()) {
#ifdef _WIN32
    DWORD n = 0;
    if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data() + done,
                     static_cast<DWORD>(line.size() - done), &n, nullptr) ||
        n == 0) {
      return;
    }
#else
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
#endif
    done += static_cast<std::size_t>(n);
  }
}

// The command line's arguments after the program's name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; wide && i < count; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  ::LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

std::filesystem::path path_of_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The targets named by a list body: its non-empty lines.
std::vector<std::string> targets_of(const std::string& body) {
  std::vector<std::string> targets;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) targets.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return targets;
}

// Answers the update dialog at once, as a player would; a restart is noted for main().
class AnsweringUi : public tess::UpdateUi {
 public:
  explicit AnsweringUi(bool restart_now) : restart_now_(restart_now) {}
  void show_dialog(const tess::UpdateDialog&, std::function<void(bool)> answer) override {
    answer(restart_now_);
  }
  void restart() override { restarted = true; }
  std::atomic<bool> restarted{false};

 private:
  bool restart_now_;
};

struct UpdateRun {
  std::string url, pubkey, version, answer;
};

[[noreturn]] void run_update(tess::Runtime& runtime, const tess::StartupOptions& options,
                             const UpdateRun& run) {
  tess::UpdaterSettings settings;
  settings.endpoint_url = run.url;
  settings.pubkey = run.pubkey;
  settings.current_version = run.version;
  settings.install_dir = *options.resource_dir;
  AnsweringUi ui(run.answer == "restart");
  tess::PendingUpdate pending;
  runtime.block_on(tess::run_update_task(settings, ui, pending, runtime.blocking()));
  if (run.answer == "later") {
    tess::install_pending_on_exit(pending);
    std::printf("installed at exit\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  for (int i = 0; i < 600 && !ui.restarted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ui.restarted) {
    std::printf("no restart\n");
    std::fflush(stdout);
    std::_Exit(3);
  }
  std::printf("restarting\n");
  std::fflush(stdout);
#ifndef _WIN32
  ::unsetenv("LD_PRELOAD");
#endif
  const auto program = *options.resource_dir / "tess-desktop";
  auto failed = tess::platform::replace_process(
      program, {program.string(), "--data", options.data_dir->string(), "--resources",
                options.resource_dir->string(), "--origin", options.origin});
  std::printf("restart failed: %s\n", failed.message().c_str());
  std::fflush(stdout);
  std::_Exit(4);
}

[[noreturn]] void run_busy(tess::Runtime& runtime, const std::shared_ptr<tess::Shell>& shell,
                           const std::string& list_target, int parallel) {
  for (;;) {
    for (const char* target : {"/", "/version.json"}) {
      report_served(target, send(runtime, shell, "GET", target));
    }
    auto list = send(runtime, shell, "GET", list_target);
    report_served(list_target, list);
    const auto targets = targets_of(list.status == 200 ? list.body : std::string());
    std::atomic<std::size_t> next{0};
    auto load = [&] {
      for (std::size_t i = next++; i < targets.size(); i = next++) {
        report_served(targets[i], send(runtime, shell, "GET", targets[i]));
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) threads.emplace_back(load);
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // No "\r" before every "\n" of printf's.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  tess::StartupOptions options;
  int parallel = 8;
  std::vector<std::pair<std::string, std::string>> commands;
  std::optional<UpdateRun> update;
  const std::vector<std::string> args = arguments(argc, argv);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "missing value after %s\n", arg.c_str());
        std::exit(64);
      }
      return args[++i];
    };
    if (arg == "--data") {
      options.data_dir = path_of_utf8(next());
    } else if (arg == "--resources") {
      options.resource_dir = path_of_utf8(next());
    } else if (arg == "--origin") {
      options.origin = next();
    } else if (arg == "--prefetch-delay-ms") {
      options.prefetch.initial_delay = std::chrono::milliseconds(std::stol(next()));
    } else if (arg == "--collect-now") {
      options.upkeep.first_look = std::chrono::milliseconds(0);
      options.upkeep.quiet = std::chrono::milliseconds(0);
      options.upkeep.writing_now = std::chrono::milliseconds(0);
    } else if (arg == "--update") {
      UpdateRun run;
      run.url = next();
      run.pubkey = next();
      run.version = next();
      run.answer = next();
      update = run;
    } else if (arg == "--parallel") {
      parallel = std::max(1, std::stoi(next()));
    } else if (arg == "get" || arg == "head" || arg == "sleep-ms" || arg == "busy") {
      commands.emplace_back(arg, next());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 64;
    }
  }

  tess::Runtime runtime;
  auto shell = tess::startup(runtime, options);
  if (!shell) {
    std::printf("startup failed: %s\n", shell.error().text.c_str());
    return 2;
  }
  if (update && options.resource_dir && options.data_dir) run_update(runtime, options, *update);
  for (const auto& [command, value] : commands) {
    if (command == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
      continue;
    }
    if (command == "busy") {
      std::fflush(stdout);
      run_busy(runtime, *shell, value, parallel);
    }
    auto response = send(runtime, *shell, command == "get" ? "GET" : "HEAD", value);
    std::printf("status %d\n", response.status);
    for (const auto& [name, field] : response.headers) {
      std::printf("header %s: %s\n", name.c_str(), field.c_str());
    }
    std::printf("body %zu %s\n", response.body.size(), tess::content_hash(response.body).c_str());
  }
  std::fflush(stdout);
  // Background tasks still running are abandoned, as at the program's exit.
  std::_Exit(0);
}
