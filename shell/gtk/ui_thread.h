// The rule of the window shell: GTK and WebKit are called on the UI thread only (the thread that
// runs the GTK main loop), never from a worker of the runtime, also not after the main loop has
// returned. Every shell function that calls GTK or WebKit begins with expect_ui_thread().
#pragma once

namespace tess::shell {

// Whether a call off the UI thread stops the program (the end-to-end tests' build) or is only
// reported (the program players run). Defined by each executable.
extern const bool kStopOffUiThread;

// Records the calling thread as the UI thread. Called once, before anything else of GTK.
void mark_ui_thread();

// On the UI thread: nothing. On any other thread: writes "GTK or WebKit called off the UI thread:
// <where>" to standard error, and aborts the program where kStopOffUiThread is set.
void expect_ui_thread(const char* where);

}  // namespace tess::shell
