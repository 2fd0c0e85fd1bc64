/*
 * Feeds the embedded PNG to a gdk-pixbuf loader in one write and gives the caller a reference to
 * release.
 */
#include "window_icon.h"

#include "embedded_icon.h"  // generated: kEmbeddedIcon, the bytes of icons/128x128@2x.png

namespace tess::shell {

GdkPixbuf* load_window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, kEmbeddedIcon, sizeof kEmbeddedIcon, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, which would otherwise go with it below.
    if (icon) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace tess::shell
