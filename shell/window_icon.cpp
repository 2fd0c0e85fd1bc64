#include "window_icon.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "embedded_icon.h"  // generated: kEmbeddedIcon, the bytes of icons/128x128@2x.png

namespace tess::shell {

GdkPixbuf* load_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, kEmbeddedIcon, sizeof kEmbeddedIcon, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf; without this reference, unreferencing the loader below would
    // free it.
    if (icon) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
}

void restart_process() {
  // The update swapped a new installation in under the same path; /proc/self/exe names the
  // old, now deleted file, so exec the path it had.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  if (exe.empty()) return;
  char* argv[] = {exe.data(), nullptr};
  ::execv(exe.c_str(), argv);
}

}  // namespace tess::shell
