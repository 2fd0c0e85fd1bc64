#include "child_program.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN  // no winsock.h, which the Winsock 2 of Asio cannot follow
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "child_process.h"
#include "test_support.h"

namespace tess::test {

namespace {

std::map<std::string, ChildBody, std::less<>>& bodies() {
  static std::map<std::string, ChildBody, std::less<>> registered;
  return registered;
}

int run_body(ChildBody body, const ChildArguments& arguments) {
  try {
    return body(arguments);
  } catch (...) {
    return 102;
  }
}

#ifdef _WIN32

// The environment variables that make a start of this program a child: the body's name, and its
// arguments one per line.
constexpr char kNameVariable[] = "TESS_TEST_CHILD_PROGRAM";
constexpr char kArgumentsVariable[] = "TESS_TEST_CHILD_ARGUMENTS";

std::optional<std::string> variable(const char* name) {
  const std::wstring wide_name = wide_of(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return utf8_of_wide(value);
}

// In a start of this program as a child: runs the body once the test program has set itself up,
// before its first test, and ends the process with the body's result.
class ChildRunner : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto name = variable(kNameVariable);
    if (!name) return;
    int status = 105;
    if (auto it = bodies().find(*name); it != bodies().end()) {
      status = run_body(it->second, lines_of(variable(kArgumentsVariable).value_or("")));
    }
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

[[maybe_unused]] ::testing::Environment* const kChildRunner =
    ::testing::AddGlobalTestEnvironment(new ChildRunner);

#endif

}  // namespace

ChildProgram::ChildProgram(const char* name, ChildBody body) {
  bodies().emplace(name, body);
}

int run_child_program(std::string_view name, const ChildArguments& arguments,
                      const std::filesystem::path& stderr_file) {
  const auto it = bodies().find(name);
  if (it == bodies().end()) return 105;
#ifdef _WIN32
  // A child never starts children of its own: a body that did not run would start the same test
  // again, and that another child.
  if (variable(kNameVariable)) return 105;
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0 || length == MAX_PATH * 4) return 200;
  std::string joined;
  for (const auto& argument : arguments) joined += argument + "\n";
  // The test running now is the one the child selects, so that it sets up its environment (and
  // with it the runner of the body) at all.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = {utf8_of_wide(self)};
  if (test) {
    argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  }
  if (!stderr_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(stderr_file, ignored);
  }
  ChildProcess child(
      argv, environment_with({{kNameVariable, std::string(name)}, {kArgumentsVariable, joined}}),
      std::filesystem::path(), stderr_file);
  if (!child.started()) return 200;
  const auto status = child.wait_exit(std::chrono::minutes(4));
  if (!status) return 103;
  return exit_status_of(*status).value_or(104);
#else
  const pid_t pid = ::fork();
  if (pid < 0) return 200;
  if (pid == 0) {
    const char* path = stderr_file.empty() ? "/dev/null" : stderr_file.c_str();
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(101);
    ::_exit(run_body(it->second, arguments));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 103;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 104;
#endif
}

}  // namespace tess::test
