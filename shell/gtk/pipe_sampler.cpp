// TEMPORARY instrumentation: samples where the bytes of a load wait.
#include <dirent.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tess::shell {
// These two sit outside the unnamed namespace so that other files can link to them; atomic because
// the sampler thread reads them.
std::atomic<long long> g_sample_blob_handed{0};
std::atomic<long long> g_sample_waiting{0};
namespace {

// Returns the number after the first line that starts with `name`: "RssAnon:   2048 kB" gives
// 2048, as atol skips the blanks and stops at the unit. -1 when the file cannot be read or has no
// such line.
long field(const std::string& file, const char* name) {
  std::ifstream in(file);
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

int web_pid() {
  DIR* d = opendir("/proc");
  int found = 0;
  const int me = getpid();
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
    std::string s;
    std::getline(st, s);
    // The last ')' ends the name, which may itself hold parentheses or spaces.
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    auto name = s.substr(s.find('(') + 1, close - s.find('(') - 1);
    // After ')' come a space, the one-letter state and a space, so the parent's pid starts 4
    // further on: in ") S 812" at the 8.
    int ppid = atoi(s.c_str() + close + 4);
    // The kernel cuts process names to 15 characters, hence the missing end. With several such
    // children the last one read wins.
    if (ppid == me && name.rfind("WebKitWebProces", 0) == 0) found = pid;
  }
  closedir(d);
  return found;
}

struct Sampler {
  Sampler() {
    const char* path = std::getenv("TESS_PIPE_SAMPLE");
    if (!path) return;
    // Runs from static initialisation, before main. The pid in the file name keeps processes that
    // share the environment variable from writing over each other's samples.
    std::thread([p = std::string(path) + "." + std::to_string(getpid())] { run(p); }).detach();
  }
  static void run(const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "w");
    std::fprintf(out,
                 "ms anon shmem malloc_used malloc_mmap outq_sum outq_max nsock blob_MB waiting "
                 "web_anon web_shmem\n");
    const auto start = std::chrono::steady_clock::now();
    int web = 0;
    while (true) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      long anon = field("/proc/self/status", "RssAnon:");
      long shmem = field("/proc/self/status", "RssShmem:");
      struct mallinfo2 mi = mallinfo2();
      long sum = 0, mx = 0, n = 0;
      DIR* dir = opendir("/proc/self/fd");
      while (dirent* e = readdir(dir)) {
        int fd = atoi(e->d_name);
        // Also drops "." and "..", which atoi turns into 0.
        if (fd <= 2) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int domain = 0;
        socklen_t len = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
          continue;
        int q = 0;
        // Bytes sent but not yet taken by the peer; a socket open under two descriptors counts
        // twice.
        if (ioctl(fd, SIOCOUTQ, &q) == 0) {
          sum += q;
          if (q > mx) mx = q;
          ++n;
        }
      }
      closedir(dir);
      // Looked for again each round until found, then kept for the rest of the run.
      if (!web && ms > 5000) web = web_pid();
      long wa = -1, ws = -1;
      if (web) {
        wa = field("/proc/" + std::to_string(web) + "/status", "RssAnon:");
        ws = field("/proc/" + std::to_string(web) + "/status", "RssShmem:");
      }
      // Status values go from kB to MiB, queues from bytes to KiB. A field that was not found
      // prints as 0, since -1 / 1024 truncates to 0.
      std::fprintf(out, "%.0f %ld %ld %zu %zu %ld %ld %ld %.1f %lld %ld %ld\n", ms, anon / 1024,
                   shmem / 1024, mi.uordblks >> 20, mi.hblkhd >> 20, sum >> 10, mx >> 10, n,
                   g_sample_blob_handed.load() / 1e6, g_sample_waiting.load(), wa / 1024,
                   ws / 1024);
      static int dumps = 0;
      if ((dumps == 0 && ms > 250) || (dumps == 1 && ms > 6500)) {
        ++dumps;
        std::ifstream sm("/proc/self/smaps");
        std::string l, head;
        std::fprintf(out, "#smaps at %.0f\n", ms);
        while (std::getline(sm, l)) {
          // A mapping's header starts with its address range, whose '-' comes after at most 16 hex
          // digits. "Anonymous:" also starts with a hex digit, but has no '-'.
          if (!l.empty() && std::isxdigit(static_cast<unsigned char>(l[0])) && l.find('-') < 17)
            head = l;
          else if (l.rfind("Anonymous:", 0) == 0) {
            long kb = std::atol(l.c_str() + 10);
            if (kb >= 1024) std::fprintf(out, "#  %6ld KB anon  %s\n", kb, head.c_str());
          }
        }
      }
      static int k = 0;
      if (++k % 10 == 0) {
        DIR* t = opendir("/proc/self/task");
        std::string line = "#threads";
        while (dirent* e = readdir(t)) {
          if (e->d_name[0] == '.') continue;
          std::ifstream st(std::string("/proc/self/task/") + e->d_name + "/stat");
          std::string s;
          std::getline(st, s);
          auto close = s.rfind(')');
          if (close == std::string::npos) continue;
          auto name = s.substr(s.find('(') + 1, close - s.find('(') - 1);
          // fields after ')': state(1) ppid pgrp session tty tpgid flags minflt cminflt majflt
          // cmajflt utime(12) stime(13)
          std::vector<std::string> f;
          // Starts at the state, so f[0] is field 1 of the list above and utime and stime are
          // f[11] and f[12].
          size_t at = close + 2;
          while (f.size() < 14 && at < s.size()) {
            size_t sp = s.find(' ', at);
            f.push_back(s.substr(at, sp - at));
            at = sp + 1;
          }
          long ticks = atol(f[11].c_str()) + atol(f[12].c_str());
          // Ticks add up over the thread's life, not since the last line.
          if (ticks > 5) line += " " + name + "/" + e->d_name + ":" + std::to_string(ticks);
        }
        closedir(t);
        std::fprintf(out, "%s\n", line.c_str());
      }
      // The loop has no end, so rows must reach the file before the process exits.
      std::fflush(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
} sampler;

}  // namespace
}  // namespace tess::shell
