// The Win32 + WebView2 window shell over the headless core. With resource_adapter and com, the only
// code that includes Windows or WebView2 headers outside the platform layer.
#pragma once

namespace tess::shell {

// Runs the program: hands a second launch over to the running instance, runs the startup
// sequence, opens the main window with its web view on the private origin and runs the message
// loop until the program exits. Returns the process exit status (1 when the program cannot
// start, its reason shown in a dialog; a missing WebView2 Runtime is one of those reasons).
int run();

}  // namespace tess::shell
