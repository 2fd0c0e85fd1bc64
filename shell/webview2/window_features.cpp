/*
 * Makes a WebView2 window behave like a game's: browser habits switched off, borderless
 * fullscreen, a placement kept across runs and a display that stays on when the page asks.
 * WindowFeatures receives the window's and the page's events and reduces them to a few flags, from
 * which fullscreen and the wake lock follow. BorderlessFullscreen holds the style and placement
 * from before fullscreen, which both leaving it and saving the placement depend on. Two conversion
 * functions translate between Windows' work area coordinates and the screen coordinates kept on
 * disk.
 */
#include "window_features.h"

#include <string>
#include <vector>

#include "app/window_scripts.h"
#include "com.h"

namespace tess::shell {

// Each later interface is queried separately and skipped when absent. Results of the setters are
// ignored, so one refused setting does not stop the rest.
void apply_game_settings(ICoreWebView2Settings* settings, bool inspector) {
  if (!settings) return;
  ComPtr<ICoreWebView2Settings> base(settings);
  base->put_AreDevToolsEnabled(inspector ? TRUE : FALSE);
  base->put_IsStatusBarEnabled(FALSE);
  base->put_IsWebMessageEnabled(TRUE);
  base->put_IsZoomControlEnabled(FALSE);  // Ctrl+plus, Ctrl+minus, Ctrl+wheel
  // F5, Ctrl+R, Ctrl+W, Ctrl+P, Ctrl+F, Alt+Left and the rest of the browser's own keys; the
  // inspector's keys with them (is_inspector_key() brings those back for a game team's build).
  if (auto s3 = base.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  if (auto s4 = base.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
    s4->put_IsGeneralAutofillEnabled(FALSE);  // no saved names and addresses in the game's forms
    s4->put_IsPasswordAutosaveEnabled(FALSE);
  }
  if (auto s5 = base.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
    s5->put_IsPinchZoomEnabled(FALSE);
  }
  if (auto s6 = base.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
    s6->put_IsSwipeNavigationEnabled(FALSE);
  }
}

bool is_inspector_key(UINT key, bool control, bool shift, bool alt) {
  // AltGr arrives as Ctrl+Alt on Windows, so this also keeps characters typed with it from
  // counting as the shortcut.
  if (alt) return false;
  if (key == VK_F12) return !control && !shift;
  return key == 'I' && control && shift;
}

// ---- fullscreen ------------------------------------------------------------------------------

void BorderlessFullscreen::enter(HWND window) {
  // Entering twice would overwrite the saved style and placement with the borderless ones, and
  // leave() could not bring the frame back.
  if (active_ || !window) return;
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  // Both queries come before any change, so a failure leaves the window as it was and active_
  // false.
  if (!::GetWindowPlacement(window, &placement) ||
      !::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
    return;
  }
  placement_ = placement;
  style_ = ::GetWindowLongPtrW(window, GWL_STYLE);
  active_ = true;
  ::SetWindowLongPtrW(window, GWL_STYLE, style_ & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
  // Coordinates are those of the whole desktop, so a second monitor may start at 1920 or below
  // zero; width and height come from differences. SWP_FRAMECHANGED is needed for the new style to
  // take effect.
  const RECT& r = monitor.rcMonitor;
  ::SetWindowPos(window, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
}

void BorderlessFullscreen::leave(HWND window) {
  if (!active_) return;
  active_ = false;
  // Without a window only the state is reset. Otherwise the style goes back before the placement,
  // and the last SetWindowPos moves nothing: it only makes Windows recompute the frame.
  if (!window) return;
  ::SetWindowLongPtrW(window, GWL_STYLE, style_);
  ::SetWindowPlacement(window, &placement_);
  ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
}

// ---- placement -------------------------------------------------------------------------------

namespace {

// Where the primary monitor's work area lies on the screen: GetWindowPlacement's normal place is
// measured from there.
POINT work_area_origin() {
  RECT work{};
  // A failed query gives 0,0, which treats work area and screen coordinates as the same.
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return POINT{0, 0};
  return POINT{work.left, work.top};
}

}  // namespace

// With a 40 pixel taskbar along the top, the origin is 0,40 and a normal top of 100 is stored as
// 140. window_placement_for subtracts the same origin to get 100 again.
window::Placement placement_of(const WINDOWPLACEMENT& placement, bool fullscreen) {
  const POINT origin = work_area_origin();
  const RECT& r = placement.rcNormalPosition;
  window::Placement out;
  out.normal = {r.left + origin.x, r.top + origin.y, r.right - r.left, r.bottom - r.top};
  // A minimised window counts as maximised if that is what it would be restored to, and as normal
  // otherwise. Being minimised is itself not recorded.
  out.maximized =
      placement.showCmd == SW_SHOWMAXIMIZED ||
      (placement.showCmd == SW_SHOWMINIMIZED && (placement.flags & WPF_RESTORETOMAXIMIZED));
  out.fullscreen = fullscreen;
  return out;
}

WINDOWPLACEMENT window_placement_for(const window::Placement& placement) {
  const POINT origin = work_area_origin();
  WINDOWPLACEMENT out{};
  out.length = sizeof out;
  // Fullscreen has no counterpart in WINDOWPLACEMENT; restore_placement enters it as a separate
  // step.
  out.showCmd = placement.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  const window::Rect& n = placement.normal;
  out.rcNormalPosition =
      RECT{n.x - origin.x, n.y - origin.y, n.x - origin.x + n.width, n.y - origin.y + n.height};
  return out;
}

// The callback cannot capture, so the vector travels through the LPARAM. Its address stays valid
// because EnumDisplayMonitors returns only after the last callback.
std::vector<window::Rect> monitor_work_areas() {
  std::vector<window::Rect> areas;
  ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (::GetMonitorInfoW(monitor, &info)) {
          const RECT& w = info.rcWork;
          reinterpret_cast<std::vector<window::Rect>*>(data)->push_back(
              {w.left, w.top, w.right - w.left, w.bottom - w.top});
        }
        // TRUE keeps the enumeration going, also past a monitor whose details could not be read.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&areas));
  return areas;
}

// ---- the window ------------------------------------------------------------------------------

WindowFeatures::WindowFeatures(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

WindowFeatures::~WindowFeatures() {
  // Ends a display request still in force. After an earlier window_destroyed() this changes
  // nothing, since apply_wake_lock acts on differences only.
  window_destroyed();
}

bool WindowFeatures::restore_placement(HWND window) {
  const auto saved = window::load_placement(data_dir_);
  const auto place = window::placement_to_restore(saved, monitor_work_areas());
  if (!place) return false;
  const WINDOWPLACEMENT placement = window_placement_for(*place);
  if (!::SetWindowPlacement(window, &placement)) return false;
  // Fullscreen comes after SetWindowPlacement, so that enter() records the restored place as the
  // one to go back to.
  if (place->fullscreen) {
    by_key_ = true;  // no element of the page is fullscreen after a start
    fullscreen_.enter(window);
  }
  return true;
}

void WindowFeatures::save_placement(HWND window) {
  if (!window) return;
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  // During fullscreen the window's own rectangle is the whole monitor. The placement from before
  // is written instead, along with the fullscreen flag.
  if (fullscreen_.active()) {
    placement = fullscreen_.saved_placement();
  } else if (!::GetWindowPlacement(window, &placement)) {
    return;
  }
  // Without it, the next start is like a first one.
  (void)window::save_placement(data_dir_, placement_of(placement, fullscreen_.active()));
}

// Leaving clears by_key_, while entering does not touch it: the callers know who asked.
void WindowFeatures::set_fullscreen(HWND window, bool on) {
  if (on) {
    fullscreen_.enter(window);
  } else {
    by_key_ = false;
    fullscreen_.leave(window);
  }
}

void WindowFeatures::page_fullscreen(HWND window, bool contains_fullscreen_element) {
  if (contains_fullscreen_element) {
    set_fullscreen(window, true);
  } else if (!by_key_) {
    set_fullscreen(window, false);
  }
}

void WindowFeatures::on_message(HWND window, std::string_view message) {
  if (message == window::kToggleFullscreen) {
    // Toggles from the window's actual state, so F11 also ends a fullscreen that an element began.
    // Other messages than those handled here are ignored.
    const bool on = !fullscreen_.active();
    set_fullscreen(window, on);
    by_key_ = on;
  } else if (message == window::kWakeLockOn || message == window::kWakeLockOff) {
    page_wants_awake_ = message == window::kWakeLockOn;
    apply_wake_lock();
  }
}

void WindowFeatures::page_changed() {
  page_wants_awake_ = false;
  apply_wake_lock();
}

void WindowFeatures::window_sized(WPARAM kind) {
  // The page's wish is kept while minimised, so the display request returns by itself when the
  // window is restored.
  minimized_ = kind == SIZE_MINIMIZED;
  apply_wake_lock();
}

void WindowFeatures::window_destroyed() {
  // Never reset: from here on no message can turn the display request on again.
  window_gone_ = true;
  apply_wake_lock();
}

// The one place that derives the display state from the three flags; each event that changes a
// flag has to call it afterwards.
void WindowFeatures::apply_wake_lock() {
  const bool want = page_wants_awake_ && !minimized_ && !window_gone_;
  // Windows is told only of changes, so frequent WM_SIZE messages cost nothing. ES_CONTINUOUS
  // makes a request last until the next such call, and given alone it cancels the earlier one.
  if (want == display_on_) return;
  display_on_ = want;
  // The state belongs to this thread (the UI thread), which runs until the program ends.
  ::SetThreadExecutionState(want ? ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED
                                 : ES_CONTINUOUS);
}

}  // namespace tess::shell
