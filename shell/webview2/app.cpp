#include "app.h"

// <windows.h> first: the other two need its types.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "WebView2.h"
#include "app/lib.h"
#include "app/page_scripts.h"
#include "app/window.h"
#include "app/window_session.h"
#include "base/logger.h"
#include "base/runtime.h"
#include "base/text.h"
#include "com.h"
#include "base/config.h"
#include "game/protocol.h"
#include "resource_adapter.h"
#include "update/update.h"
#include "window_features.h"

namespace tess::shell {
namespace {

// Work handed to the UI thread (PostToUi): lParam is a std::function<void()>* to run and delete.
constexpr UINT kRunOnUi = WM_APP + 1;
// From a second launch: bring this instance's window to the front. Answered with 1.
constexpr UINT kBringToFront = WM_APP + 2;

// The session's timers (window::Timer) are timers of the dispatcher window, numbered from 1.
constexpr UINT_PTR kFirstTimer = 1;
constexpr UINT_PTR kTimerCount = 3;

constexpr int kIconResource = 1;  // app.rc

// Where the WebView2 Runtime comes from, for the dialog shown without it.
constexpr std::string_view kRuntimeUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The functions of WebView2Loader.dll, which lies beside the executable.
struct Loader {
  HMODULE module = nullptr;
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_environment = nullptr;
  decltype(&GetAvailableCoreWebView2BrowserVersionString) browser_version = nullptr;
};

// What the shell keeps for the run besides the session. Touched only on the UI thread (the
// thread of run()).
struct App {
  HINSTANCE instance = nullptr;
  HANDLE instance_mutex = nullptr;  // held for the whole run: the mark of the running instance
  HWND dispatcher = nullptr;        // message-only: work for the UI thread, second launches
  HWND main_window = nullptr;       // the window labelled "main", while it exists
  HWND front_dialog = nullptr;      // a dialog shown while there is no main window
  Loader loader;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  std::unique_ptr<window::Session> session;
  // Fullscreen, F11, the wake lock, the web view's settings and the placement across runs.
  std::unique_ptr<WindowFeatures> features;
};

App* g_app = nullptr;

// True once the message loop has returned: work handed to the UI thread after that is dropped.
bool loop_ended() {
  return !g_app || !g_app->session || g_app->session->ended();
}

std::wstring widen(std::string_view text) {
  return to_utf16(text);
}

std::wstring app_id() {
  return widen(config::kAppId);
}

// ---- the UI thread ---------------------------------------------------------------------------

bool post_to_ui(std::function<void()> work) {
  if (loop_ended() || !g_app->dispatcher) return false;
  auto* posted = new std::function<void()>(std::move(work));
  if (!::PostMessageW(g_app->dispatcher, kRunOnUi, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return false;
  }
  return true;
}

// ---- dialogs ---------------------------------------------------------------------------------

struct DialogState {
  App* app;
  bool front;  // the dialog stands for the program while there is no main window
};

HRESULT CALLBACK dialog_callback(HWND window, UINT notification, WPARAM, LPARAM lparam,
                                 LONG_PTR data) {
  auto* state = reinterpret_cast<DialogState*>(data);
  switch (notification) {
    case TDN_CREATED:
      if (state->front) state->app->front_dialog = window;
      break;
    case TDN_DESTROYED:
      if (state->front && state->app->front_dialog == window) state->app->front_dialog = nullptr;
      break;
    case TDN_HYPERLINK_CLICKED:
      ::ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr,
                      SW_SHOWNORMAL);
      break;
    default:
      break;
  }
  return S_OK;
}

// Shows a message with one Close button and waits until it is closed. `text` may hold links
// (<a href="...">...</a>), opened in the browser.
void show_message(App* app, const std::string& text, bool error) {
  const std::wstring title = widen(config::kProductName);
  const std::wstring content = widen(text);
  DialogState state{app, app->main_window == nullptr};
  TASKDIALOGCONFIG dialog{};
  dialog.cbSize = sizeof dialog;
  dialog.hwndParent = app->main_window;
  dialog.hInstance = app->instance;
  dialog.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;
  dialog.dwCommonButtons = TDCBF_CLOSE_BUTTON;
  dialog.pszWindowTitle = title.c_str();
  dialog.pszMainIcon = error ? TD_ERROR_ICON : TD_INFORMATION_ICON;
  dialog.pszContent = content.c_str();
  dialog.pfCallback = dialog_callback;
  dialog.lpCallbackData = reinterpret_cast<LONG_PTR>(&state);
  if (FAILED(::TaskDialogIndirect(&dialog, nullptr, nullptr, nullptr))) {
    ::MessageBoxW(app->main_window, content.c_str(), title.c_str(),
                  MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
  }
}

// Ends a start that failed: the message on standard error (nowhere, for a windowed program, unless
// it was redirected) and in a dialog, then the message loop ends with status 1.
void fail_startup(App* app, const std::string& message) {
  app->session->fail(message);
}

// The web view cannot run on this machine: one line in the log, one dialog, exit status 1.
void fail_without_runtime(App* app, HRESULT error) {
  logger::log(logger::Level::Error, logger::kLib,
              fmt::format("the Microsoft Edge WebView2 Runtime is not installed (error 0x{:08x}); "
                          "it comes from {}",
                          static_cast<unsigned long>(error), kRuntimeUrl));
  show_message(app,
               fmt::format("{0} needs the Microsoft Edge WebView2 Runtime, which is not installed "
                           "on this computer.\n\nGet it from <a href=\"{1}\">{1}</a>, then start "
                           "{0} again.",
                           config::kProductName, kRuntimeUrl),
               true);
  app->session->stop(1);
}

// ---- the session's toolkit -------------------------------------------------------------------

// The session's toolkit (window_session.h) in Win32 and WebView2 calls.
class Win32Toolkit final : public window::Toolkit {
 public:
  explicit Win32Toolkit(App* app) : app_(app) {}

  bool post_to_ui(std::function<void()> work) override {
    return shell::post_to_ui(std::move(work));
  }

  void start_timer(window::Timer timer, int ms) override {
    ::SetTimer(app_->dispatcher, kFirstTimer + static_cast<UINT_PTR>(timer), static_cast<UINT>(ms),
               nullptr);
  }

  void stop_timer(window::Timer timer) override {
    ::KillTimer(app_->dispatcher, kFirstTimer + static_cast<UINT_PTR>(timer));
  }

  void run_script(std::string_view script, std::function<void(bool)> answered) override {
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(answered));
    auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [answer](HRESULT error, LPCWSTR result) {
          (*answer)(SUCCEEDED(error) && result && std::wstring_view(result) == L"true");
          return S_OK;
        });
    if (!app_->view || FAILED(app_->view->ExecuteScript(widen(script).c_str(), done.get()))) {
      (*answer)(false);
    }
  }

