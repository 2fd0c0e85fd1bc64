// What the GTK main window does as a desktop game's window (app/window_scripts.h): fullscreen
// from the page's Fullscreen API and from F11, the screen kept awake while the page holds a wake
// lock and the window is visible, the window's placement kept across runs
// (app/window_placement.h), and the page's preferred languages from the locale
// (app/page_language.h).
//
// The program answers the page's wake locks itself (window_features.cpp says why): the screen is
// kept awake through GTK's application inhibit for idle (the GNOME session, or the desktop portal
// inside a sandbox), and where GTK has no inhibitor, through the session's
// org.freedesktop.ScreenSaver interface (KDE, Xfce and others).
//
// Used on the GTK main thread only. The object outlives the window it is attached to.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

namespace tess::shell {

class WindowFeatures {
 public:
  // `data_dir`: where the window's placement is kept.
  WindowFeatures(GtkApplication* app, std::filesystem::path data_dir);
  ~WindowFeatures();
  WindowFeatures(const WindowFeatures&) = delete;
  WindowFeatures& operator=(const WindowFeatures&) = delete;

  // The page's preferred languages, from the player's locale.
  static void set_page_languages(WebKitWebContext* context);

  // Adds the window helper script and its message handler to `content`, before the view exists.
  void add_to(WebKitUserContentManager* content);

  // Before the window is shown: gives it its saved placement when one fits the monitors there
  // are now (else it opens as at a first start), and follows its state from then on.
  void attach(GtkWindow* window, WebKitWebView* view);

  // Writes the window's placement now (the player closes the window).
  void save_placement();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tess::shell
