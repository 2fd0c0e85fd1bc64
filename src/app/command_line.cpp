/*
 * Turns the arguments into one command and carries it out. The table kOptions serves both the
 * parser and the usage text, so a new row is accepted and listed at once, while a new Command
 * value also needs its case in run_command. main_with_command_line parses the whole line before
 * anything runs, so a bad last argument also stops a valid command before it. It then calls
 * open_window or returns the command's status.
 */
#include "app/command_line.h"

#include <fmt/core.h>

#include <cstdio>

#include "app/cache_commands.h"
#include "base/config.h"
#include "app/desktop_install.h"
#include "app/lib.h"

namespace tess {

namespace {

// A row with a null flag selects its command. In a row with a flag the parser sets that member and
// does not read the row's command.
struct Option {
  std::string_view name;
  Command command;
  std::string_view help;
  bool CommandLine::*flag = nullptr;  // set, a flag that goes with a command instead of one
};

// Every option the program knows, in the order the usage lists them.
constexpr Option kOptions[] = {
    {"--version", Command::kVersion, "print the program's name and version"},
    {"--help", Command::kHelp, "print this help"},
    {"--install", Command::kInstall, "add the menu entry and icons for this user", nullptr},
    {"--uninstall", Command::kUninstall, "remove the menu entry and icons; the data stays",
     nullptr},
    {"--purge", Command::kUninstall, "with --uninstall: also remove the player's data",
     &CommandLine::purge},
    {"--cache-info", Command::kCacheInfo, "show what the game's cache holds and what is unused"},
    {"--verify-cache", Command::kVerifyCache, "check every cached file; remove damaged ones"},
    {"--clean-cache", Command::kCleanCache, "remove cached files no longer needed"},
};

}  // namespace

Expected<CommandLine, std::string> parse_command_line(std::span<const char* const> arguments) {
  CommandLine line;
  bool have_command = false;
  for (const char* argument : arguments) {
    // A null pointer is read as an empty string, which matches no option and ends as an unexpected
    // argument.
    const std::string_view text = argument ? argument : "";
    const Option* found = nullptr;
    for (const Option& option : kOptions) {
      if (option.name == text) found = &option;
    }
    if (!found) {
      if (text.starts_with("-")) return unexpected(fmt::format("unknown option {}", text));
      return unexpected(fmt::format("unexpected argument {}", text));
    }
    if (found->flag) {
      // Flags do not count as a command, so --purge may stand before or after --uninstall, and
      // repeating it changes nothing.
      line.*(found->flag) = true;
      continue;
    }
    // This also refuses the same command given twice, such as "--help --help".
    if (have_command)
      return unexpected(fmt::format("{} cannot be combined with another command", text));
    line.command = found->command;
    have_command = true;
  }
  // Checked after the loop because the order is free: "--purge --uninstall" passes, while
  // "--purge" alone leaves the command at kOpenWindow and is refused.
  if (line.purge && line.command != Command::kUninstall) {
    return unexpected(std::string("--purge goes only with --uninstall"));
  }
  return line;
}

namespace {

// The cache commands work on this user's data directory and the seed beside the executable.
int run_cache_command(Command command) {
  const auto data = data_directory();
  if (!data) {
    std::fputs("Cannot tell where the game's data directory is (no home directory).\n", stderr);
    return 1;
  }
  // If the executable's directory is unknown, the seed is looked for under the working directory,
  // as "./seed". The verify command does not use it.
  const auto seed = executable_directory().value_or(".") / "seed";
  if (command == Command::kCacheInfo) return cache_info_command(*data, seed);
  if (command == Command::kCleanCache) return clean_cache_command(*data, seed);
  return verify_cache_command(*data);
}

}  // namespace

std::string usage_text() {
  std::string text = fmt::format(
      "Usage: {} [OPTION]\n"
      "Without an option, opens the {} game window.\n\n",
      config::kPackageName, config::kProductName);
  for (const Option& option : kOptions) {
    // The longest name, "--verify-cache", has 14 characters, so at least two spaces stand before
    // the help text.
    text += fmt::format("  {:<16}{}\n", option.name, option.help);
  }
  return text;
}

std::string version_line() {
  return fmt::format("{} desktop {}", config::kProductName, config::kVersion);
}

int run_command(const CommandLine& line) {
  switch (line.command) {
    case Command::kVersion:
      std::printf("%s\n", version_line().c_str());
      return 0;
    case Command::kHelp:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case Command::kInstall:
    case Command::kUninstall: {
      auto places = desktop::places_of_this_user();
      if (!places) {
        std::fputs("cannot find this user's home folder or the program's path\n", stderr);
        return 1;
      }
      return line.command == Command::kInstall
                 ? desktop::install(*places, stdout, stderr)
                 : desktop::uninstall(*places, line.purge, stdout, stderr);
    }
    case Command::kCacheInfo:
    case Command::kVerifyCache:
    case Command::kCleanCache:
      return run_cache_command(line.command);
    // main_with_command_line opens the window itself and does not come here with this value; a
    // direct call that breaks the precondition ends with status 2.
    case Command::kOpenWindow:
      break;
  }
  std::fputs("internal error: no command to run\n", stderr);
  return 2;
}

int main_with_command_line(int argc, const char* const* argv, int (*open_window)()) {
  // Skips the program name. With argc 0 the span is empty; without the test, argc - 1 would become
  // a huge size.
  const std::span<const char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                               argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  auto line = parse_command_line(arguments);
  if (!line) {
    std::fprintf(stderr, "%s: %s\n%s", std::string(config::kPackageName).c_str(),
                 line.error().c_str(), usage_text().c_str());
    return 2;
  }
  if (line->command == Command::kOpenWindow) return open_window();
  const int status = run_command(*line);
  // Writes out what the command printed, so that it does not depend on how the caller ends the
  // process.
  std::fflush(stdout);
  return status;
}

}  // namespace tess