  void hide() override {
    if (!app_->main_window) return;
    if (app_->controller) app_->controller->put_IsVisible(FALSE);
    ::ShowWindow(app_->main_window, SW_HIDE);
  }

  void blank() override {
    if (app_->view) app_->view->Navigate(widen("about:blank").c_str());  // failure ignored
  }

  void destroy() override {
    if (app_->main_window) ::DestroyWindow(app_->main_window);
  }

  void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) override {
    const std::wstring title = widen(dialog.title), message = widen(dialog.message),
                       confirm = widen(dialog.confirm), other = widen(dialog.cancel);
    constexpr int kConfirm = 100, kOther = 101;
    const TASKDIALOG_BUTTON buttons[] = {{kConfirm, confirm.c_str()}, {kOther, other.c_str()}};
    DialogState state{app_, app_->main_window == nullptr};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = app_->main_window;
    config.hInstance = app_->instance;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_INFORMATION_ICON;
    config.pszContent = message.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = kConfirm;
    config.pfCallback = dialog_callback;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&state);
    int pressed = 0;
    if (FAILED(::TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) pressed = 0;
    // Closing the dialog without a button counts as the other button.
    answer(pressed == kConfirm);
  }

  void show_failure(const std::string& message) override { show_message(app_, message, true); }

  void quit(int status) override { ::PostQuitMessage(status); }

