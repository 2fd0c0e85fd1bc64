// The program's command line. Without arguments the program opens its window on the game; each
// command below does its work without a window, a display or the network, prints what it did and
// exits. Usable from any thread; holds no state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tess {

enum class Command {
  kOpenWindow,  // no command: the game window
  kVersion,     // --version
  kHelp,        // --help
  kInstall,     // --install: menu entry and icons for this user
  kUninstall,   // --uninstall [--purge]
  kCacheInfo,   // --cache-info
  kVerifyCache, // --verify-cache
  kCleanCache,  // --clean-cache
};

struct CommandLine {
  Command command = Command::kOpenWindow;
  bool purge = false;  // --purge, with --uninstall: also the player's data
};

// Reads the arguments after the program name. An unknown option, a stray argument or a second
// command is an error whose text names it (one line, no usage).
Expected<CommandLine, std::string> parse_command_line(std::span<const char* const> arguments);

// The usage text printed by --help and, after an error, on standard error.
std::string usage_text();

// "Tessary desktop 0.1.4": the product and the version of this build.
std::string version_line();

// Runs a command other than kOpenWindow: prints on standard output (errors on standard error) and
// returns the process exit status.
// REQUIRES: line.command != Command::kOpenWindow.
int run_command(const CommandLine& line);

// The whole entry for a program that opens its window with `open_window`: parses `argv`, prints
// the usage and returns 2 on a bad command line, runs a command, or calls `open_window`.
int main_with_command_line(int argc, const char* const* argv, int (*open_window)());

}  // namespace tess
