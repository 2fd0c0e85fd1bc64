// The program's entry: a command of the command line, or the window through the run operation.
// Built for the GUI subsystem (-mwindows): no console of its own.
#include <windows.h>

#include <cstdio>

#include "app.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  // A command typed in a console prints there: with nowhere else for its output to go (not
  // redirected), the program borrows the console it was started from.
  if (argc > 1 && !::GetStdHandle(STD_OUTPUT_HANDLE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
  }
  return tess::main_with_command_line(argc, argv, &tess::shell::run);
}