  void window_message(std::string_view message) override {
    if (app_->features) app_->features->on_message(app_->main_window, std::string(message));
  }

 private:
  App* app_;
};

// ---- main window: the web view ---------------------------------------------------------------

void open_outside(const std::wstring& url) {
  ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);  // ignored
}

void fit_view(App* app) {
  if (!app->controller || !app->main_window) return;
  RECT bounds{};
  ::GetClientRect(app->main_window, &bounds);
  app->controller->put_Bounds(bounds);
}

HRESULT on_view_ready(App* app, HRESULT error, ICoreWebView2Controller* controller) {
  if (FAILED(error) || !controller) {
    fail_startup(app, fmt::format("Failed to setup app: the web view cannot start (error 0x{:08x})",
                                  static_cast<unsigned long>(error)));
    return S_OK;
  }
  if (!app->main_window) return S_OK;  // closed meanwhile
  app->controller = ComPtr<ICoreWebView2Controller>(controller);
  controller->get_CoreWebView2(app->view.put());
  ICoreWebView2* view = app->view.get();

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    // A game team's build offers the web view's inspector (F12, Ctrl+Shift+I).
    apply_game_settings(settings.get(), config::kWebInspector);
  }

  view->AddWebResourceRequestedFilter(std::wstring(kPrivateOriginFilter).c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token{};
  view->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [app](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* event) {
            return serve_web_resource(
                app->environment.get(), event, app->session->runtime(),
                [shell = app->session->shell()](Request request) {
                  return handle_request(shell, std::move(request));
                },
                post_to_ui);
          })
          .get(),
      &token);

  view->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* event) {
            CoString uri;
            if (FAILED(event->get_Uri(uri.put()))) return S_OK;
            const std::wstring url(uri.view());
            switch (window::navigation_policy(to_utf8(url))) {
              case window::Navigation::kAllow:
                break;
              case window::Navigation::kOpenExternal:
                event->put_Cancel(TRUE);
                open_outside(url);
                break;
              case window::Navigation::kDeny:
                event->put_Cancel(TRUE);
                break;
            }
            return S_OK;
          })
          .get(),
      &token);

  view->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [app](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* event) {
            // No second window: what may stay in the program opens in this one.
            event->put_Handled(TRUE);
            CoString uri;
            if (FAILED(event->get_Uri(uri.put()))) return S_OK;
            const std::wstring url(uri.view());
            switch (window::navigation_policy(to_utf8(url))) {
              case window::Navigation::kAllow:
                if (app->view) app->view->Navigate(url.c_str());
                break;
              case window::Navigation::kOpenExternal:
                open_outside(url);
                break;
              case window::Navigation::kDeny:
                break;
            }
            return S_OK;
          })
          .get(),
      &token);

  view->add_ContainsFullScreenElementChanged(
      make_handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
          IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler,
          [app](ICoreWebView2* sender, IUnknown*) {
            BOOL contains = FALSE;
            if (SUCCEEDED(sender->get_ContainsFullScreenElement(&contains))) {
              app->features->page_fullscreen(app->main_window, contains != FALSE);
            }
            return S_OK;
          })
          .get(),
      &token);
  view->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler>(
                               IID_ICoreWebView2ContentLoadingEventHandler,
                               [app](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                 app->features->page_changed();
                                 return S_OK;
                               })
                               .get(),
                           &token);
  if constexpr (config::kWebInspector) {
    controller->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [app](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* event) {
              COREWEBVIEW2_KEY_EVENT_KIND kind{};
              UINT key = 0;
              if (FAILED(event->get_KeyEventKind(&kind)) || FAILED(event->get_VirtualKey(&key)) ||
                  kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN) {
                return S_OK;
              }
              if (is_inspector_key(key, ::GetKeyState(VK_CONTROL) < 0,
                                   ::GetKeyState(VK_SHIFT) < 0, ::GetKeyState(VK_MENU) < 0) &&
                  app->view) {
                event->put_Handled(TRUE);
                app->view->OpenDevToolsWindow();
              }
              return S_OK;
            })
            .get(),
        &token);
  }

  view->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [app](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* event) {
            CoString source, json;
            if (FAILED(event->get_Source(source.put())) ||
                FAILED(event->get_WebMessageAsJson(json.put()))) {
              return S_OK;
            }
            app->session->bridge_message(to_utf8(source.view()), to_utf8(json.view()));
            return S_OK;
          })
          .get(),
      &token);

  // A game team's build keeps the context menu, for its "Inspect". The script is in place only
  // once WebView2 has answered: the first page is loaded after that.
  const HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
      widen(window::webview2_document_script(config::kWebInspector)).c_str(),
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
          [app](HRESULT error, LPCWSTR) {
            if (FAILED(error)) {
              // The game never runs without its guard.
              fail_startup(app, fmt::format("Failed to setup app: the page guard cannot be "
                                            "installed (error 0x{:08x})",
                                            static_cast<unsigned long>(error)));
            } else if (app->view) {
              app->view->Navigate(widen(window::kWebView2StartUrl).c_str());
            }
            return S_OK;
          })
          .get());
  if (FAILED(added)) {
    fail_startup(app, fmt::format("Failed to setup app: the page guard cannot be installed "
                                  "(error 0x{:08x})",
                                  static_cast<unsigned long>(added)));
    return S_OK;
  }
  fit_view(app);
  controller->put_IsVisible(TRUE);
  app->session->start_updates();
  return S_OK;
}

