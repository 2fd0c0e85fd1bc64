#include "window_features.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/page_language.h"
#include "app/window_placement.h"
#include "app/window_scripts.h"
#include "base/config.h"
#include "ui_thread.h"

namespace tess::shell {

// The window's state as the desktop last reported it, and what keeps the screen awake.
struct WindowFeatures::State {
  GtkApplication* app = nullptr;
  std::filesystem::path data_dir;
  GtkWindow* window = nullptr;  // while it exists
  window::Rect normal;          // the last place while neither maximised nor fullscreen
  bool have_normal = false;
  bool maximized = false, fullscreen = false, iconified = false, mapped = false;
  bool fullscreen_by_key = false;  // F11 made the window fullscreen, not an element of the page
  bool page_wants_awake = false;   // the page holds a wake lock of the helper's
  bool awake = false;              // the screen is being kept awake
  guint gtk_cookie = 0;            // GTK's inhibit, when it had an inhibitor
  // The session's screen-saver interface, when GTK's had none.
  bool bus_asking = false, bus_held = false;
  guint32 bus_cookie = 0;

  void apply_wake_lock();
  void bus_inhibit();
  void bus_uninhibit();
};

namespace {

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInhibitReason = "The game keeps the screen on";

using State = WindowFeatures::State;

void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  expect_ui_thread("on_window_message");
  auto* s = static_cast<State*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  if (message == window::kToggleFullscreen && s->window) {
    if (s->fullscreen) {
      s->fullscreen_by_key = false;
      gtk_window_unfullscreen(s->window);
    } else {
      s->fullscreen_by_key = true;
      gtk_window_fullscreen(s->window);
    }
  } else if (message == window::kWakeLockOn || message == window::kWakeLockOff) {
    s->page_wants_awake = message == window::kWakeLockOn;
    s->apply_wake_lock();
  }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  expect_ui_thread("on_window_state");
  auto* s = static_cast<State*>(data);
  const auto state = event->new_window_state;
  s->maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  s->fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  s->iconified = state & GDK_WINDOW_STATE_ICONIFIED;
  if (!s->fullscreen) s->fullscreen_by_key = false;
  s->apply_wake_lock();
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  expect_ui_thread("on_configure");
  auto* s = static_cast<State*>(data);
  if (!s->maximized && !s->fullscreen) {
    window::Rect r;
    gtk_window_get_position(GTK_WINDOW(widget), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(widget), &r.width, &r.height);
    s->normal = r;
    s->have_normal = true;
  }
  return FALSE;
}

void on_map_changed(GtkWidget* widget, gpointer data) {
  expect_ui_thread("on_map_changed");
  auto* s = static_cast<State*>(data);
  s->mapped = gtk_widget_get_mapped(widget);
  s->apply_wake_lock();
}

void on_destroy(GtkWidget*, gpointer data) {
  expect_ui_thread("WindowFeatures on_destroy");
  auto* s = static_cast<State*>(data);
  s->window = nullptr;
  s->mapped = false;
  s->apply_wake_lock();
}

// The page's element fullscreen ends: a window that F11 made fullscreen stays so.
gboolean on_leave_fullscreen(WebKitWebView*, gpointer data) {
  expect_ui_thread("on_leave_fullscreen");
  auto* s = static_cast<State*>(data);
  return s->fullscreen_by_key ? TRUE : FALSE;
}

// A new page (or the blank page at close) holds no wake lock.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  expect_ui_thread("WindowFeatures on_load_changed");
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* s = static_cast<State*>(data);
  s->page_wants_awake = false;
  s->apply_wake_lock();
}

}  // namespace

void State::apply_wake_lock() {
  const bool want = page_wants_awake && window && mapped && !iconified;
  if (want == awake) return;
  awake = want;
  if (want) {
    gtk_cookie = gtk_application_inhibit(app, window, GTK_APPLICATION_INHIBIT_IDLE, kInhibitReason);
    if (gtk_cookie == 0) bus_inhibit();
  } else {
    if (gtk_cookie != 0) gtk_application_uninhibit(app, gtk_cookie);
    gtk_cookie = 0;
    bus_uninhibit();
  }
}

