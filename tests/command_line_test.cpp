#include "command_line.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child_process.h"
#include "config.h"
#include "test_support.h"

namespace tess {
namespace {

TEST(CommandLine, ReadsOneKnownCommandAndRefusesEverythingElse) {
  struct Case {
    std::vector<const char*> arguments;
    std::optional<Command> command;  // none: an error
  };
  const Case cases[] = {
      {{}, Command::kOpenWindow},
      {{"--version"}, Command::kVersion},
      {{"--help"}, Command::kHelp},
      {{"--versions"}, std::nullopt},
      {{"-v"}, std::nullopt},
      {{"play"}, std::nullopt},
      {{""}, std::nullopt},
      {{"--version", "--help"}, std::nullopt},
      {{"--help", "--help"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto line = parse_command_line(c.arguments);
    ASSERT_EQ(line.has_value(), c.command.has_value())
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    if (c.command) {
      EXPECT_EQ(line->command, *c.command);
    }
  }
}

#ifdef TESS_PROGRAM
// The installed program answers its commands without a display, and a bad option gets the usage
// on standard error with status 2.
TEST(CommandLine, ProgramAnswersWithoutADisplay) {
  test::TempDir dir;
  const auto env = test::environment_with(
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"HOME", dir.path().string()}});
  struct Case {
    std::string option;
    int status;
    std::string expected_in_output;
  };
  const Case cases[] = {
      {"--version", 0, fmt::format("{} desktop {}\n", config::kProductName, config::kVersion)},
      {"--help", 0, "--version"},
      {"--frobnicate", 2, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    const auto output = dir.path() / "output.txt";
    std::filesystem::remove(output);
    test::ChildProcess program({TESS_PROGRAM, c.option}, env, output);
    ASSERT_TRUE(program.started());
    const auto status = program.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << c.option;
    ASSERT_TRUE(WIFEXITED(*status)) << c.option;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.option;
    const std::string text = test::read_file(output);
    EXPECT_NE(text.find(c.expected_in_output), std::string::npos) << c.option << ": " << text;
  }
}
#endif

}  // namespace
}  // namespace tess
