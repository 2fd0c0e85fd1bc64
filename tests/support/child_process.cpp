/*
 * Spawns programs directly, follows them until they end, and reads the memory and parentage of
 * processes from Linux's /proc. A ChildProcess holds a pid and, once the child has been collected,
 * its wait status; running() is the place that collects it, and wait_exit() and the destructor
 * both go through it. The other functions keep no state: they build an environment, run and quote
 * shell commands, and split text.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace tess::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           const std::filesystem::path& output) {
  // The arrays borrow the strings of argv and env, which outlive the spawn call, and each must end
  // in a null pointer.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order added: descriptor 1 must be open on the file before 2 is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does not search PATH. On failure pid_ goes back to -1, which started() and
  // running() read as no child.
  if (posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::running() {
  // Once status_ is set the child is reaped and the system may give its pid to another process, so
  // it must not be waited for or signalled again.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> ChildProcess::wait_exit(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // running() is asked before the clock, so even a zero timeout collects a child that has already
  // ended.
  while (running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::optional<long> ChildProcess::resident_kib() const {
  auto memory = process_memory(pid_);
  if (!memory) return std::nullopt;
  return memory->rss_kib;
}

std::optional<ProcessMemory> process_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::optional<long> rss, hwm;
  while (std::getline(status, line)) {
    // For "VmRSS:   1234 kB", stol skips the blanks and stops at the unit, giving 1234.
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
  }
  // A process that has ended but is not yet reaped still has a status file, without these two
  // lines.
  if (!rss || !hwm) return std::nullopt;
  return ProcessMemory{*rss, *hwm};
}

bool reset_peak_memory(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  // Flushing makes the write happen now, so a refusal by the kernel shows in the stream state
  // returned below.
  clear.flush();
  return static_cast<bool>(clear);
}

std::vector<std::pair<pid_t, std::string>> descendants_of(pid_t pid) {
  // Parent of every process, from /proc/PID/stat: "pid (comm) state ppid ...", where comm may
  // itself hold spaces and parentheses.
  std::vector<std::tuple<pid_t, pid_t, std::string>> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // In "42 (a) b) S 7" the last ')' is at 8, so the parent is read from 12 (7) and the name is
    // "a) b".
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process that ended after the listing gives empty text and is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
      continue;
    }
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    all.emplace_back(std::stoi(name), parent, stat.substr(open + 1, close - open - 1));
  }
  std::vector<std::pair<pid_t, std::string>> found;
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [child, its_parent, comm] : all) {
      if (its_parent != parent) continue;
      found.emplace_back(child, comm);
      parents.push_back(child);
    }
  }
  return found;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& replace) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    bool replaced = false;
    for (const auto& [name, value] : replace) {
      // The '=' must follow the name directly: replacing HOME leaves HOMEDIR=/x alone.
      replaced = replaced ||
                 (var.starts_with(name) && var.size() > name.size() && var[name.size()] == '=');
    }
    if (!replaced) env.emplace_back(var);
  }
  for (const auto& [name, value] : replace) env.push_back(name + "=" + value);
  return env;
}

std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The output is read to its end first, since closing early could stop a command that is still
  // writing.
  const int status = ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, \' added and a new
      // one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // "a\n\nb" gives "a" and "b": the second line break is found at its own start, so that empty
    // line is dropped.
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tess::test
