#include "app.h"

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/lib.h"
#include "app/memory_release.h"
#include "app/page_errors.h"
#include "app/page_scripts.h"
#include "app/window.h"
#include "app/window_session.h"
#include "base/logger.h"
#include "base/runtime.h"
#include "blob_stream.h"
#include "base/config.h"
#include "game/protocol.h"
#include "media/media_origin.h"
#include "store/data_lock.h"
#include "ui_thread.h"
#include "update/update.h"
#include "window_features.h"
#include "window_icon.h"

namespace tess::shell {
namespace {

// Everything the shell keeps for the run. Touched only on the GTK main thread, except `shell`
// and `runtime`, which are set before the first request and never change afterwards.
struct App {
  GtkApplication* gtk = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<Shell> shell;
  GtkWindow* main_window = nullptr;  // the window labelled "main", while it exists
  WebKitWebView* view = nullptr;
  window::CloseStages close;
  guint storage_wait = 0;  // the timer of the bounded wait for the page's storage at close
  bool started = false;
  int exit_status = 0;
  PendingUpdate pending;
  std::unique_ptr<UpdateUi> update_ui;
  // The installed executable, as its path was at startup: an update replaces the installation
  // directory under the same name, so this path then names the new version's executable.
  std::filesystem::path executable;
  bool restart = false;               // the event loop was ended to start the new version
  std::optional<DataLock> data_lock;  // held for the whole run: no cache command runs beside it
  std::stop_source stop_updates;      // asked to stop when the main loop has returned
  // The game's media files over http; none if it could not start.
  std::shared_ptr<MediaOrigin> media;
  // The page's problems (page-errors.log), and the pending write of counted repeats.
  std::unique_ptr<PageErrorLog> page_errors;
  guint page_errors_write = 0;
  // Fullscreen, F11, the wake lock and the window's placement across runs.
  std::unique_ptr<WindowFeatures> features;
};

// Set once the main loop has returned. Work handed to the main loop after that is dropped.
std::atomic<bool> g_main_loop_ended{false};

// ---- private scheme -------------------------------------------------------------------------

// The path and query of a tess://localhost/... URI, as the web view sent it ("/" when empty).
std::string target_of(const char* uri) {
  std::string_view u = uri ? uri : "";
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto rest = u.substr(scheme_end + 3);
  auto slash = rest.find_first_of("/?");
  std::string target = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  return target;
}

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
  if (g_main_loop_ended) return G_SOURCE_REMOVE;  // exiting: the request is dropped
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (done->response.file) {
    // A large asset: read from its file as the web view drains it.
    length = static_cast<gint64>(done->response.file->size());
    stream = blob_input_stream(std::move(done->response.file));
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
    stream = g_memory_input_stream_new_from_bytes(bytes);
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
  req.target = target_of(webkit_uri_scheme_request_get_uri(request));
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
  app->runtime->spawn(serve(app->shell, std::move(req), request));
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

void on_close_listeners_ran(GObject* view, GAsyncResult* result, gpointer data);

// Carries out a step of the main window's close (window_session.h).
void take(App* app, window::CloseStep step) {
  expect_ui_thread("take (close step)");
  switch (step) {
    case window::CloseStep::kNone:
    case window::CloseStep::kLetClose:
      break;
    case window::CloseStep::kAskPage: {
      // The page saves what it saves on close, waited for at most a bounded time.
      app->storage_wait = g_timeout_add(
          window::kCloseStorageWaitMs,
          [](gpointer data) -> gboolean {
            auto* app = static_cast<App*>(data);
            app->storage_wait = 0;
            take(app, app->close.storage_wait_over());
            return G_SOURCE_REMOVE;
          },
          app);
      const std::string call(window::kCloseCall);
      webkit_web_view_evaluate_javascript(app->view, call.c_str(), -1, nullptr, nullptr, nullptr,
                                          on_close_listeners_ran, app);
      break;
    }
    case window::CloseStep::kHide:
      // Hidden, so that the page sees itself hidden, while its storage settles.
      if (app->main_window) gtk_widget_hide(GTK_WIDGET(app->main_window));
      break;
    case window::CloseStep::kUnload:
      // The page is blanked so that it unloads; the window goes a moment later.
      if (app->storage_wait) g_source_remove(app->storage_wait);
      app->storage_wait = 0;
      if (app->view) webkit_web_view_load_uri(app->view, "about:blank");
      g_timeout_add(
          window::kCloseDelayMs,
          [](gpointer data) -> gboolean {
            expect_ui_thread("close_main_window (destroy)");
            auto* app = static_cast<App*>(data);
            if (app->main_window) gtk_widget_destroy(GTK_WIDGET(app->main_window));
            return G_SOURCE_REMOVE;
          },
          app);
      break;
  }
}

// The page's close listeners have run (page_scripts.h).
void on_close_listeners_ran(GObject* view, GAsyncResult* result, gpointer data) {
  expect_ui_thread("on_close_listeners_ran");
  auto* app = static_cast<App*>(data);
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const bool helped = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  take(app, app->close.page_answered(helped));
}

void on_storage_settled(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  expect_ui_thread("on_storage_settled");
  auto* app = static_cast<App*>(data);
  take(app, app->close.storage_settled());
}

// Writes the page's problems now; counted repeats wait for a timer (write_page_errors_soon).
void write_page_errors(App* app) {
  if (app->page_errors_write) g_source_remove(app->page_errors_write);
  app->page_errors_write = 0;
  if (app->page_errors && app->page_errors->dirty()) (void)app->page_errors->write();
}

// A repeat changes only a count: written within a second, once however many arrive.
void write_page_errors_soon(App* app) {
  if (app->page_errors_write) return;
  app->page_errors_write = g_timeout_add(
      1000,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<App*>(data);
        app->page_errors_write = 0;
        write_page_errors(app);
        return G_SOURCE_REMOVE;
      },
      app);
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
  if (!app->page_errors) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_object(value)) return;
  const auto added =
      app->page_errors->add(member_text(value, "kind"), member_text(value, "message"),
                            member_text(value, "where"), member_text(value, "page"));
  if (added == PageErrorLog::Added::kNewLine) {
    write_page_errors(app);
  } else {
    write_page_errors_soon(app);
  }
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
  if (!app->close.closing()) app->features->save_placement();
  const window::CloseStep step = app->close.close_requested(app->view != nullptr);
  if (step == window::CloseStep::kLetClose) return FALSE;  // a later close: it goes at once
  take(app, step);
  return TRUE;  // the first close is cancelled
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
  const std::string media_helper = window::media_helper(app->media ? app->media->base() : "");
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

// ---- update dialog --------------------------------------------------------------------------

class GtkUpdateUi : public UpdateUi {
 public:
  explicit GtkUpdateUi(App* app) : app_(app) {}

