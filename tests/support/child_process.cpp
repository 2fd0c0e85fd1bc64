#include "child_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "test_support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace tess::test {

#ifdef _WIN32

namespace {

// The exit code kill() gives: STATUS_CONTROL_C_EXIT, the code of a console program that Ctrl+C
// ended. Like every code from 0xC0000000 up (an unhandled exception's too) it tells an end from
// outside or by a fault, not a program's own exit.
constexpr DWORD kKilledCode = 0xC000013A;

// `argument` as CommandLineToArgvW (and the C runtime's startup code) reads it back: quoted when
// it holds a space, a tab or a quote, or is empty; backslashes doubled only where they come before
// a quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring command_line_of(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& argument : argv) append_argument(line, wide_of(argument));
  return line;
}

// The environment block CreateProcessW takes: "NAME=value" strings sorted by name without regard
// to case, each ended by a null character, and one more at the end.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(wide_of(e));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A handle the child inherits for one of its standard streams: `path` opened for appending, or
// the null device when `path` is empty.
HANDLE inheritable_handle(const std::filesystem::path& path, bool for_reading) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (path.empty()) {
    return ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, share, &inherit,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Append access only: every write goes to the end, as with O_APPEND.
  return ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, &inherit, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
};

// Starts `program` with `command_line`; the child inherits the three handles and no other.
Started start_process(const std::wstring& program, std::wstring command_line,
                      const std::wstring* environment, HANDLE in, HANDLE out, HANDLE err,
                      DWORD flags) {
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  // Only the standard streams are inherited: a socket or file of another test's must not stay
  // open in a child that outlives it. (Wine 8 ignores the list and passes on every inheritable
  // handle.) No console either: the streams are files, and a console would be a process of its
  // own (Wine's conhost), which may outlive a child that was killed.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  bool listed =
      !inherited.empty() && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  if (listed) {
    info.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  const BOOL ok =
      ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, !inherited.empty(),
                       flags | CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                       environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr, nullptr,
                       &info.StartupInfo, &process);
  if (listed) ::DeleteProcThreadAttributeList(list);
  if (!ok) return {};
  ::CloseHandle(process.hThread);
  return {process.hProcess, process.dwProcessId};
}

// This program started again, suspended before any of its code runs.
Started start_suspended_copy() {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0 || length == MAX_PATH * 4) return {};
  std::wstring line;
  append_argument(line, self);
  return start_process(self, line, nullptr, nullptr, nullptr, nullptr, CREATE_SUSPENDED);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::filesystem::path& output,
                           const std::filesystem::path& error) {
  HANDLE in = inheritable_handle({}, true);
  HANDLE out = inheritable_handle(output, false);
  HANDLE err = error == output ? out : inheritable_handle(error, false);
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    const std::wstring block = environment_block(env);
    const Started started =
        start_process(wide_of(argv.at(0)), command_line_of(argv), &block, in, out, err, 0);
    handle_ = started.process;
    pid_ = started.id;
  }
  for (HANDLE h : {in, out, err != out ? err : INVALID_HANDLE_VALUE}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::TerminateProcess(handle_, kKilledCode);
    ::WaitForSingleObject(handle_, INFINITE);
  }
  if (handle_) ::CloseHandle(handle_);
}

bool ChildProcess::started() const {
  return handle_ != nullptr;
}

bool ChildProcess::running() {
  if (!handle_ || status_) return false;
  if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    status_ = static_cast<int>(code);
  }
  return !status_;
}

void ChildProcess::kill() {
  if (running()) ::TerminateProcess(handle_, kKilledCode);
}

void ChildProcess::terminate() {
  kill();
}

std::optional<int> ChildProcess::wait_exit(Clock::duration timeout) {
  if (running()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    ::WaitForSingleObject(handle_, static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1)));
    running();
  }
  return status_;
}

bool was_killed(int wait_status) {
  return (static_cast<DWORD>(wait_status) & 0xC0000000) == 0xC0000000;
}

std::optional<int> exit_status_of(int wait_status) {
  if (was_killed(wait_status)) return std::nullopt;
  return wait_status;
}

std::string describe_wait_status(int status) {
  if (was_killed(status))
    return fmt::format("ended with code 0x{:08X}", static_cast<DWORD>(status));
  return "exit status " + std::to_string(status);
}

ProcessId this_process_id() {
  return ::GetCurrentProcessId();
}

ProcessId ended_process_id() {
  const Started copy = start_suspended_copy();
  if (!copy.process) return 0;
  ::TerminateProcess(copy.process, kKilledCode);
  ::WaitForSingleObject(copy.process, INFINITE);
  ::CloseHandle(copy.process);
  return copy.id;
}

OtherProcess::OtherProcess() {
  const Started copy = start_suspended_copy();
  handle_ = copy.process;
  pid_ = copy.id;
}

OtherProcess::~OtherProcess() {
  if (!handle_) return;
  ::TerminateProcess(handle_, kKilledCode);
  ::WaitForSingleObject(handle_, INFINITE);
  ::CloseHandle(handle_);
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& replace) {
  std::vector<std::string> env;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e && *e; e += std::wcslen(e) + 1) {
    const std::string var = utf8_of_wide(e);
    bool replaced = false;
    for (const auto& [name, value] : replace) {
      replaced =
          replaced || (var.size() > name.size() && var[name.size()] == '=' &&
                       ::CompareStringOrdinal(wide_of(var.substr(0, name.size())).c_str(), -1,
                                              wide_of(name).c_str(), -1, TRUE) == CSTR_EQUAL);
    }
    if (!replaced) env.push_back(var);
  }
  if (strings) ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : replace) env.push_back(name + "=" + value);
  return env;
}

std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::_wpopen(wide_of(command).c_str(), L"rb");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::_pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (status != 0) return std::nullopt;
  return out;
}

#else  // POSIX

namespace {

// Standard output to `output` and standard error to `error` (the same path: one file), each
// opened for appending; an empty path is /dev/null.
void redirect(posix_spawn_file_actions_t& actions, const std::filesystem::path& output,
              const std::filesystem::path& error) {
  const auto open_as = [&](int fd, const std::filesystem::path& path) {
    posix_spawn_file_actions_addopen(&actions, fd, path.empty() ? "/dev/null" : path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  };
  open_as(1, output);
  if (error == output) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    open_as(2, error);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::filesystem::path& output,
                           const std::filesystem::path& error) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  redirect(actions, output, error);
  if (posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    pid_ = 0;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::started() const {
  return pid_ > 0;
}

bool ChildProcess::running() {
  // Once status_ is set the child is reaped and the system may give its pid to another process, so
  // it must not be waited for or signalled again.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

void ChildProcess::kill() {
  // Never after reaping: the identifier may belong to another process by then.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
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

std::optional<int> exit_status_of(int wait_status) {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

bool was_killed(int wait_status) {
  return WIFSIGNALED(wait_status);
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

ProcessId this_process_id() {
  return ::getpid();
}

ProcessId ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) return 0;
  return child;
}

OtherProcess::OtherProcess() : pid_(::getppid()) {}

OtherProcess::~OtherProcess() = default;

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
  const int status = ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

#endif

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::filesystem::path& output)
    : ChildProcess(argv, env, output, output) {}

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
