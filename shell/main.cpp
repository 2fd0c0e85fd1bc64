// The program's entry: a command of the command line, or the window through the run operation.
#include "app.h"
#include "command_line.h"

int main(int argc, char** argv) {
  return tess::main_with_command_line(argc, argv, &tess::shell::run);
}