void State::bus_inhibit() {
  if (bus_asking || bus_held) return;  // a reply still to come decides
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (!bus) return;
  bus_asking = true;
  const std::string name(config::kProductName);
  g_dbus_connection_call(
      bus, kScreenSaverName, kScreenSaverPath, kScreenSaverName, "Inhibit",
      g_variant_new("(ss)", name.c_str(), kInhibitReason), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        expect_ui_thread("bus_inhibit (reply)");
        auto* s = static_cast<State*>(data);
        s->bus_asking = false;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (!reply) return;  // no screen saver on this desktop: nothing to keep awake
        g_variant_get(reply, "(u)", &s->bus_cookie);
        g_variant_unref(reply);
        s->bus_held = true;
        if (!s->awake) s->bus_uninhibit();  // released while the answer was on its way
      },
      this);
}

void State::bus_uninhibit() {
  if (!bus_held) return;
  bus_held = false;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (!bus) return;
  g_dbus_connection_call(bus, kScreenSaverName, kScreenSaverPath, kScreenSaverName, "UnInhibit",
                         g_variant_new("(u)", bus_cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
}

WindowFeatures::WindowFeatures(GtkApplication* app, std::filesystem::path data_dir)
    : state_(std::make_unique<State>()) {
  state_->app = app;
  state_->data_dir = std::move(data_dir);
}

WindowFeatures::~WindowFeatures() = default;

void WindowFeatures::set_page_languages(WebKitWebContext* context) {
  expect_ui_thread("set_page_languages");
  const std::vector<std::string> tags = window::preferred_languages();
  std::vector<const char*> list;
  for (const auto& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

void WindowFeatures::add_to(WebKitUserContentManager* content) {
  expect_ui_thread("WindowFeatures::add_to");
  // The web view grants a lock asked from the player's click or key even where nothing on the
  // desktop keeps the screen awake for it (the GNOME session: only org.freedesktop.ScreenSaver is
  // asked), and refuses one asked without a gesture, as games ask at their start: the program
  // answers every request itself.
  const std::string helper = window::window_helper(false);
  WebKitUserScript* script =
      webkit_user_script_new(helper.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(window::kWindowMessageHandler);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(on_window_message), state_.get());
}

void WindowFeatures::attach(GtkWindow* window, WebKitWebView* view) {
  expect_ui_thread("WindowFeatures::attach");
  State* s = state_.get();
  s->window = window;
  std::vector<window::Rect> monitors;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    monitors.push_back({area.x, area.y, area.width, area.height});
  }
  if (auto place = window::placement_to_restore(window::load_placement(s->data_dir), monitors)) {
    gtk_window_set_default_size(window, place->normal.width, place->normal.height);
    gtk_window_move(window, place->normal.x, place->normal.y);
    s->normal = place->normal;
    s->have_normal = true;
    if (place->maximized) gtk_window_maximize(window);
    if (place->fullscreen) {
      s->fullscreen_by_key = true;  // no element of the page is fullscreen after a start
      gtk_window_fullscreen(window);
    }
  }
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), s);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), s);
  g_signal_connect(window, "map", G_CALLBACK(on_map_changed), s);
  g_signal_connect(window, "unmap", G_CALLBACK(on_map_changed), s);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), s);
  g_signal_connect(view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), s);
}

void WindowFeatures::save_placement() {
  expect_ui_thread("WindowFeatures::save_placement");
  State* s = state_.get();
  if (!s->window) return;
  window::Placement placement;
  if (s->have_normal) {
    placement.normal = s->normal;
  } else {
    gtk_window_get_position(s->window, &placement.normal.x, &placement.normal.y);
    gtk_window_get_size(s->window, &placement.normal.width, &placement.normal.height);
  }
  placement.maximized = s->maximized;
  placement.fullscreen = s->fullscreen;
  (void)window::save_placement(s->data_dir, placement);  // without it, the next start is a first
}

}  // namespace tess::shell
