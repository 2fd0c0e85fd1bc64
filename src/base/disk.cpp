#include "base/disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace tess {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close() gives (a late write error shows up here).
  std::error_code close() {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }
  // Hands the descriptor over: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, adding to `written` what each write took. Returns the error of
// the write that failed.
std::error_code write_all(int fd, std::string_view bytes, std::uint64_t& written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::uint64_t written = 0;
  return write_all(fd, bytes, written);
}

}  // namespace

long current_process_id() {
  return static_cast<long>(::getpid());
}

std::optional<long> process_id_from_digits(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_exists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<FileContent> read_file_with_metadata(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileContent out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.bytes.resize(out.size);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // shrank while being read
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

std::optional<Bytes> read_whole_file(const std::filesystem::path& path) {
  auto content = read_file_with_metadata(path);
  if (!content) return std::nullopt;
  return std::move(content->bytes);
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_error();
  if (auto failed = write_all(fd.get(), bytes)) return failed;
  return fd.close();
}

std::error_code replace_file_durably(const std::filesystem::path& target,
                                     const std::filesystem::path& tmp, std::string_view bytes) {
  std::error_code ec;
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return last_error();
    ec = write_all(fd.get(), bytes);
    // Without the flush a crash soon after the rename may leave the new name on an empty file.
    if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
    auto closed = fd.close();
    if (!ec) ec = closed;
  }
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  // The rename is an entry of the folder: until the folder is flushed, a crash may bring back
  // the old entry, or none at all.
  return flush_folder_of(target);
}

std::error_code flush_folder_of(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::error_code replace_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp += ".tmp";
  // A leftover of a crash may stand at the temporary name; replace_file_durably wants a new file.
  ::unlink(tmp.c_str());
  return replace_file_durably(path, tmp, bytes);
}

namespace {
std::atomic<std::size_t> g_blob_files{0};
}  // namespace

BlobFile::BlobFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {
  g_blob_files.fetch_add(1, std::memory_order_relaxed);
}

BlobFile::~BlobFile() {
  ::close(fd_);
  g_blob_files.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t BlobFile::open_count() {
  return g_blob_files.load(std::memory_order_relaxed);
}

std::size_t BlobFile::open_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur / 2);
}

std::int64_t BlobFile::read_at(std::uint64_t offset, char* out, std::size_t length) const {
  if (offset >= size_) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  while (true) {
    const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::shared_ptr<const BlobFile> open_blob_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_shared<const BlobFile>(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

Expected<TempFile, std::error_code> TempFile::create(std::filesystem::path path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(last_error());
  return TempFile(fd, std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      kept_(std::exchange(other.kept_, true)) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

std::error_code TempFile::append(std::string_view bytes) {
  return write_all(fd_, bytes, size_);
}

std::error_code TempFile::move_to(const std::filesystem::path& target, std::string_view copy_name) {
  if (::rename(path_.c_str(), target.c_str()) == 0) {
    path_ = target;
    kept_ = true;
    return {};
  }
  if (errno != EXDEV) return last_error();
  const auto copy = target.parent_path() / copy_name;
  std::error_code ec;
  {
    Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return last_error();
    Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) return last_error();
    std::vector<char> buffer(256 << 10);
    while (!ec) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ec = last_error();
      if (n <= 0) break;
      ec = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // As replace_file_durably: no rename over the target before the bytes are on the disk.
    if (!ec && ::fsync(out.get()) != 0) ec = last_error();
    auto closed = out.close();
    if (!ec) ec = closed;
  }
  if (!ec && ::rename(copy.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(copy.c_str());
    return ec;
  }
  ::unlink(path_.c_str());
  path_ = target;
  kept_ = true;
  return {};
}

std::shared_ptr<const BlobFile> TempFile::reader() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const BlobFile>(fd, size_);
}

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tess
