// Processes, the player's places, thread priorities and memory on Linux: POSIX calls, and
// Linux's own where POSIX has none (the I/O priority, /proc/self/exe, malloc_trim).
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tess::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// ---- processes ----

long current_process_id() {
  return static_cast<long>(::getpid());
}

bool process_exists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::error_code replace_process(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Nothing of this process but its standard streams goes over to the new one.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return last_error();
}

std::optional<int> run_and_wait(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(wstatus)) return std::nullopt;
  const int code = WEXITSTATUS(wstatus);
  if (code == 127) return std::nullopt;  // could not be started
  return code;
}

void write_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Forks twice, so that the program's parent is gone at once and nobody need wait for the program
// itself. Between fork and exec only async-signal-safe calls (the process may have threads); a
// failed exec reports its errno through a pipe that a successful one closes.
std::error_code start_detached(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::string folder = program.parent_path().empty() ? "." : program.parent_path().string();
  rlimit limit{};
  const int descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                              ? static_cast<int>(limit.rlim_cur)
                              : 65536;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return last_error();
  const pid_t child = ::fork();
  if (child < 0) {
    const auto failure = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return failure;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // Whatever else is open closes with the exec; the report goes on working until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < descriptors; ++fd) {
        if (fd != report[1]) ::close(fd);
      }
    }
    int e = ::chdir(folder.c_str()) == 0 ? 0 : errno;
    if (e == 0) {
      ::execv(program.c_str(), argv.data());
      e = errno;
    }
    [[maybe_unused]] const auto written = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return {e, std::system_category()};
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return {ECHILD, std::system_category()};
  return {};
}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

// ---- the player's places ----

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// ---- priorities and memory ----

void lowest_priority_for_this_thread() {
  // CPU: the idle policy, under which any other thread that becomes ready takes the CPU from it
  // at once (at nice 19 it would still finish its time slice while a woken request waits); nice
  // 19 where that policy is refused. Disk: the idle class, served only when no one else has I/O
  // waiting.
  const sched_param param{};
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) != 0) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  }
  constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, ::gettid(),
                  kIoprioClassIdle << kIoprioClassShift);
}

void name_this_thread(std::string_view name) {
  const std::string text(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), text.c_str());
}

std::optional<double> thread_cpu_seconds(std::uintptr_t native_handle) {
  clockid_t clock;
  timespec ts{};
  if (::pthread_getcpuclockid(static_cast<pthread_t>(native_handle), &clock) != 0 ||
      ::clock_gettime(clock, &ts) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void give_memory_back() {
  ::malloc_trim(0);
}

std::size_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 21;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tess::platform
