// Started programs for the tests, the end-to-end tests and the window benchmark: a child process
// with its own environment and output files, processes that have ended or still run, and shell
// commands whose output is wanted. Linux: posix_spawn and waitpid; Windows: CreateProcessW.
//
// A process's wait status (ChildProcess::wait_exit) is read with exit_status_of() and
// was_killed(): on Linux it is waitpid's status, on Windows the process's exit code.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.h"

namespace tess::test {

#ifdef _WIN32
using ProcessId = unsigned long;  // a DWORD
#else
using ProcessId = pid_t;
#endif

// One started program; killed and reaped at destruction if it is still running. Used by one
// thread at a time.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with exactly `env` ("NAME=value"), all of them UTF-8; standard output
  // and error go to `output` (appended). started() tells whether it could be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output);
  // The same with standard output going to `output` and standard error to `error`, each
  // appended; an empty path sends that stream nowhere.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& output, const std::filesystem::path& error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  ProcessId pid() const { return pid_; }
  bool running();
  // Ends it at once, wherever it is (SIGKILL; Windows: TerminateProcess); was_killed() then holds
  // for its status. Nothing once it has been reaped.
  void kill();
  // Asks it to end (SIGTERM, which a program may handle to end cleanly). Windows has no such
  // request for a console program that a test could send: there it ends as kill() ends it.
  void terminate();
  // The wait status, once the process has ended within `timeout`; none while it still runs.
  std::optional<int> wait_exit(Clock::duration timeout);
#ifndef _WIN32
  // The resident set of the running process in KiB (VmRSS); none if it cannot be read.
  std::optional<long> resident_kib() const;
#endif

 private:
  ProcessId pid_ = 0;
  void* handle_ = nullptr;  // Windows: the process's HANDLE
  std::optional<int> status_;
};

// The status the process gave when it exited by itself; none when it was ended from outside or by
// a fault (a signal; Windows: kill() or an unhandled exception). `wait_status` as wait_exit()
// returns it, or as std::system() returns it.
std::optional<int> exit_status_of(int wait_status);
// Whether it was ended from outside or by a fault: a signal on Linux; on Windows the exit code of
// kill() or of an exception (an error code of the system, 0xC0000000 and up).
bool was_killed(int wait_status);

// "exit status N", "signal N" (Windows: "ended with code 0xNNNNNNNN").
std::string describe_wait_status(int status);

// This process's identifier.
ProcessId this_process_id();

// The identifier of a process that has just ended and been reaped: no process has it now (until
// the system hands it out again). Linux: a fork that exits at once; Windows: this program started
// suspended and ended before it ran.
ProcessId ended_process_id();

// A process other than this one that exists while the object lives, doing nothing of concern to
// the test. Linux: this process's parent (the test runner, which outlives the test); Windows:
// this program started suspended, ended at destruction.
class OtherProcess {
 public:
  OtherProcess();
  ~OtherProcess();
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  ProcessId pid() const { return pid_; }

 private:
  ProcessId pid_ = 0;
  void* handle_ = nullptr;  // Windows: the process's HANDLE
};

#ifndef _WIN32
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
#endif

// This process's environment with every variable named in `replace` set to the given value
// (added when missing). Names are matched as the system matches them: exactly on Linux, without
// regard to case on Windows. UTF-8 throughout.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& replace);

// Runs `command` with /bin/sh (Windows: cmd.exe); its standard output without the final line
// breaks, or none when the command fails.
std::optional<std::string> command_output(const std::string& command);

// `s` quoted for /bin/sh.
std::string shell_quote(std::string_view s);

// The non-empty lines of `text`.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace tess::test
