// The platform layer on Linux: POSIX calls, and Linux's own where POSIX has none (renameat2,
// syncfs, the I/O priority, /proc/self/exe, malloc_trim), GIO for the desktop's proxy settings.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tess::platform {

namespace fs = std::filesystem;

namespace {

// Reads errno as it stands, so it has to run straight after the failed call; a close() in between
// could replace the value.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// The cast comes before the multiplication so that it is done in 64 bits: 1 s and 500'000'000 ns
// give 1'500'000'000.
std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  // A symlink can only come out of lstat or fstatat with AT_SYMLINK_NOFOLLOW; stat has already
  // followed it. Sockets, pipes and devices are kOther.
  out.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
             : S_ISDIR(st.st_mode) ? FileKind::kDirectory
             : S_ISLNK(st.st_mode) ? FileKind::kSymlink
                                   : FileKind::kOther;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = mtime_ns_of(st);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  return out;
}

int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

// ---- metadata ----

std::optional<FileStatus> status(const fs::path& path, std::error_code* error) {
  struct stat st {};
  // Follows links, so a dangling one is an error here though link_status succeeds on it. The
  // caller's error is written only on failure and otherwise keeps its old value.
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = last_error();
    return std::nullopt;
  }
  return status_of(st);
}

std::optional<FileStatus> link_status(const fs::path& path, std::error_code* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = last_error();
    return std::nullopt;
  }
  return status_of(st);
}

Expected<std::vector<DirectoryEntry>, std::error_code> list_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return unexpected(last_error());
  // Belongs to d and goes with closedir. Looking names up against it keeps the listing on the same
  // folder even if the path is renamed meanwhile.
  const int dir_fd = ::dirfd(d);
  std::vector<DirectoryEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because a failed fstatat below leaves its own value there.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Gone since it was listed: left out.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirectoryEntry{fs::path(name), status_of(st)});
  }
  // Kept before closedir can change errno. After a failed listing the entries gathered so far are
  // dropped, not returned as if complete.
  const int listing_error = errno;
  ::closedir(d);
  if (listing_error != 0) return unexpected(std::error_code(listing_error, std::system_category()));
  return out;
}

// ---- open files ----

Expected<File, std::error_code> File::open(const fs::path& path, OpenMode mode,
                                           OpenOptions options) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kCreateNew:
      // O_EXCL makes an existing name fail with EEXIST, even when that name is a dangling link.
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::kCreateOrTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kAppend:
      // With O_APPEND the kernel moves to the end for each write, so what others have appended is
      // not overwritten.
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case OpenMode::kTruncateAppend:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
      break;
    case OpenMode::kReadWriteCreate:
      // No O_TRUNC: what the file already holds stays.
      flags |= O_RDWR | O_CREAT;
      break;
  }
  // Concerns the last part of the path only; links among the folders above are still followed.
  if (options.no_follow) flags |= O_NOFOLLOW;
  // The permissions count only when the call creates the file, and the process's umask is taken
  // off them.
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
  if (fd < 0) return unexpected(last_error());
  return File(fd);
}

// The source is left with -1, so just one File closes the descriptor.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

bool File::is_open() const {
  return handle_ >= 0;
}

Expected<FileStatus, std::error_code> File::status() const {
  struct stat st {};
  // Asks the descriptor, not the path, so the answer stays with this file after a rename.
  if (::fstat(fd_of(handle_), &st) != 0) return unexpected(last_error());
  return status_of(st);
}

