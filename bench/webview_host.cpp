// A minimal WebKitGTK window for the window benchmark's reference loads: the same web view as
// the program's, with nothing of the program around it.
//
//   webview_host URL            loads URL (the benchmark page on nginx)
//   webview_host --memory DIR   answers tess://localhost/<path> from DIR's files, read into memory
//                               before the window opens, finished at once in the handler
//
// When the page sets its title to "done {...}", prints "done {...}" on standard output; it then
// stays open, so that its memory can be read once the page has been quiet, until it is stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, GBytes*> files;  // "/path" -> contents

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
  GInputStream* stream = g_memory_input_stream_new_from_bytes(found->second);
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
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) {
    load_files(argv[2]);
    webkit_web_context_register_uri_scheme(context, "tess", on_memory_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tess");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tess");
    uri = "tess://localhost/";
  } else if (argc == 2) {
    uri = argv[1];
  } else {
    std::fprintf(stderr, "usage: webview_host URL | webview_host --memory DIR\n");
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
