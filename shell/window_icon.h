// The window icon, compiled into the program, and the restart after an update.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tess::shell {

// The application icon decoded from the copy embedded in the executable; nullptr if it cannot be
// decoded (the window is then shown without it).
GdkPixbuf* load_window_icon();

// Replaces this process with the installed executable (after an update). Returns only if the
// exec failed.
void restart_process();

}  // namespace tess::shell