// The environment's options: the player's game sounds start without a click, as they do in the
// Linux window; the browser version the SDK was built against.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(IID_ICoreWebView2EnvironmentOptions) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy(version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    version_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  static HRESULT copy(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
  }

  std::wstring arguments_ = L"--autoplay-policy=no-user-gesture-required";
  std::wstring language_;
  std::wstring version_ = TESS_WEBVIEW2_TARGET_VERSION;
};

HRESULT on_environment(App* app, HRESULT error, ICoreWebView2Environment* environment) {
  if (FAILED(error) || !environment) {
    if (error == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      fail_without_runtime(app, error);
    } else {
      fail_startup(app, fmt::format("Failed to setup app: the web view cannot start (error "
                                    "0x{:08x})",
                                    static_cast<unsigned long>(error)));
    }
    return S_OK;
  }
  if (!app->main_window) return S_OK;
  app->environment = ComPtr<ICoreWebView2Environment>(environment);
  const HRESULT hr = environment->CreateCoreWebView2Controller(
      app->main_window, make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                            [app](HRESULT error, ICoreWebView2Controller* controller) {
                              return on_view_ready(app, error, controller);
                            })
                            .get());
  if (FAILED(hr)) on_view_ready(app, hr, nullptr);
  return S_OK;
}

// ---- windows ---------------------------------------------------------------------------------