Expected<std::size_t, std::error_code> File::read(char* out, std::size_t length) {
  while (true) {
    // May give fewer bytes than asked for; 0 for a nonzero length means the end of the file. Only
    // an interrupted call is repeated.
    const ssize_t n = ::read(fd_of(handle_), out, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, char* out,
                                                     std::size_t length) const {
  while (true) {
    // pread neither uses nor moves the file position, so read_at does not disturb a sequence of
    // read calls.
    const ssize_t n = ::pread(fd_of(handle_), out, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

std::error_code File::write_all(std::string_view bytes, std::uint64_t* written) {
  // write may take only part: of 10 bytes it may take 6, and the next turn offers the other 4. The
  // count is added to *written, not set, so the caller chooses its start, and after a failure it
  // still covers what went out.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (written) *written += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Covers the file's contents and metadata; the name of a new or renamed file needs sync_folder_of
// as well.
std::error_code File::sync() {
  return ::fsync(fd_of(handle_)) == 0 ? std::error_code() : last_error();
}

std::error_code File::close() {
  // The handle is given up before the close, so neither the destructor nor a second close()
  // touches the number again, even if this close reports an error. Closing an already closed File
  // succeeds.
  const int fd = fd_of(std::exchange(handle_, -1));
  if (fd < 0) return {};
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

Expected<bool, std::error_code> File::try_lock() {
  // The lock belongs to this opening of the file: a second open of the same file, even in this
  // process, gets false. It ends when the last descriptor for this opening is closed.
  if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return unexpected(last_error());
}

// ---- names ----

std::error_code rename_over(const fs::path& from, const fs::path& to) {
  // Replaces an existing target in one step, so other processes see either the old file or the new
  // one. Both names must be on the same file system.
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Any other error is the answer itself, EEXIST for a taken name among them; only these two lead
  // to the fallback.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: the check and the rename are two steps, which is
  // good enough where nothing else writes the folder.
  struct stat st {};
  // lstat, so that a dangling link at the target also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  return rename_over(from, to);
}

std::error_code remove_file(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code hard_link(const fs::path& target, const fs::path& link) {
  return ::link(target.c_str(), link.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code create_directory(const fs::path& path, unsigned permissions) {
  // The parent must exist, and a folder already there is reported as an error (EEXIST), not as
  // success.
  return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? std::error_code()
                                                                      : last_error();
}

std::error_code remove_empty_folder(const fs::path& path) {
  return ::rmdir(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code check_write_access(const fs::path& folder) {
  // Adding or removing names in a folder needs both write and search permission. access judges by
  // the real user ID, not the effective one.
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? std::error_code() : last_error();
}

std::error_code sync_folder_of(const fs::path& path) {
  auto folder = path.parent_path();
  // A bare name such as "save.dat" has an empty parent path, which open would refuse; its folder
  // is the current one.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  // The first error wins: a failed close does not hide a failed fsync.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code sync_file_system(const fs::path& path) {
  // The path only picks the file system; syncfs then writes out everything pending on it, not just
  // this file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::syncfs(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // Looks at the owner's execute bit alone, whoever is running: 0755 passes, 0644 does not. Links
  // are followed, and folders are ruled out though they usually carry that bit.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// ---- processes ----

long current_process_id() {
  return static_cast<long>(::getpid());
}

bool process_exists(long pid) {
  // To kill, 0 and negative numbers mean process groups, so they would answer a different
  // question.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks. EPERM means that the process exists but may not be
  // signalled by this user.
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
  // The pointers borrow from arguments, which must outlive the exec. The program's path is not
  // added, so arguments[0] is what the program sees as its argv[0].
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Nothing of this process but its standard streams goes over to the new one.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed. The descriptors were marked, not closed, so this process can
  // go on using them.
  return last_error();
}

std::optional<int> run_and_wait(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // argv is complete before the fork, since allocating in the child could hang on a lock that
  // another thread held.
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
  // A program ended by a signal has no exit code and gives nullopt, as a failed start does.
  if (!WIFEXITED(wstatus)) return std::nullopt;
  const int code = WEXITSTATUS(wstatus);
  if (code == 127) return std::nullopt;  // could not be started
  return code;
}

void write_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // There is nowhere left to report a failure, so the rest is dropped.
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
  // Worked out before the fork because building a string may allocate.
  const std::string folder = program.parent_path().empty() ? "." : program.parent_path().string();
  rlimit limit{};
  // Bounds the closing loop below: a limit of 1024 means descriptors 3 to 1023, while an unlimited
  // or huge one is cut to 65536.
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
    // The middle process leaves at once, with 1 if the second fork failed. The grandchild carries
    // on in the new session without being its leader.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // Whatever else is open closes with the exec; the report goes on working until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Where close_range is refused, they are closed here and now. The report is spared; pipe2
      // already gave it O_CLOEXEC.
      for (int fd = 3; fd < descriptors; ++fd) {
        if (fd != report[1]) ::close(fd);
      }
    }
    int e = ::chdir(folder.c_str()) == 0 ? 0 : errno;
    if (e == 0) {
      ::execv(program.c_str(), argv.data());
      e = errno;
    }
    // Sends the errno of the failed chdir or exec as one int, small enough for the pipe to take
    // whole.
    [[maybe_unused]] const auto written = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n = 0;
  // Waits until the grandchild has either reported or started the program. End of file, n == 0,
  // comes only once every write end is closed, which is why this process closed its own first.
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return {e, std::system_category()};
  // No report, but the middle process failed, so there was no grandchild to write one.
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return {ECHILD, std::system_category()};
  return {};
}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

// ---- the player's places ----

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, and the user database is asked instead.
  if (home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored, as it would change meaning with the current folder.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::string> environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. A variable set to
  // nothing gives an empty string, an unset one nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// ---- network ----

namespace {

// The first of the resolver's answers that libcurl can use; "" for a direct connection.
std::string usable_proxy(gchar** proxies) {
  // The list is null when the lookup failed, and the result is then "".
  for (gchar** p = proxies; p && *p; ++p) {
    std::string_view proxy = *p;
    // The order is the resolver's preference, so a direct entry ends the search even if proxies
    // follow it.
    if (proxy.starts_with("direct://")) return "";
    const auto scheme_end = proxy.find("://");
    if (scheme_end == std::string_view::npos) continue;
    const auto scheme = proxy.substr(0, scheme_end);
    const auto rest = proxy.substr(scheme_end + 3);
    // GLib's socks5 leaves the host name to the proxy, which libcurl calls socks5h.
    if (scheme == "socks5") return "socks5h://" + std::string(rest);
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") {
      return std::string(proxy);
    }
  }
  return "";
}

}  // namespace

std::string proxy_for_url(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  gchar** proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), text.c_str(), nullptr, &error);
  // A resolver that cannot tell leaves the choice to libcurl.
  std::string proxy = usable_proxy(proxies);
  // Freed only now: usable_proxy read from these strings and returned its own copy.
  g_strfreev(proxies);
  if (error) g_error_free(error);
  return proxy;
}

// ---- priorities and memory ----

void lowest_priority_for_this_thread() {
  // CPU: the idle policy, under which any other thread that becomes ready takes the CPU from it
  // at once (at nice 19 it would still finish its time slice while a woken request waits); nice
  // 19 where that policy is refused. Disk: the idle class, served only when no one else has I/O
  // waiting.
  const sched_param param{};
  // The pthread call returns its error rather than setting errno. On Linux, setpriority with a
  // thread id changes that thread alone.
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) != 0) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  }
  constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, ::gettid(),
                  kIoprioClassIdle << kIoprioClassShift);
}

void name_this_thread(std::string_view name) {
  // Linux allows 16 bytes with the terminating null and refuses a longer name outright, so it is
  // cut to 15.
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
  // 2 s and 500'000'000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Blocks from 1 MiB up get a mapping of their own and go back to the system when freed. Setting
// the threshold also stops glibc from adjusting it by itself.
void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void give_memory_back() {
  ::malloc_trim(0);
}

std::size_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // "Unlimited" becomes 2'097'152, a number callers can calculate with; 0 means that the limit
  // could not be read.
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 21;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // A process may raise its soft limit up to the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tess::platform
