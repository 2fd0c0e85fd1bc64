// What the WebView2 main window does as a desktop game's window (app/window_scripts.h): no
// browser in the game (WebView2's browser keys, zoom, pinch zoom, swipe navigation and autofill
// off), fullscreen from the page's Fullscreen API (ContainsFullScreenElementChanged) and from F11
// as a borderless window over the whole monitor, the display kept on while the page holds a wake
// lock that WebView2 itself refused and the window is not minimised, and the window's placement
// kept across runs (app/window_placement.h).
//
// Used on the UI thread only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "WebView2.h"
#include "app/window_placement.h"

namespace tess::shell {

// The settings of a game's web view on `settings` (and the later versions of its interface that
// the installed WebView2 has): browser accelerator keys, the zoom control, pinch zoom, swipe
// navigation, general autofill and password saving off, the status bar off, web messages on;
// the inspector (devtools) only when `inspector`. Settings the installed WebView2 does not know
// are skipped.
void apply_game_settings(ICoreWebView2Settings* settings, bool inspector);

// Whether a key pressed with these modifiers opens the inspector in the inspector's build: F12
// and Ctrl+Shift+I (the browser keys that would do it are off).
bool is_inspector_key(UINT key, bool control, bool shift, bool alt);

// A window made borderless over its whole monitor and given back its frame and placement.
class BorderlessFullscreen {
 public:
  // Makes `window` cover its monitor's whole area (taskbar included) without a frame, keeping
  // its style and placement; nothing when it already does.
  void enter(HWND window);
  // Gives `window` back the style and placement it had before enter(); nothing unless entered.
  void leave(HWND window);
  bool active() const { return active_; }
  // The placement before enter(), while active.
  const WINDOWPLACEMENT& saved_placement() const { return placement_; }

 private:
  bool active_ = false;
  LONG_PTR style_ = 0;
  WINDOWPLACEMENT placement_{};
};

// The placement of `window` as kept on disk: its normal place in screen coordinates (Windows
// keeps it in those of the work area), maximised or not, and `fullscreen` as given.
window::Placement placement_of(const WINDOWPLACEMENT& placement, bool fullscreen);
// The WINDOWPLACEMENT that puts a window at `placement`'s normal place, maximised or normal.
WINDOWPLACEMENT window_placement_for(const window::Placement& placement);
// The work areas of the monitors there are now.
std::vector<window::Rect> monitor_work_areas();

class WindowFeatures {
 public:
  explicit WindowFeatures(std::filesystem::path data_dir);
  ~WindowFeatures();
  WindowFeatures(const WindowFeatures&) = delete;
  WindowFeatures& operator=(const WindowFeatures&) = delete;

  // Before the window is first shown: shows it at its saved placement when one fits the monitors
  // there are now (maximised, fullscreen as it was) and returns true; false when there is none to
  // use, and the caller shows the window as at a first start.
  bool restore_placement(HWND window);
  // Writes the window's placement now (the player closes the window).
  void save_placement(HWND window);

  // The page's element fullscreen began or ended (ContainsFullScreenElementChanged). A window
  // that F11 made fullscreen stays so when the element's ends.
  void page_fullscreen(HWND window, bool contains_fullscreen_element);
  // A message of the page's window helper (kWindowMessageHandler).
  void on_message(HWND window, std::string_view message);
  // A new page is being loaded: it holds no wake lock.
  void page_changed();
  // WM_SIZE's kind: minimised or not; the display is kept on only while not minimised.
  void window_sized(WPARAM kind);
  // The window is gone: the display is no longer kept on.
  void window_destroyed();

  bool fullscreen() const { return fullscreen_.active(); }
  // Whether the display is being kept on now.
  bool keeps_display_on() const { return display_on_; }

 private:
  void set_fullscreen(HWND window, bool on);
  void apply_wake_lock();

  std::filesystem::path data_dir_;
  BorderlessFullscreen fullscreen_;
  bool by_key_ = false;  // F11 made the window fullscreen, not an element of the page
  bool page_wants_awake_ = false, minimized_ = false, window_gone_ = false;
  bool display_on_ = false;
};

}  // namespace tess::shell
