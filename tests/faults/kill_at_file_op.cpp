// A fault injector loaded with LD_PRELOAD: counts the file operations that change names
// (rename, renameat, renameat2, link, linkat, symlink, symlinkat, unlink, unlinkat, rmdir,
// remove, mkdir, mkdirat) on paths below one folder, and ends the process with SIGKILL just
// before the K-th, as a crash or a power cut at that moment would. Set by the environment:
//   TESS_KILL_WATCH   the folder (an absolute path); operations elsewhere are not counted
//   TESS_KILL_AT      K, 1 or more; 0 or unset: never kill, only count
//   TESS_KILL_COUNT   a file that holds, after every counted operation, how many there were
//   TESS_KILL_SIGNAL  the signal sent instead of SIGKILL (a number: 15 for a logout's SIGTERM)
//   TESS_NO_EXCHANGE  when not empty, renameat2 with RENAME_EXCHANGE fails with EINVAL, as on a
//   file
//                     system without the exchange
// A path relative to a folder descriptor is resolved through /proc/self/fd.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<long> g_count{0};

const char* watched() {
  static const char* dir = getenv("TESS_KILL_WATCH");
  return dir;
}

std::string absolute(int dirfd, const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return path;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return path;
    base[n] = '\0';
  }
  return std::string(base) + "/" + path;
}

bool below_watch(const std::string& path) {
  const char* dir = watched();
  if (!dir || !*dir) return false;
  const size_t n = strlen(dir);
  return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// Called before each operation on (dirfd, path) and, for two-path calls, (dirfd2, path2).
void before(int dirfd, const char* path, int dirfd2 = AT_FDCWD, const char* path2 = nullptr) {
  if (!below_watch(absolute(dirfd, path)) && !(path2 && below_watch(absolute(dirfd2, path2)))) {
    return;
  }
  const long k = ++g_count;
  if (const char* file = getenv("TESS_KILL_COUNT")) {
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[32];
      int len = snprintf(text, sizeof text, "%ld\n", k);
      (void)!write(fd, text, static_cast<size_t>(len));
      close(fd);
    }
  }
  const char* at = getenv("TESS_KILL_AT");
  if (at && atol(at) == k) {
    const char* signal_number = getenv("TESS_KILL_SIGNAL");
    kill(getpid(), signal_number && *signal_number ? atoi(signal_number) : SIGKILL);
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  before(AT_FDCWD, from, AT_FDCWD, to);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  before(fd1, from, fd2, to);
  return real<int (*)(int, const char*, int, const char*)>("renameat")(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  const char* no_exchange = getenv("TESS_NO_EXCHANGE");
  if ((flags & RENAME_EXCHANGE) && no_exchange && *no_exchange) {
    errno = EINVAL;
    return -1;
  }
  before(fd1, from, fd2, to);
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fd1, from, fd2,
                                                                                  to, flags);
}

int link(const char* from, const char* to) {
  before(AT_FDCWD, from, AT_FDCWD, to);
  return real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  before(fd1, from, fd2, to);
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(fd1, from, fd2, to,
                                                                          flags);
}

int symlink(const char* target, const char* path) {
  before(AT_FDCWD, path);
  return real<int (*)(const char*, const char*)>("symlink")(target, path);
}

int symlinkat(const char* target, int fd, const char* path) {
  before(fd, path);
  return real<int (*)(const char*, int, const char*)>("symlinkat")(target, fd, path);
}

int unlink(const char* path) {
  before(AT_FDCWD, path);
  return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int fd, const char* path, int flags) {
  before(fd, path);
  return real<int (*)(int, const char*, int)>("unlinkat")(fd, path, flags);
}

int rmdir(const char* path) {
  before(AT_FDCWD, path);
  return real<int (*)(const char*)>("rmdir")(path);
}

int remove(const char* path) {
  before(AT_FDCWD, path);
  return real<int (*)(const char*)>("remove")(path);
}

int mkdir(const char* path, mode_t mode) {
  before(AT_FDCWD, path);
  return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int fd, const char* path, mode_t mode) {
  before(fd, path);
  return real<int (*)(int, const char*, mode_t)>("mkdirat")(fd, path, mode);
}

}  // extern "C"
