// Functions of a test program run as programs of their own, for what happens at most once per
// process (the logger is installed once per run): a body registered under a name, run with
// arguments in a process of its own. Linux forks this process and runs the body in the fork;
// Windows, which has no fork, starts this test program again, and that process runs the body in
// place of its tests.
//
//   const test::ChildProgram kFirstRun("first run", [](const test::ChildArguments& args) {
//     ... return 0;
//   });
//   EXPECT_EQ(test::run_child_program("first run", {utf8_of(dir)}), 0);
//
// ChildPrograms are objects at namespace scope, made before main() runs; run_child_program() may
// be called from any test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

using ChildArguments = std::vector<std::string>;  // UTF-8, each non-empty, without line breaks
using ChildBody = int (*)(const ChildArguments& arguments);

// Registers `body` under `name` (unique in the program) for run_child_program().
class ChildProgram {
 public:
  ChildProgram(const char* name, ChildBody body);
};

// Runs the body registered as `name` with `arguments` in a process of its own and returns that
// process's exit status: the body's result (0 to 99), or 100 and up when it did not get to return
// one (101: its standard error could not be opened; 102: it threw; 103: it could not be waited
// for, or on Windows ran for more than four minutes and was ended; 104: it did not end normally;
// 105: there is no such body, or this is itself a child; 200: it could not be started). Its
// standard error goes to `stderr_file`, emptied first (empty: nowhere); its standard output goes
// nowhere on Windows.
int run_child_program(std::string_view name, const ChildArguments& arguments,
                      const std::filesystem::path& stderr_file = {});

}  // namespace tess::test
