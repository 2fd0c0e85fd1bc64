/*
 * Runs a server program as a child and gathers its standard output for tests to search. A reader
 * thread appends what comes through a pipe to output_ under mu_ and signals changed_;
 * wait_for_line waits on that, and the constructor calls it to learn the port. The destructor must
 * end the child before joining the reader, which stops at the end of the pipe.
 */
#include "dev_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

extern char** environ;

namespace tess::test {

DevServer::DevServer(const std::filesystem::path& exe, const std::filesystem::path& root,
                     int port) {
  int out[2];
  // Close-on-exec leaves the child only the copy made on descriptor 1.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string exe_text = exe.string(), root_text = root.string();
  const std::string port_text = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(exe_text.c_str()),  const_cast<char*>("--root"),
                             const_cast<char*>(root_text.c_str()), const_cast<char*>("--port"),
                             const_cast<char*>(port_text.c_str()), nullptr};
  if (posix_spawn(&pid_, exe_text.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << exe_text;
    pid_ = 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now; otherwise read() would never return 0 and the thread
  // would not end.
  reader_ = std::thread([this, fd = out[0]] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mu_);
      output_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  });
  const std::string prefix = "listening on http://127.0.0.1:";
  const std::string first = pid_ > 0 ? wait_for_line(prefix) : std::string();
  port_ = first.empty() ? 0 : std::stoi(first.substr(prefix.size()));
}

DevServer::~DevServer() {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (pid_ > 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

std::string DevServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string DevServer::output() {
  std::lock_guard lock(mu_);
  return output_;
}

std::string DevServer::wait_for_line(const std::string& prefix) {
  std::unique_lock lock(mu_);
  std::string found;
  // The condition is tested before the first wait, so a line already there is found. Only lines
  // with their line break count, or a port could be read half-written.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    std::size_t start = 0, end = 0;
    while ((end = output_.find('\n', start)) != std::string::npos) {
      if (output_.compare(start, prefix.size(), prefix) == 0) {
        found = output_.substr(start, end - start);
        return true;
      }
      start = end + 1;
    }
    return false;
  });
  return found;
}

}  // namespace tess::test
