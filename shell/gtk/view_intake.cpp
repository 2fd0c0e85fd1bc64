#include "view_intake.h"

#include <functional>

namespace tess::shell {
namespace {

constexpr char kKey[] = "tess-intake-window";
constexpr char kProbe[] = "tess-intake-probe";

// The answer to a probe. It comes after the web process's main thread has handled every message
// the view sent it before (the messages of one connection are handled in order); an error (the
// web process is gone or was replaced) also means that nothing sent before will wait any longer.
void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> answered(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  (*answered)();
}

}  // namespace

std::shared_ptr<IntakeWindow> intake_window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  if (auto* kept =
          static_cast<std::shared_ptr<IntakeWindow>*>(g_object_get_data(G_OBJECT(view), kKey))) {
    return *kept;
  }
  // The streams may outlive the view: the probe holds it weakly and, once it is gone, answers at
  // once.
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), view);
  // A message to the page that nothing in the web process handles: it is answered "unhandled" in
  // its turn, after everything sent before it, and changes nothing in the page.
  auto window = std::make_shared<IntakeWindow>([weak](std::function<void()> answered) {
    auto* live = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
    if (!live) {
      answered();
      return;
    }
    webkit_web_view_send_message_to_page(live, webkit_user_message_new(kProbe, nullptr), nullptr,
                                         on_answer, new std::function<void()>(std::move(answered)));
    g_object_unref(live);
  });
  g_object_set_data_full(
      G_OBJECT(view), kKey, new std::shared_ptr<IntakeWindow>(window),
      [](gpointer kept) { delete static_cast<std::shared_ptr<IntakeWindow>*>(kept); });
  return window;
}

}  // namespace tess::shell
