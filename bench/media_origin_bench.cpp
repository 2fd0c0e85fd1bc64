// The media origin while another local program holds connections to it that send nothing: a child
// process opens `connections` idle connections (default 400), with this process's open-file limit
// set 200 above what it holds before; then the CPU seconds this process uses over `seconds`
// (default 5), and whether a request for a sound file is still answered (within 10 s) and how long
// it took.
// Goals: well under 0.5 CPU seconds over the window (the server waits for work; accepting without
// descriptors must not spin), and the sound answered within 1 s.
//
//   build/bench/media_origin_bench [connections] [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "bench_support.h"
#include "game_content.h"
#include "game_server.h"
#include "media/media_origin.h"
#include "game/protocol.h"

namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The answer to GET `target` with Host `host`, read until the server closes or 10 s have passed;
// empty on failure.
std::string get(std::uint16_t port, const std::string& host, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto until = tess::Clock::now() + 10s;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - tess::Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char piece[4096];
      const auto n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) break;
      answer.append(piece, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// In a child process: `count` connections to 127.0.0.1:`port`, held open until killed. Only
// system calls after the fork.
pid_t hold_connections(std::uint16_t port, int count, int ready_pipe) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit unlimited{};
  getrlimit(RLIMIT_NOFILE, &unlimited);
  unlimited.rlim_cur = unlimited.rlim_max;
  setrlimit(RLIMIT_NOFILE, &unlimited);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    ++opened;
  }
  (void)!::write(ready_pipe, &opened, sizeof opened);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 400;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  tess::test::GameServer server;
  tess::test::TempDir dir;
  tess::test::publish_build(server, "b1",
                            {{"index.html", "<!doctype html>"}, {"sounds/tone.wav", "RIFF-tone"}});
  tess::Runtime rt;
  auto shell = tess::bench::start_shell(rt, dir, server.origin());
  if (!shell) return 1;
  tess::Request page{"GET", "/", {}, {}};
  if (rt.block_on(tess::handle_request(shell, std::move(page))).status != 200) {
    fmt::print(stderr, "the game page did not load\n");
    return 1;
  }
  auto media = tess::MediaOrigin::start(rt.executor(), shell);
  if (!media) {
    fmt::print(stderr, "media origin: {}\n", media.error().message());
    return 1;
  }
  const std::string& base = (*media)->base();
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string sound = base.substr(base.rfind('/')) + "/sounds/tone.wav";

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t held = open_descriptors();
  limit.rlim_cur = std::min<rlim_t>(held + 200, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);

  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t child = hold_connections(port, connections, ready[1]);
  int opened = 0;
  if (read(ready[0], &opened, sizeof opened) != sizeof opened) return 1;
  std::this_thread::sleep_for(500ms);  // the server takes what it will take

  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = cpu_seconds() - before;
  const auto asked = tess::Clock::now();
  const std::string answer = get(port, host, sound);
  const double took = tess::bench::Seconds(tess::Clock::now() - asked).count();
  const bool served = answer.find("\r\n\r\nRIFF-tone") != std::string::npos;

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fmt::print(
      "{} idle connections (open-file limit {} = {} held + 200): {:.3f} CPU seconds in {} s "
      "(goal < 0.5); sound file {} in {:.3f} s (goal < 1)\n",
      opened, limit.rlim_cur, held, used, seconds, served ? "served" : "NOT served", took);
  (*media)->stop();
  return used < 0.5 && served && took < 1.0 ? 0 : 2;
}
