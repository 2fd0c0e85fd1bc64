#include "app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/lib.h"
#include "app/memory_release.h"
#include "app/page_scripts.h"
#include "app/window.h"
#include "app/window_session.h"
#include "base/runtime.h"
#include "body_stream.h"
#include "base/config.h"
#include "game/protocol.h"
#include "ui_thread.h"
#include "update/update.h"
#include "view_intake.h"
#include "window_features.h"
#include "window_icon.h"

namespace tess::shell {
namespace {

struct App;

// A timer of the session: its GLib source while it runs.
struct TimerSlot {
  App* app = nullptr;
  window::Timer timer{};
  guint source = 0;
};

// What the shell keeps for the run besides the session. Touched only on the GTK main thread.
struct App {
  GtkApplication* gtk = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWindow* main_window = nullptr;  // the window labelled "main", while it exists
  WebKitWebView* view = nullptr;
  bool started = false;
  std::array<TimerSlot, 3> timers{};  // by window::Timer
  std::unique_ptr<window::Session> session;
  // Fullscreen, F11, the wake lock and the window's placement across runs.
  std::unique_ptr<WindowFeatures> features;
};

// The run's application; set in run() before the main loop starts.
App* g_app = nullptr;

// ---- private scheme -------------------------------------------------------------------------

Bytes read_body(WebKitURISchemeRequest* request) {
  expect_ui_thread("read_body");
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[64 * 1024];
  while (true) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

struct Finished {
  WebKitURISchemeRequest* request;  // one reference, released after finishing
  Response response;
};

// Runs on the GTK main thread: hands the response to the web view.
gboolean finish_request(gpointer data) {
  expect_ui_thread("finish_request");
  std::unique_ptr<Finished> done(static_cast<Finished*>(data));
  if (g_app->session->ended()) return G_SOURCE_REMOVE;  // exiting: the request is dropped
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (done->response.file) {
    // A large asset: read from its file as the web view drains it.
    length = static_cast<gint64>(done->response.file->size());
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(done->request);
    stream = blob_input_stream(std::move(done->response.file), intake_window_of(view));
  } else {
    auto* body = new Bytes(std::move(done->response.body));
    length = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer b) {
          auto* drained = static_cast<Bytes*>(b);
          MemoryRelease::process().note_released(drained->size());
          delete drained;
        },
        body);
    stream = bytes_input_stream(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(done->response.status),
                                        nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : done->response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(done->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(done->request);
  return G_SOURCE_REMOVE;
}

Task<void> serve(std::shared_ptr<Shell> shell, Request request, WebKitURISchemeRequest* handle) {
  Response response;
  try {
    response = co_await handle_request(shell, std::move(request));
  } catch (...) {
    response = text_response(500, "internal error");
  }
  // Always through the main loop: g_main_context_invoke() from this thread would run it right
  // here once the main loop has returned. An answer that comes after that is dropped.
  g_idle_add(finish_request, new Finished{handle, std::move(response)});
}

// Called on the UI thread for every request of the private scheme; returns at once.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  expect_ui_thread("on_scheme_request");
  auto* app = static_cast<App*>(data);
  Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.target = request_target(uri ? uri : "");
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      req.headers.emplace_back(name, value);
    }
  }
  req.body = read_body(request);
  req.accepts_file_body = true;
  g_object_ref(request);
  app->session->runtime().spawn(serve(app->session->shell(), std::move(req), request));
}

// ---- main window ----------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  expect_ui_thread("on_decide_policy");
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  switch (window::navigation_policy(uri ? uri : "")) {
    case window::Navigation::kAllow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window: the navigation happens in this one.
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, uri);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    case window::Navigation::kOpenExternal:
      webkit_policy_decision_ignore(decision);
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);  // failure ignored
      return TRUE;
    case window::Navigation::kDeny:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void on_storage_settled(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  expect_ui_thread("on_storage_settled");
  static_cast<App*>(data)->session->storage_settled();
}

// A string member of a message the page posted; empty when missing or not a string.
std::string member_text(JSCValue* object, const char* name) {
  std::string out;
  if (!jsc_value_object_has_property(object, name)) return out;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (member && jsc_value_is_string(member)) {
    char* text = jsc_value_to_string(member);
    out = text ? text : "";
    g_free(text);
  }
  if (member) g_object_unref(member);
  return out;
}

void on_page_error(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  expect_ui_thread("on_page_error");
  auto* app = static_cast<App*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_object(value)) return;
  app->session->page_problem(member_text(value, "kind"), member_text(value, "message"),
                             member_text(value, "where"), member_text(value, "page"));
}

