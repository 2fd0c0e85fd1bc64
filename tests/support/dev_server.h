// tess-devserver run as the program it is, for tests: a child process serving a published tree
// on 127.0.0.1, its request log collected as it is written.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace tess::test {

class DevServer {
 public:
  // Starts `exe` on `root` and waits (up to 10 s) for its "listening on" line. Port 0 lets the
  // server pick a free port; port() tells which (0 when it did not start).
  DevServer(const std::filesystem::path& exe, const std::filesystem::path& root, int port = 0);
  // Stops it with SIGTERM and expects a clean exit (status 0).
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;

  // Everything it wrote on standard output so far: the "listening on" line, then one line per
  // request ("METHOD TARGET STATUS BYTES TIME").
  std::string output();

  // The first line of the output that starts with `prefix` (waits up to 10 s; "" if none).
  std::string wait_for_line(const std::string& prefix);

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
};

}  // namespace tess::test
