// Files, names and directory listings on Linux: POSIX calls, and Linux's own where POSIX has
// none (renameat2, syncfs).
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tess::platform {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the failing call, before a close or any other
// call can overwrite the value.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2'000'000'005.
std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Shared by every metadata query here. kSymlink can only come out of lstat or fstatat with
// AT_SYMLINK_NOFOLLOW, since stat has already followed the link.
FileStatus status_of(const struct stat& st) {
  FileStatus out;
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
  // A link whose target is missing fails here, while link_status() still describes the link
  // itself. On success *error is left as it was.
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
  // This descriptor belongs to `d` and goes with closedir, so it is not closed on its own.
  // Querying entries relative to it keeps working if the folder is renamed during the listing.
  const int dir_fd = ::dirfd(d);
  std::vector<DirectoryEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because a failed fstatat may have left a value behind.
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
  // Kept before closedir can change errno. Zero means the end was reached; anything else discards
  // the entries gathered so far.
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
      // O_EXCL makes the check and the creation one step, so of two callers racing for a name only
      // one succeeds. A symbolic link at the name counts as existing, even a dangling one.
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::kCreateOrTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case OpenMode::kTruncateAppend:
      // The file is emptied once, at opening; after that O_APPEND moves each write to the current
      // end.
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
      break;
    case OpenMode::kReadWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
  }
  // Only the final component is refused; links earlier in the path are still followed.
  if (options.no_follow) flags |= O_NOFOLLOW;
  // The permissions matter only when the call creates the file, and the umask is taken off them:
  // 0644 under umask 077 becomes 0600.
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
  if (fd < 0) return unexpected(last_error());
  return File(fd);
}

// The source is left at -1, so only one of the two objects closes the descriptor.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its stale number.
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
  if (::fstat(fd_of(handle_), &st) != 0) return unexpected(last_error());
  return status_of(st);
}

Expected<std::size_t, std::error_code> File::read(char* out, std::size_t length) {
  // Repeats only when a signal interrupted the call before any data came. A short read is returned
  // as it is, so a caller wanting more has to call again.
  while (true) {
    const ssize_t n = ::read(fd_of(handle_), out, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, char* out,
                                                     std::size_t length) const {
  while (true) {
    const ssize_t n = ::pread(fd_of(handle_), out, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_error());
  }
}

std::error_code File::write_all(std::string_view bytes, std::uint64_t* written) {
  // One write may take only part of the bytes. Of 10 bytes, a first write of 6 leaves 4 to send
  // and adds 6 to *written; if the next write fails, *written keeps those 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (written) *written += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code File::sync() {
  return ::fsync(fd_of(handle_)) == 0 ? std::error_code() : last_error();
}

std::error_code File::close() {
  // The handle is given up before closing, so the destructor does not close the number again even
  // when close reports an error. A second call finds -1 and succeeds.
  const int fd = fd_of(std::exchange(handle_, -1));
  if (fd < 0) return {};
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

Expected<bool, std::error_code> File::try_lock() {
  // flock ties the lock to the open file, not to the process, so a second File opened on the same
  // path is refused here too.
  if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return unexpected(last_error());
}

// ---- names ----

std::error_code rename_over(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two errors lead to the fallback; others, an existing `to` among them, are returned
  // at once.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: the check and the rename are two steps, which is
  // good enough where nothing else writes the folder.
  struct stat st {};
  // lstat rather than stat, so that a dangling link at `to` also counts as existing.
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
  return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? std::error_code()
                                                                      : last_error();
}

std::error_code remove_empty_folder(const fs::path& path) {
  return ::rmdir(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code check_write_access(const fs::path& folder) {
  // Changing a folder's entries needs search permission as well as write permission, hence both
  // bits.
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? std::error_code() : last_error();
}

std::error_code sync_folder_of(const fs::path& path) {
  auto folder = path.parent_path();
  // A bare name such as "save.dat" has no parent part and lies in the current folder.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  // The first error wins: a failed close is reported only when the flush succeeded.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code sync_file_system(const fs::path& path) {
  // syncfs takes any descriptor on the file system, so opening `path` for reading is enough.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::syncfs(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // A missing file gives false before `st` is looked at. Links are followed, and only the owner's
  // bit counts, whoever runs this process.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace tess::platform
