// tess-devserver run as the program it is, for tests: a child process serving a published tree
// on 127.0.0.1, its request log read from the file its standard output goes to.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace tess::test {

class DevServer {
 public:
  // Starts `exe` on `root` and waits (up to 10 s) for its "listening on" line. Port 0 lets the
  // server pick a free port; port() tells which (0 when it did not start).
  DevServer(const std::filesystem::path& exe, const std::filesystem::path& root, int port = 0);
  // Stops it with SIGTERM and expects a clean exit (status 0). Windows cannot ask a console
  // program to end: there it is ended from outside, and its status is not checked.
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;

  // Everything it wrote on standard output so far: the "listening on" line, then one line per
  // request ("METHOD TARGET STATUS BYTES TIME").
  std::string output() const;

  // The first line of the output that starts with `prefix` (waits up to 10 s; "" if none).
  std::string wait_for_line(const std::string& prefix) const;

 private:
  TempDir dir_;  // holds the output file
  std::filesystem::path output_path_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tess::test
