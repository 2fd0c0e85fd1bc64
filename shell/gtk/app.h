// The GTK + WebKitGTK window shell over the headless core. The only code that includes GTK or
// WebKit headers.
#pragma once

namespace tess::shell {

// Builds the application, runs the startup sequence when it is ready, opens the main window and
// runs the event loop until the application exits. Returns the process exit status; fatal
// conditions print their message on standard error and return non-zero.
int run();

}  // namespace tess::shell
