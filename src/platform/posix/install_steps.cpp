// The platform layer on Linux: swapping two names in one step, and holding the signals that ask
// the process to end while an install runs.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.h"

namespace tess::platform {

namespace fs = std::filesystem;

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return std::error_code(errno, std::system_category());
}

bool exchange_unsupported(std::error_code ec) {
  // EINVAL: the file system has no RENAME_EXCHANGE; ENOSYS: the kernel has no renameat2.
  return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
         ec == std::errc::not_supported || ec == std::errc::operation_not_supported;
}

namespace {

constexpr int kHeldSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kHeldCount = sizeof(kHeldSignals) / sizeof(kHeldSignals[0]);

volatile sig_atomic_t g_arrived[kHeldCount] = {};

void note_arrival(int signal_number) {
  for (int i = 0; i < kHeldCount; ++i) {
    if (kHeldSignals[i] == signal_number) g_arrived[i] = 1;
  }
}

std::mutex g_hold_mutex;
int g_holders = 0;
struct sigaction g_previous[kHeldCount];

}  // namespace

TerminationHold::TerminationHold() {
  std::lock_guard lock(g_hold_mutex);
  if (g_holders++ > 0) return;
  for (int i = 0; i < kHeldCount; ++i) {
    g_arrived[i] = 0;
    struct sigaction action {};
    action.sa_handler = note_arrival;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kHeldSignals[i], &action, &g_previous[i]);
  }
}

TerminationHold::~TerminationHold() {
  std::lock_guard lock(g_hold_mutex);
  if (--g_holders > 0) return;
  for (int i = 0; i < kHeldCount; ++i) ::sigaction(kHeldSignals[i], &g_previous[i], nullptr);
  // What arrived meanwhile is delivered now, to whatever the process had for it before.
  for (int i = 0; i < kHeldCount; ++i) {
    if (g_arrived[i]) ::raise(kHeldSignals[i]);
  }
}

}  // namespace tess::platform