  void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) override {
    auto* request = new DialogRequest{app_,           dialog.title,  dialog.message,
                                      dialog.confirm, dialog.cancel, std::move(answer)};
    g_idle_add(show, request);  // shown by the main loop, never on the caller's thread
  }

  void restart() override {
    // Called by the dialog's answer, after the new version is in place: the event loop ends, and
    // run() starts the new program in this process.
    g_idle_add(
        [](gpointer data) -> gboolean {
          expect_ui_thread("GtkUpdateUi::restart");
          auto* app = static_cast<App*>(data);
          app->restart = true;
          g_application_quit(G_APPLICATION(app->gtk));
          return G_SOURCE_REMOVE;
        },
        app_);
  }

 private:
  struct DialogRequest {
    App* app;
    std::string title, message, confirm, other;
    std::function<void(bool)> answer;
  };

  static gboolean show(gpointer data) {
    expect_ui_thread("GtkUpdateUi::show");
    auto* request = static_cast<DialogRequest*>(data);
    if (g_main_loop_ended) {
      delete request;
      return G_SOURCE_REMOVE;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(request->app->main_window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", request->message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request->title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), request->other.c_str(), GTK_RESPONSE_NO,
                           request->confirm.c_str(), GTK_RESPONSE_YES, nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          expect_ui_thread("GtkUpdateUi::show (answer)");
          auto* request = static_cast<DialogRequest*>(data);
          auto answer = std::move(request->answer);
          gtk_widget_destroy(GTK_WIDGET(d));
          // Closing the dialog without a button counts as the other button.
          if (answer) answer(response == GTK_RESPONSE_YES);
        }),
        request, [](gpointer data, GClosure*) { delete static_cast<DialogRequest*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    return G_SOURCE_REMOVE;
  }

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

// A program started from the desktop's menu has no terminal: the reason it cannot start is also
// shown in a message dialog, which the player closes with its one button.
void show_startup_failure(const std::string& message) {
  expect_ui_thread("show_startup_failure");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Ends a start that failed: the message on standard error and in a dialog, then the event loop
// ends with status 1.
void fail_startup(App* app, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  show_startup_failure(message);
  app->exit_status = 1;
  g_application_quit(G_APPLICATION(app->gtk));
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

  auto options = StartupOptions::for_installation();
  auto started = start_program(*app->runtime, options);
  if (!started) {
    fail_startup(app, started.error());
    return;
  }
  app->shell = started->shell;
  app->data_lock = std::move(started->data_lock);
  if (auto media = MediaOrigin::start(app->runtime->executor(), app->shell)) {
    app->media = *media;
    app->shell->media_origin = app->media->origin();
  } else {
    logger::warn(logger::kLib,
                 "media origin: cannot listen on 127.0.0.1 ({}); media is loaded through the page "
                 "instead",
                 media.error().message());
  }
  app->page_errors = std::make_unique<PageErrorLog>(*options.data_dir);
  (void)app->page_errors->start();  // without the file, problems are only counted in memory
  app->features = std::make_unique<WindowFeatures>(app->gtk, *options.data_dir);
  // After startup, which has moved the page's data into the data directory.
  create_web_context(app, webview_directories(*options.data_dir));
  create_main_window(app);

  app->update_ui = std::make_unique<GtkUpdateUi>(app);
  auto updater_settings = build_updater_settings(*options.resource_dir);
  updater_settings.options.stop = app->stop_updates.get_token();
  app->runtime->spawn(run_update_task(std::move(updater_settings), *app->update_ui, app->pending,
                                      app->runtime->blocking()));
}

// Replaces this process with the program at `executable`, without arguments. Returns only when it
// cannot, with the reason.
std::string exec_program(const std::filesystem::path& executable) {
  if (executable.empty()) return "the program's path is not known";
  // Nothing of this process but its standard streams goes over to the new one: the web view's
  // connections, the session bus and the log file are closed by the exec.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  return fmt::format("cannot start {}: {}", path, std::strerror(errno));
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
  std::error_code ec;
  app.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  app.runtime = std::make_unique<Runtime>();
  const std::string app_id(config::kAppId);
  app.gtk = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!app.gtk) {
    std::fprintf(stderr,
                 "error while building the Tessary desktop app: invalid application id %s\n",
                 app_id.c_str());
    return 1;
  }
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  int status = g_application_run(G_APPLICATION(app.gtk), 0, nullptr);
  // From here on nothing is shown or answered any more: background tasks are stopped (a download
  // of an update ends within a second) before a postponed update is installed.
  g_main_loop_ended = true;
  write_page_errors(&app);  // the counts that a timer had not written yet
  app.stop_updates.request_stop();
  app.runtime->stop();
  // The final exit: a postponed update is installed now.
  install_pending_on_exit(app.pending);
  g_object_unref(app.gtk);
  if (app.restart) {
    // The new version is installed; it takes this process's place. If it cannot, the program
    // ends here rather than going on with an installation that is no longer there.
    const std::string failure = exec_program(app.executable);
    logger::warn(logger::kLib, "update: restart failed ({})", failure);
    std::fflush(nullptr);
    _exit(1);
  }
  // Background tasks still running are abandoned; every write was complete when it returned.
  std::fflush(nullptr);
  // The tests' program stays a moment longer, so that a late call off the UI thread shows.
  if (kStopOffUiThread) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  _exit(app.exit_status != 0 ? app.exit_status : status);
}

}  // namespace tess::shell
