// The WebView2 window's own parts (shell/webview2/window_features.h) with real windows of this
// process and, for WebView2's settings, an object of the test's own for the SDK's interfaces:
// the borderless fullscreen over the whole monitor and the placement it gives back, F11 beside
// the page's Fullscreen API, the display kept on while the page holds a wake lock, the placement
// kept across runs, and the settings that take the browser out of the game.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "WebView2.h"
#include "app/window_placement.h"
#include "app/window_scripts.h"
#include "com.h"
#include "window_features.h"

// RECT is Windows' own, in the global namespace: its comparison and printing for the checks.
static bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
[[maybe_unused]] static std::ostream& operator<<(std::ostream& out, const RECT& r) {
  return out << r.left << "," << r.top << " - " << r.right << "," << r.bottom;
}

namespace tess::shell {
namespace {

// ---- WebView2's settings, as the test's object -------------------------------------------------

// Every setting of ICoreWebView2Settings up to Settings6, kept by name; `versions` of the
// interface are answered (a WebView2 older than the SDK knows fewer).
class FakeSettings final : public ComObject<ICoreWebView2Settings6> {
 public:
  explicit FakeSettings(int versions)
      : ComObject(IID_ICoreWebView2Settings6), versions_(versions) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    const IID* known[] = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2,
                          &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                          &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6};
    for (int i = 0; i < versions_; ++i) {
      if (IsEqualIID(riid, *known[i])) {
        *out = static_cast<ICoreWebView2Settings6*>(this);
        AddRef();
        return S_OK;
      }
    }
    return ComObject::QueryInterface(riid, out);
  }

