#include "ipc_backlog.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tess::shell {
namespace {

using namespace std::chrono_literals;

// The web view opens its sockets when it starts its processes; new ones are found within this.
constexpr auto kScanEvery = 1s;
constexpr auto kReadEvery = 500us;
constexpr std::size_t kReadAfterBytes = 64 << 10;

}  // namespace

IpcBacklog& IpcBacklog::process() {
  static IpcBacklog instance;
  return instance;
}

void IpcBacklog::scan(Clock::time_point now) {
  scanned_ = now;
  std::vector<Socket> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    sockets_.clear();
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int domain = 0;
    int sndbuf = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
        domain != AF_UNIX) {
      continue;
    }
    len = sizeof sndbuf;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 ||
        sndbuf <= 0) {
      continue;
    }
    Socket socket{static_cast<int>(fd), static_cast<unsigned long>(st.st_ino), sndbuf / 2, 0, now};
    // A socket seen before keeps what was known of its queue.
    auto same = std::find_if(sockets_.begin(), sockets_.end(), [&](const Socket& s) {
      return s.fd == socket.fd && s.inode == socket.inode;
    });
    if (same != sockets_.end()) {
      socket.queued = same->queued;
      socket.moved = same->moved;
    }
    found.push_back(socket);
  }
  ::closedir(dir);
  sockets_ = std::move(found);
}

bool IpcBacklog::read_queues(Clock::time_point now) {
  bool full = false;
  for (auto& socket : sockets_) {
    int queued = 0;
    // A socket closed since the last scan (or its number reused) fails or reads some other queue
    // until the next scan, which only delays a piece by a moment.
    if (::ioctl(socket.fd, SIOCOUTQ, &queued) != 0) queued = 0;
    if (queued != socket.queued || queued < socket.limit) socket.moved = now;
    socket.queued = queued;
    if (queued >= socket.limit && now - socket.moved < kStuck) full = true;
  }
  return full;
}

bool IpcBacklog::full(std::size_t handing) {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  handed_ += handing;
  if (now - read_ < kReadEvery && handed_ < kReadAfterBytes) return full_;
  if (now - scanned_ >= kScanEvery) scan(now);
  read_ = now;
  handed_ = 0;
  full_ = read_queues(now);
  return full_;
}

}  // namespace tess::shell
