#include "write_protect.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tess::test {

#ifdef _WIN32

WriteProtect::WriteProtect(std::filesystem::path path) : path_(std::move(path)) {
  const DWORD attributes = ::GetFileAttributesW(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    reason_ = "cannot read its attributes: " + std::system_category().message(::GetLastError());
    return;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    reason_ = "Windows has no attribute that keeps a folder's entries from changing";
    return;
  }
  if (!::SetFileAttributesW(path_.c_str(), attributes | FILE_ATTRIBUTE_READONLY)) {
    reason_ = "cannot make it read-only: " + std::system_category().message(::GetLastError());
    return;
  }
  old_attributes_ = attributes;
  how_ = How::kReadOnlyAttribute;
  // The attribute binds whoever opens the file; still, only an open that fails shows it does.
  HANDLE probe = ::CreateFileW(path_.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    ::SetFileAttributesW(path_.c_str(), old_attributes_);
    how_ = How::kNone;
    reason_ = "the read-only attribute does not keep this process from writing the file";
  }
}

WriteProtect::~WriteProtect() {
  if (how_ == How::kReadOnlyAttribute) ::SetFileAttributesW(path_.c_str(), old_attributes_);
}

FileInUse::FileInUse(const std::filesystem::path& path, Sharing sharing) {
  HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, sharing == Sharing::kReading ? FILE_SHARE_READ : 0,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) handle_ = handle;
}

FileInUse::~FileInUse() {
  if (handle_) ::CloseHandle(handle_);
}

#else

namespace {

// Sets or clears the immutable attribute; returns 0 or the errno of the failure.
int set_immutable(const std::filesystem::path& path, bool on) {
  // O_NONBLOCK keeps open() from waiting when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int flags = 0;
  int err = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = errno;
  } else {
    // The other flags go back as they were read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace

WriteProtect::WriteProtect(std::filesystem::path path) : path_(std::move(path)) {
  int err = set_immutable(path_, true);
  if (err == 0) {
    how_ = How::kImmutable;
    return;
  }
  if (::geteuid() == 0) {
    reason_ = "running as root, and the immutable attribute cannot be set here (" +
              std::string(std::strerror(err)) + "); permission bits do not bind root";
    return;
  }
  std::error_code ec;
  // Read before the change, because the destructor restores these bits.
  old_perms_ = std::filesystem::status(path_, ec).permissions();
  if (!ec) {
    using std::filesystem::perms;
    std::filesystem::permissions(path_,
                                 perms::owner_write | perms::group_write | perms::others_write,
                                 std::filesystem::perm_options::remove, ec);
  }
  if (ec) {
    reason_ = "cannot change permissions: " + ec.message();
    return;
  }
  how_ = How::kPermissions;
}

WriteProtect::~WriteProtect() {
  if (how_ == How::kImmutable) {
    set_immutable(path_, false);
  } else if (how_ == How::kPermissions) {
    std::error_code ec;
    std::filesystem::permissions(path_, old_perms_, ec);
  }
}

#endif

}  // namespace tess::test
