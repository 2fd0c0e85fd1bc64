// The program's entry: a command of the command line, or the window through the run operation.
// Built for the GUI subsystem (-mwindows): no console; standard streams go nowhere unless the
// caller redirects them.
#include "app.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  return tess::main_with_command_line(argc, argv, &tess::shell::run);
}