  std::map<std::string, BOOL> values;

#define TESS_SETTING(Name)                                     \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
    auto it = values.find(#Name);                              \
    *value = it == values.end() ? TRUE : it->second;           \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
    values[#Name] = value;                                     \
    return S_OK;                                               \
  }
  TESS_SETTING(IsScriptEnabled)
  TESS_SETTING(IsWebMessageEnabled)
  TESS_SETTING(AreDefaultScriptDialogsEnabled)
  TESS_SETTING(IsStatusBarEnabled)
  TESS_SETTING(AreDevToolsEnabled)
  TESS_SETTING(AreDefaultContextMenusEnabled)
  TESS_SETTING(AreHostObjectsAllowed)
  TESS_SETTING(IsZoomControlEnabled)
  TESS_SETTING(IsBuiltInErrorPageEnabled)
  TESS_SETTING(AreBrowserAcceleratorKeysEnabled)
  TESS_SETTING(IsPasswordAutosaveEnabled)
  TESS_SETTING(IsGeneralAutofillEnabled)
  TESS_SETTING(IsPinchZoomEnabled)
  TESS_SETTING(IsSwipeNavigationEnabled)
#undef TESS_SETTING
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override {
    return E_NOTIMPL;
  }

 private:
  int versions_;
};

TEST(WebView2GameSettings, NoBrowserInTheGame) {
  for (bool inspector : {false, true}) {
    SCOPED_TRACE(inspector ? "inspector build" : "players' build");
    auto settings = ComPtr<FakeSettings>::adopt(new FakeSettings(6));
    apply_game_settings(settings.get(), inspector);
    const std::map<std::string, BOOL> expected = {
        {"AreDevToolsEnabled", inspector},
        {"IsStatusBarEnabled", FALSE},
        {"IsWebMessageEnabled", TRUE},
        {"IsZoomControlEnabled", FALSE},
        {"AreBrowserAcceleratorKeysEnabled", FALSE},
        {"IsGeneralAutofillEnabled", FALSE},
        {"IsPasswordAutosaveEnabled", FALSE},
        {"IsPinchZoomEnabled", FALSE},
        {"IsSwipeNavigationEnabled", FALSE},
    };
    EXPECT_EQ(settings->values, expected);
  }
  // A WebView2 that knows only the first two versions: those settings, and no failure.
  auto old = ComPtr<FakeSettings>::adopt(new FakeSettings(2));
  apply_game_settings(old.get(), false);
  EXPECT_EQ(old->values.count("AreBrowserAcceleratorKeysEnabled"), 0u);
  EXPECT_EQ(old->values.at("IsZoomControlEnabled"), FALSE);
}

TEST(WebView2GameSettings, InspectorKeys) {
  EXPECT_TRUE(is_inspector_key(VK_F12, false, false, false));
  EXPECT_TRUE(is_inspector_key('I', true, true, false));
  EXPECT_FALSE(is_inspector_key('I', true, false, false));
  EXPECT_FALSE(is_inspector_key('I', true, true, true));
  EXPECT_FALSE(is_inspector_key(VK_F12, true, false, false));
  EXPECT_FALSE(is_inspector_key(VK_F5, false, false, false));
}

// ---- real windows ------------------------------------------------------------------------------

class WebView2Window : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = ::DefWindowProcW;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = L"tess.window-test";
    ::RegisterClassExW(&c);  // already registered by an earlier test: fine
    data_dir_ = std::filesystem::temp_directory_path() /
                ("tess-window-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override {
    for (HWND w : windows_) ::DestroyWindow(w);
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  HWND open(int x, int y, int width, int height, bool show = true) {
    HWND w = ::CreateWindowExW(0, L"tess.window-test", L"Tessary", WS_OVERLAPPEDWINDOW, x, y, width,
                               height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (w && show) ::ShowWindow(w, SW_SHOWNORMAL);
    windows_.push_back(w);
    return w;
  }
  static RECT rect_of(HWND w) {
    RECT r{};
    ::GetWindowRect(w, &r);
    return r;
  }
  static RECT monitor_of(HWND w) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcMonitor;
  }
  static bool framed(HWND w) {
    const LONG_PTR style = ::GetWindowLongPtrW(w, GWL_STYLE);
    return (style & WS_CAPTION) == WS_CAPTION && (style & WS_THICKFRAME);
  }

  std::filesystem::path data_dir_;
  std::vector<HWND> windows_;
};

TEST_F(WebView2Window, BorderlessOverTheWholeMonitorAndBack) {
  HWND w = open(100, 80, 900, 640);
  ASSERT_TRUE(w);
  const RECT before = rect_of(w);
  BorderlessFullscreen fullscreen;
  fullscreen.enter(w);
  EXPECT_TRUE(fullscreen.active());
  EXPECT_FALSE(framed(w));
  EXPECT_EQ(rect_of(w), monitor_of(w));
  fullscreen.enter(w);  // again: nothing changes, and leaving still gives the first place back
  fullscreen.leave(w);
  EXPECT_FALSE(fullscreen.active());
  EXPECT_TRUE(framed(w));
  EXPECT_EQ(rect_of(w), before);

  // Maximised before: maximised again after.
  ::ShowWindow(w, SW_MAXIMIZE);
  ASSERT_TRUE(::IsZoomed(w));
  fullscreen.enter(w);
  EXPECT_EQ(rect_of(w), monitor_of(w));
  fullscreen.leave(w);
  EXPECT_TRUE(::IsZoomed(w));
  EXPECT_TRUE(framed(w));
}

TEST_F(WebView2Window, F11BesideThePagesFullscreen) {
  HWND w = open(120, 90, 900, 640);
  const RECT before = rect_of(w);
  WindowFeatures features(data_dir_);
  const std::string toggle(window::kToggleFullscreen);

  // The page's element: fullscreen while it lasts.
  features.page_fullscreen(w, true);
  EXPECT_TRUE(features.fullscreen());
  EXPECT_EQ(rect_of(w), monitor_of(w));
  features.page_fullscreen(w, false);
  EXPECT_FALSE(features.fullscreen());
  EXPECT_EQ(rect_of(w), before);

  // F11, and the page's element inside it: leaving the element keeps the window fullscreen.
  features.on_message(w, toggle);
  EXPECT_TRUE(features.fullscreen());
  features.page_fullscreen(w, true);
  features.page_fullscreen(w, false);
  EXPECT_TRUE(features.fullscreen());
  features.on_message(w, toggle);
  EXPECT_FALSE(features.fullscreen());
  EXPECT_EQ(rect_of(w), before);
}

TEST_F(WebView2Window, DisplayKeptOnWhileThePageHoldsALockAndTheWindowIsNotMinimised) {
  WindowFeatures features(data_dir_);
  HWND w = open(0, 0, 900, 640);
  auto state = [] {
    // Asks for the state it already has, to read it: the call answers the one before.
    const EXECUTION_STATE now = ::SetThreadExecutionState(ES_CONTINUOUS);
    ::SetThreadExecutionState(now);
    return now;
  };
  const EXECUTION_STATE kOn = ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED;
  EXPECT_FALSE(features.keeps_display_on());
  features.on_message(w, window::kWakeLockOn);
  EXPECT_TRUE(features.keeps_display_on());
  EXPECT_EQ(state(), kOn);
  features.window_sized(SIZE_MINIMIZED);
  EXPECT_EQ(state(), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
  features.window_sized(SIZE_RESTORED);
  EXPECT_EQ(state(), kOn);
  features.on_message(w, window::kWakeLockOff);
  EXPECT_EQ(state(), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
  features.on_message(w, window::kWakeLockOn);
  features.page_changed();  // another page: it holds none
  EXPECT_FALSE(features.keeps_display_on());
  features.on_message(w, window::kWakeLockOn);
  features.window_destroyed();
  EXPECT_EQ(state(), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
}

TEST_F(WebView2Window, PlacementKeptAcrossRuns) {
  HWND first = open(150, 110, 1000, 700);
  const RECT place = rect_of(first);
  {
    WindowFeatures features(data_dir_);
    EXPECT_FALSE(features.restore_placement(open(0, 0, 900, 640, false))) << "nothing saved";
    features.on_message(first, window::kToggleFullscreen);  // closed while fullscreen
    features.save_placement(first);
  }
  auto saved = window::load_placement(data_dir_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->normal, (window::Rect{place.left, place.top, place.right - place.left,
                                         place.bottom - place.top}));
  EXPECT_TRUE(saved->fullscreen);
  EXPECT_FALSE(saved->maximized);

  // The next start: fullscreen, and F11 gives back the saved place.
  WindowFeatures next(data_dir_);
  HWND second = open(0, 0, 900, 640, false);
  ASSERT_TRUE(next.restore_placement(second));
  EXPECT_TRUE(::IsWindowVisible(second));
  EXPECT_TRUE(next.fullscreen());
  next.on_message(second, window::kToggleFullscreen);
  EXPECT_EQ(rect_of(second), place);

  // Maximised: restored maximised, its normal place behind it.
  ::ShowWindow(second, SW_MAXIMIZE);
  next.save_placement(second);
  HWND third = open(0, 0, 900, 640, false);
  ASSERT_TRUE(WindowFeatures(data_dir_).restore_placement(third));
  EXPECT_TRUE(::IsZoomed(third));
  ::ShowWindow(third, SW_RESTORE);
  EXPECT_EQ(rect_of(third), place);

  // Off every monitor, or damaged: as at a first start.
  saved->normal.x = 40000;
  saved->fullscreen = false;
  ASSERT_FALSE(window::save_placement(data_dir_, *saved));
  EXPECT_FALSE(WindowFeatures(data_dir_).restore_placement(open(0, 0, 900, 640, false)));
  ASSERT_FALSE(window::save_placement(data_dir_, *saved));
  {
    std::FILE* f = _wfopen((data_dir_ / window::kPlacementFileName).c_str(), L"wb");
    ASSERT_TRUE(f);
    std::fputs("{\"x\":1,", f);
    std::fclose(f);
  }
  EXPECT_FALSE(WindowFeatures(data_dir_).restore_placement(open(0, 0, 900, 640, false)));
}

}  // namespace
}  // namespace tess::shell
