// Started programs for the end-to-end tests and the window benchmark: a child process with its
// own environment and output file, and shell commands whose output is wanted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.h"

namespace tess::test {

// One started program; killed (SIGKILL) and reaped at destruction if it is still running.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with exactly `env`; standard output and error go to `output`
  // (appended). started() tells whether it could be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // The wait status, once the process has ended within `timeout`; none while it still runs.
  std::optional<int> wait_exit(Clock::duration timeout);
  // The resident set of the running process in KiB (VmRSS); none if it cannot be read.
  std::optional<long> resident_kib() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The memory of one process, from /proc/PID/status, in KiB.
struct ProcessMemory {
  long rss_kib = 0;  // resident now (VmRSS)
  long hwm_kib = 0;  // the most it has been resident (VmHWM), since start or reset_peak_memory
};

// The memory of process `pid`; none once it has ended or cannot be read.
std::optional<ProcessMemory> process_memory(pid_t pid);

// Starts the count of `pid`'s VmHWM again from its resident set now (Linux: clear_refs "5").
// False if that is not allowed or the process has ended.
bool reset_peak_memory(pid_t pid);

// The processes descended from `pid` (children, their children, ...), each with its command
// name (/proc/PID/comm: at most 15 characters, "WebKitWebProces", "WebKitNetworkP"...).
std::vector<std::pair<pid_t, std::string>> descendants_of(pid_t pid);

// "exit status N" or "signal N".
std::string describe_wait_status(int status);

// This process's environment with every variable named in `replace` set to the given value
// (added when missing).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& replace);

// Runs `command` with /bin/sh; its standard output without the final line breaks, or none when
// the command fails.
std::optional<std::string> command_output(const std::string& command);

// `s` quoted for /bin/sh.
std::string shell_quote(std::string_view s);

// The non-empty lines of `text`.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace tess::test
