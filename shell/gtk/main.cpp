// The program's entry: a command of the command line, or the window through the run operation.
#include "app.h"
#include "app/command_line.h"
#include "ui_thread.h"

// Set for the end-to-end tests' program: a GTK or WebKit call off the UI thread stops it.
const bool tess::shell::kStopOffUiThread = TESS_STOP_OFF_UI_THREAD;

int main(int argc, char** argv) {
  return tess::main_with_command_line(argc, argv, &tess::shell::run);
}
