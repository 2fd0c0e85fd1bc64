// A minimal WebKitGTK window for the window benchmark's reference loads: the same web view as
// the program's, with nothing of the program around it.
//
//   webview_host URL            loads URL (the benchmark page on nginx)
//   webview_host --memory DIR   answers tess://localhost/<path> from DIR's files, read into memory
//                               before the window opens, finished at once in the handler
//   webview_host --memory DIR --piece N
//                               the same, each body giving at most N bytes a read (the web view
//                               asks for 8 KiB and sends each read on as one message)
//
// When the page sets its title to "done {...}", prints "done {...}" on standard output; it then
// stays open, so that its memory can be read once the page has been quiet, until it is stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, GBytes*> files;  // "/path" -> contents
gsize piece = 0;                        // the most a body gives a read; 0: no limit

// A body in memory that gives at most `piece` bytes a read, completing each read at once on the
// thread that asks, as GLib's memory stream does.
struct PieceStream {
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
};
struct PieceStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError**) {
  auto* self = reinterpret_cast<PieceStream*>(stream);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(self->bytes, &size));
  const gsize n = std::min({count, piece, size - self->offset});
  std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

void piece_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  g_task_return_int(task, piece_stream_read(stream, buffer, count, nullptr, nullptr));
  g_object_unref(task);
}

gssize piece_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void piece_stream_finalize(GObject* object) {
  g_bytes_unref(reinterpret_cast<PieceStream*>(object)->bytes);
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(object);
}

void piece_stream_class_init(PieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = piece_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = piece_stream_read;
  G_INPUT_STREAM_CLASS(klass)->read_async = piece_stream_read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = piece_stream_read_finish;
}

void piece_stream_init(PieceStream* self) {
  self->bytes = nullptr;
  self->offset = 0;
}

GInputStream* body_of(GBytes* bytes) {
  if (!piece) return g_memory_input_stream_new_from_bytes(bytes);
  auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  stream->bytes = g_bytes_ref(bytes);
  return G_INPUT_STREAM(stream);
}

void load_files(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    files["/" + entry.path().lexically_relative(root).generic_string()] =
        g_bytes_new(bytes.data(), bytes.size());
  }
}

const char* type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

void on_memory_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto found = files.find(path);
  if (found == files.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = body_of(found->second);
  webkit_uri_scheme_request_finish(
      request, stream, static_cast<gint64>(g_bytes_get_size(found->second)), type_of(path));
  g_object_unref(stream);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || std::strncmp(title, "done ", 5) != 0) return;
  std::printf("%s\n", title);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string uri;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if ((argc == 3 || (argc == 5 && std::strcmp(argv[3], "--piece") == 0)) &&
      std::strcmp(argv[1], "--memory") == 0) {
    if (argc == 5) piece = std::strtoul(argv[4], nullptr, 10);
    load_files(argv[2]);
    webkit_web_context_register_uri_scheme(context, "tess", on_memory_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tess");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tess");
    uri = "tess://localhost/";
  } else if (argc == 2) {
    uri = argv[1];
  } else {
    std::fprintf(stderr, "usage: webview_host URL | webview_host --memory DIR [--piece N]\n");
    return 2;
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