// The outer size of a window whose client area is `width` x `height` logical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
            MulDiv(height, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void bring_to_front(App* app) {
  HWND window = app->main_window ? app->main_window : app->front_dialog;
  if (!window) return;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);  // failures ignored
  ::SetForegroundWindow(window);
}

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  App* app = g_app;
  switch (message) {
    case WM_CLOSE:
      if (!app->session->closing() && app->features) app->features->save_placement(window);
      // A later close goes at once; the first is cancelled, and the session closes in steps.
      if (app->session->close_requested(app->view.get() != nullptr)) break;
      return 0;
    case WM_SIZE:
      if (app->features) app->features->window_sized(wparam);
      // Minimised, the game is hidden to its page (visibilitychange), as a browser's tab is.
      if (app->controller && !app->session->closing()) {
        app->controller->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
      }
      fit_view(app);
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (app->controller) app->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_GETMINMAXINFO: {
      const SIZE min = outer_size(window::kMinWidth, window::kMinHeight, ::GetDpiForWindow(window));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = POINT{min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      if (app->features) app->features->window_destroyed();
      if (app->controller) app->controller->Close();
      app->controller.reset();
      app->view.reset();
      app->main_window = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK dispatcher_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  App* app = g_app;
  switch (message) {
    case kRunOnUi: {
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
      if (!loop_ended()) (*work)();
      return 0;
    }
    case kBringToFront:
      bring_to_front(app);
      return 1;
    case WM_TIMER:
      ::KillTimer(window, wparam);  // each runs once
      if (wparam >= kFirstTimer && wparam < kFirstTimer + kTimerCount) {
        app->session->timer_fired(static_cast<window::Timer>(wparam - kFirstTimer));
      }
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::wstring dispatcher_class() {
  return app_id() + L".instance";
}
std::wstring main_class() {
  return app_id() + L".main";
}

bool register_classes(App* app) {
  WNDCLASSEXW dispatcher{};
  dispatcher.cbSize = sizeof dispatcher;
  dispatcher.lpfnWndProc = dispatcher_proc;
  dispatcher.hInstance = app->instance;
  const std::wstring dispatcher_name = dispatcher_class();
  dispatcher.lpszClassName = dispatcher_name.c_str();
  if (!::RegisterClassExW(&dispatcher)) return false;

  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.lpfnWndProc = main_window_proc;
  main.hInstance = app->instance;
  main.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  main.hIcon = static_cast<HICON>(::LoadImageW(app->instance, MAKEINTRESOURCEW(kIconResource),
                                               IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                               ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  main.hIconSm = static_cast<HICON>(::LoadImageW(app->instance, MAKEINTRESOURCEW(kIconResource),
                                                 IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                 ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  const std::wstring main_name = main_class();
  main.lpszClassName = main_name.c_str();
  return ::RegisterClassExW(&main) != 0;
}

// Window creation (startup step 14): the window, then its web view, which WebView2 creates
// asynchronously. Without the WebView2 Runtime there is no window: the program says so and ends.
void create_main_window(App* app) {
  LPWSTR version = nullptr;
  HRESULT found = app->loader.browser_version(nullptr, &version);
  const bool has_runtime = SUCCEEDED(found) && version && *version;
  ::CoTaskMemFree(version);
  if (!has_runtime) {
    fail_without_runtime(app, FAILED(found) ? found : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    return;
  }

  const UINT dpi = ::GetDpiForSystem();
  const SIZE size = outer_size(window::kWidth, window::kHeight, dpi);
  const std::wstring title = widen(config::kProductName);
  app->main_window =
      ::CreateWindowExW(0, main_class().c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, app->instance, nullptr);
  if (!app->main_window) {
    fail_startup(app, fmt::format("Failed to setup app: cannot create the window (error {})",
                                  ::GetLastError()));
    return;
  }
  if (!app->features->restore_placement(app->main_window)) {
    ::ShowWindow(app->main_window, SW_SHOWNORMAL);
  }
  ::UpdateWindow(app->main_window);

  // The page's data (localStorage, IndexedDB, the web view's caches) in the data directory.
  const std::wstring user_data = webview_directories(*app->session->data_dir()).data.wstring();
  auto options = ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
  const HRESULT hr = app->loader.create_environment(
      nullptr, user_data.c_str(), options.get(),
      make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [app](HRESULT error, ICoreWebView2Environment* environment) {
            return on_environment(app, error, environment);
          })
          .get());
  if (FAILED(hr)) on_environment(app, hr, nullptr);
}

// WebView2Loader.dll from the executable's folder (never from anywhere else on the search path).
Expected<void, std::string> load_loader(Loader& loader) {
  auto dir = executable_directory();
  if (!dir) return unexpected(std::string("cannot determine the directory of the executable"));
  const std::filesystem::path dll = *dir / "WebView2Loader.dll";
  loader.module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader.module) {
    return unexpected(fmt::format("cannot load {} (error {})", utf8_of(dll), ::GetLastError()));
  }
  // GetProcAddress gives every function as FARPROC; through void* to the function's own type.
  loader.create_environment =
      reinterpret_cast<decltype(loader.create_environment)>(reinterpret_cast<void*>(
          ::GetProcAddress(loader.module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.browser_version =
      reinterpret_cast<decltype(loader.browser_version)>(reinterpret_cast<void*>(
          ::GetProcAddress(loader.module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!loader.create_environment || !loader.browser_version) {
    return unexpected(fmt::format("{} lacks the functions of the WebView2 loader", utf8_of(dll)));
  }
  return {};
}

// The startup sequence (lib.h) and the window, once the message loop runs.
void start(App* app) {
  if (!app->session->start(StartupOptions::for_installation())) return;
  app->features = std::make_unique<WindowFeatures>(*app->session->data_dir());
  if (auto loaded = load_loader(app->loader); !loaded) {
    fail_startup(app, "Failed to setup app: " + loaded.error());
    return;
  }
  create_main_window(app);
}

// A second launch: tells the running instance to come to the front and ends: 0 when the running
// instance answered, 1 when it could not be reached. The running instance may still be starting
// (its dispatcher not yet there, or its UI thread in the seed import): it is waited for a while.
int hand_over() {
  const std::wstring name = dispatcher_class();
  HWND running = nullptr;
  for (int i = 0; i < 50 && !running; ++i) {
    running = ::FindWindowExW(HWND_MESSAGE, nullptr, name.c_str(), nullptr);
    if (!running) ::Sleep(100);
  }
  if (running) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(running, &pid);
    ::AllowSetForegroundWindow(pid);  // this launch may give the foreground away, to it
    DWORD_PTR answer = 0;
    if (::SendMessageTimeoutW(running, kBringToFront, 0, 0, SMTO_NORMAL, 20000, &answer) &&
        answer == 1) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

int run() {
  App app;
  g_app = &app;
  Win32Toolkit toolkit(&app);
  app.instance = ::GetModuleHandleW(nullptr);

  // First of all: a program already running gets this launch, before anything here touches the
  // data directory (its log file included).
  const std::wstring mutex_name = L"Local\\" + app_id() + L".instance";
  app.instance_mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (app.instance_mutex && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(app.instance_mutex);
    return hand_over();
  }

  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fprintf(stderr, "error while building the Tessary desktop app: COM cannot start\n");
    return 1;
  }
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  if (!register_classes(&app)) {
    std::fprintf(stderr,
                 "error while building the Tessary desktop app: window classes (error %lu)\n",
                 ::GetLastError());
    return 1;
  }
  app.dispatcher = ::CreateWindowExW(0, dispatcher_class().c_str(), L"", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, app.instance, nullptr);
  if (!app.dispatcher) {
    std::fprintf(stderr, "error while building the Tessary desktop app: dispatcher (error %lu)\n",
                 ::GetLastError());
    return 1;
  }
  // WebView2's player takes media files from the private origin itself, byte ranges included
  // (resource_adapter.h): the loopback media origin that WebKitGTK needs is not started here. The
  // update's installer starts the new version once this process has ended.
  app.session = std::make_unique<window::Session>(
      toolkit, window::SessionSettings{build_updater_settings, window::Restart::kByInstaller,
                                       /*media_origin=*/false});

  // Startup runs once the message loop does, as the first work it is given.
  post_to_ui([&app] { start(&app); });
  MSG message;
  int status = 0;
  while (true) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      status = static_cast<int>(message.wParam);
      break;
    }
    if (got < 0) break;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  app.session->exit_process(app.session->finish(status));
}

}  // namespace tess::shell
