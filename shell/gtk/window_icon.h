// The window icon, compiled into the program.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tess::shell {

// The application icon decoded from the copy embedded in the executable; nullptr if it cannot be
// decoded (the window is then shown without it).
GdkPixbuf* load_window_icon();

}  // namespace tess::shell
