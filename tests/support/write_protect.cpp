/*
 * Makes a path refuse changes while an object lives and restores it afterwards. The constructor
 * tries the immutable attribute first; only if that fails and the process is not root does it take
 * away the write permission bits. how_ records which of the two took effect, and the destructor
 * undoes just that one. When neither did, reason_ holds the explanation.
 */
#include "write_protect.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tess::test {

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

}  // namespace tess::test
