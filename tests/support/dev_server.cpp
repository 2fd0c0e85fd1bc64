#include "dev_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace tess::test {

DevServer::DevServer(const std::filesystem::path& exe, const std::filesystem::path& root, int port)
    : output_path_(dir_ / "output.txt") {
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{utf8_of(exe), "--root", utf8_of(root),
                                                              "--port", std::to_string(port)},
                                     environment_with({}), output_path_, std::filesystem::path());
  if (!process_->started()) {
    ADD_FAILURE() << "cannot start " << utf8_of(exe);
    return;
  }
  const std::string prefix = "listening on http://127.0.0.1:";
  const std::string first = wait_for_line(prefix);
  port_ = first.empty() ? 0 : std::stoi(first.substr(prefix.size()));
}

DevServer::~DevServer() {
  if (!process_->started()) return;
  process_->terminate();
  const auto status = process_->wait_exit(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << "the dev server did not stop";
#ifndef _WIN32
  if (status) {
    EXPECT_EQ(exit_status_of(*status), 0) << describe_wait_status(*status);
  }
#endif
}

std::string DevServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string DevServer::output() const {
  std::ifstream in(output_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DevServer::wait_for_line(const std::string& prefix) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Only whole lines: the last one may still be being written.
    const std::string text = output();
    std::size_t start = 0, end = 0;
    while ((end = text.find('\n', start)) != std::string::npos) {
      if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, end - start);
      start = end + 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tess::test