// Game teams' builds: Ctrl+Shift+I opens the web view's inspector.
gboolean on_inspector_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* app = static_cast<App*>(data);
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (app->view && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
      (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i)) {
    webkit_web_inspector_show(webkit_web_view_get_inspector(app->view));
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  expect_ui_thread("on_delete_event");
  auto* app = static_cast<App*>(data);
  if (!app->session->closing()) app->features->save_placement();
  // A later close goes at once; the first is cancelled, and the session closes in steps.
  return app->session->close_requested(app->view != nullptr) ? FALSE : TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  expect_ui_thread("on_window_destroy");
  auto* app = static_cast<App*>(data);
  app->main_window = nullptr;
  app->view = nullptr;
}

void create_main_window(App* app) {
  expect_ui_thread("create_main_window");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // First, so that it sees the problems of everything after it.
  const std::string page_errors(window::kPageErrorsScript);
  WebKitUserScript* script =
      webkit_user_script_new(page_errors.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string error_handler(window::kPageErrorHandler);
  webkit_user_content_manager_register_script_message_handler(content, error_handler.c_str());
  g_signal_connect(content, ("script-message-received::" + error_handler).c_str(),
                   G_CALLBACK(on_page_error), app);
  // A game team's build keeps the context menu, for its "Inspect Element".
  const std::string guard = window::page_guard(config::kWebInspector);
  script = webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string close_helper(window::kCloseHelperScript);
  script = webkit_user_script_new(close_helper.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const auto& media = app->session->media();
  const std::string media_helper = window::media_helper(media ? media->base() : "");
  script = webkit_user_script_new(media_helper.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(window::kCloseMessageHandler);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(on_storage_settled), app);
  app->features->add_to(content);

  // The window shows nothing but the game the player started, and outside pages never load in it
  // (the navigation policy): its sound may start without a click or a key, as players expect of
  // a desktop game, a reloaded page's music included.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context,
                                            "user-content-manager", content, "website-policies",
                                            policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  if constexpr (config::kWebInspector) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), app);

  GtkWidget* win = gtk_application_window_new(app->gtk);
  gtk_window_set_title(GTK_WINDOW(win), std::string(config::kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), window::kWidth, window::kHeight);
  GdkGeometry hints{};
  hints.min_width = window::kMinWidth;
  hints.min_height = window::kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), app);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), app);
  if constexpr (config::kWebInspector) {
    g_signal_connect(win, "key-press-event", G_CALLBACK(on_inspector_key), app);
  }
  app->features->attach(GTK_WINDOW(win), view);

  app->main_window = GTK_WINDOW(win);
  app->view = view;
  webkit_web_view_load_uri(view, std::string(window::kStartUrl).c_str());
  gtk_widget_show_all(win);
}

// ---- the session's toolkit -------------------------------------------------------------------

// The answer of a dialog shown, until its button is pressed.
struct DialogRequest {
  std::function<void(bool)> answer;
};

// The session's toolkit (window_session.h) in GTK and WebKitGTK calls.
class GtkToolkit final : public window::Toolkit {
 public:
  explicit GtkToolkit(App* app) : app_(app) {}

  bool post_to_ui(std::function<void()> work) override {
    // Always through the main loop, never run here, whatever thread this is.
    g_idle_add(
        [](gpointer data) -> gboolean {
          expect_ui_thread("GtkToolkit::post_to_ui (work)");
          std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
          (*work)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
    return true;
  }

  void start_timer(window::Timer timer, int ms) override {
    expect_ui_thread("GtkToolkit::start_timer");
    stop_timer(timer);
    TimerSlot& slot = app_->timers[static_cast<std::size_t>(timer)];
    slot.app = app_;
    slot.timer = timer;
    slot.source = g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer data) -> gboolean {
          expect_ui_thread("GtkToolkit timer");
          auto* slot = static_cast<TimerSlot*>(data);
          slot->source = 0;
          slot->app->session->timer_fired(slot->timer);
          return G_SOURCE_REMOVE;
        },
        &slot);
  }

  void stop_timer(window::Timer timer) override {
    TimerSlot& slot = app_->timers[static_cast<std::size_t>(timer)];
    if (slot.source) g_source_remove(slot.source);
    slot.source = 0;
  }

  void run_script(std::string_view script, std::function<void(bool)> answered) override {
    expect_ui_thread("GtkToolkit::run_script");
    if (!app_->view) {
      answered(false);
      return;
    }
    const std::string text(script);
    webkit_web_view_evaluate_javascript(
        app_->view, text.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          expect_ui_thread("GtkToolkit::run_script (answer)");
          std::unique_ptr<std::function<void(bool)>> answered(
              static_cast<std::function<void(bool)>*>(data));
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          const bool yes = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          (*answered)(yes);
        },
        new std::function<void(bool)>(std::move(answered)));
  }

  void hide() override {
    expect_ui_thread("GtkToolkit::hide");
    if (app_->main_window) gtk_widget_hide(GTK_WIDGET(app_->main_window));
  }

  void blank() override {
    expect_ui_thread("GtkToolkit::blank");
    if (app_->view) webkit_web_view_load_uri(app_->view, "about:blank");
  }

  void destroy() override {
    expect_ui_thread("close_main_window (destroy)");
    if (app_->main_window) gtk_widget_destroy(GTK_WIDGET(app_->main_window));
  }

  void show_dialog(const UpdateDialog& update, std::function<void(bool)> answer) override {
    expect_ui_thread("GtkToolkit::show_dialog");
    GtkWidget* dialog =
        gtk_message_dialog_new(app_->main_window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", update.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), update.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), update.cancel.c_str(), GTK_RESPONSE_NO,
                           update.confirm.c_str(), GTK_RESPONSE_YES, nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          expect_ui_thread("GtkToolkit::show_dialog (answer)");
          auto answer = std::move(static_cast<DialogRequest*>(data)->answer);
          gtk_widget_destroy(GTK_WIDGET(d));
          // Closing the dialog without a button counts as the other button.
          if (answer) answer(response == GTK_RESPONSE_YES);
        }),
        new DialogRequest{std::move(answer)},
        [](gpointer data, GClosure*) { delete static_cast<DialogRequest*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  // A program started from the desktop's menu has no terminal: the reason it cannot start is also
  // shown in a message dialog, which the player closes with its one button.
  void show_failure(const std::string& message) override {
    expect_ui_thread("show_startup_failure");
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  void quit(int) override {
    // The session keeps the exit status; the loop's own is 0.
    g_application_quit(G_APPLICATION(app_->gtk));
  }

 private:
  App* app_;
};

// ---- application ----------------------------------------------------------------------------

// The web view's context: the page's data in the program's data directory (webview_data.h), and
// the private scheme, registered before any window exists.
void create_web_context(App* app, const WebViewDirectories& dirs) {
  expect_ui_thread("create_web_context");
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", dirs.data.c_str(),
                                      "base-cache-directory", dirs.cache.c_str(), nullptr);
  app->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(app->context, "tess", on_scheme_request, app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tess");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tess");
  WindowFeatures::set_page_languages(app->context);
}

void on_activate(GApplication*, gpointer data) {
  expect_ui_thread("on_activate");
  auto* app = static_cast<App*>(data);
  if (app->started) {
    // A second launch handed over to this instance: bring the window to the front.
    if (app->main_window) {
      gtk_window_deiconify(app->main_window);
      gtk_window_present(app->main_window);
    }
    return;
  }
  app->started = true;

  if (!app->session->start(StartupOptions::for_installation())) return;
  app->features = std::make_unique<WindowFeatures>(app->gtk, *app->session->data_dir());
  // After startup, which has moved the page's data into the data directory.
  create_web_context(app, webview_directories(*app->session->data_dir()));
  create_main_window(app);
  app->session->start_updates();
}

}  // namespace

int run() {
  mark_ui_thread();
  if constexpr (config::kCrossOriginIsolated) {
    // The web view does not isolate a page of a custom scheme, whatever its headers say
    // (crossOriginIsolated stays false), so it would not give the page SharedArrayBuffer. The
    // script engine's own switch does, in the web processes this one starts; they run nothing but
    // the game's pages. Set while this process has one thread.
    g_setenv("JSC_useSharedArrayBuffer", "1", TRUE);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while building the Tessary desktop app: cannot open display\n");
    return 1;
  }
  App app;
  g_app = &app;
  GtkToolkit toolkit(&app);
  // The loopback media origin: WebKitGTK's player does not take media from the private scheme.
  app.session = std::make_unique<window::Session>(
      toolkit, window::SessionSettings{build_updater_settings, window::Restart::kReplaceProcess,
                                       /*media_origin=*/true});
  const std::string app_id(config::kAppId);
  app.gtk = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!app.gtk) {
    std::fprintf(stderr,
                 "error while building the Tessary desktop app: invalid application id %s\n",
                 app_id.c_str());
    return 1;
  }
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  const int status = app.session->finish(g_application_run(G_APPLICATION(app.gtk), 0, nullptr));
  g_object_unref(app.gtk);
  // The tests' program stays a moment longer, so that a late call off the UI thread shows.
  app.session->exit_process(
      status, kStopOffUiThread ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0));
}

}  // namespace tess::shell
