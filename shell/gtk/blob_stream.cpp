#include "blob_stream.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "ipc_backlog.h"

namespace tess::shell {
namespace {

struct TessBlobStream {
  GInputStream parent;
  std::shared_ptr<const BlobFile>* file;  // null once closed
  guint64 offset;
};

struct TessBlobStreamClass {
  GInputStreamClass parent_class;
};

void tess_blob_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(TessBlobStream, tess_blob_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              tess_blob_stream_pollable_init))

TessBlobStream* blob_stream(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, tess_blob_stream_get_type(), TessBlobStream);
}

gssize read_piece(TessBlobStream* self, void* buffer, gsize count, GError** error) {
  if (!self->file || !*self->file) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "Stream is already closed");
    return -1;
  }
  const std::int64_t n = (*self->file)->read_at(self->offset, static_cast<char*>(buffer), count);
  if (n < 0) {
    const int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  self->offset += static_cast<guint64>(n);
  return static_cast<gssize>(n);
}

gssize tess_blob_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                             GError** error) {
  return read_piece(blob_stream(stream), buffer, count, error);
}

gboolean tess_blob_stream_close(GInputStream* stream, GCancellable*, GError**) {
  // The file is closed as soon as the web view is done with it, not when the last reference to
  // the stream goes.
  auto* self = blob_stream(stream);
  delete self->file;
  self->file = nullptr;
  return TRUE;
}

void tess_blob_stream_finalize(GObject* object) {
  auto* self = blob_stream(object);
  delete self->file;
  self->file = nullptr;
  G_OBJECT_CLASS(tess_blob_stream_parent_class)->finalize(object);
}

gboolean tess_blob_stream_can_poll(GPollableInputStream*) {
  return TRUE;
}

// Readable while the web view's processes keep up with what this process sends them. A closed
// stream is readable, so that its reader learns at once that it is closed.
bool readable(TessBlobStream* self, gsize count) {
  return !self->file || !*self->file || !IpcBacklog::process().full(count);
}

gboolean tess_blob_stream_is_readable(GPollableInputStream* stream) {
  return readable(blob_stream(stream), 0);
}

// The sources of the streams that wait for the web view to catch up. One timer looks at the
// backlog every millisecond while any stream waits and wakes them all together, so that a waiting
// stream costs the main loop nothing of its own.
struct Waiting {
  std::mutex mu;
  std::vector<GSource*> sources;  // not owned: a source leaves the list when it is finalised
  GSource* timer = nullptr;
};

Waiting& waiting() {
  static Waiting instance;
  return instance;
}

gboolean wake_waiting(gpointer) {
  auto& w = waiting();
  std::lock_guard lk(w.mu);
  // Once no stream waits any more (their reads were cancelled), the timer ends too.
  if (!w.sources.empty() && IpcBacklog::process().full()) return G_SOURCE_CONTINUE;
  for (GSource* source : w.sources) g_source_set_ready_time(source, 0);
  w.sources.clear();
  g_source_unref(w.timer);
  w.timer = nullptr;
  return G_SOURCE_REMOVE;
}

gboolean ready_dispatch(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback ? callback(data) : G_SOURCE_REMOVE;
}

void ready_finalize(GSource* source) {
  auto& w = waiting();
  std::lock_guard lk(w.mu);
  std::erase(w.sources, source);
}

// Calls the closure set on the source as its callback, as GLib's own sources do. The pollable
// source that wraps this one sets a dummy closure on it; without this, GLib refuses that closure
// with a critical warning and leaks it, once per wait.
gboolean ready_closure_callback(gpointer data) {
  GValue result = G_VALUE_INIT;
  g_value_init(&result, G_TYPE_BOOLEAN);
  g_closure_invoke(static_cast<GClosure*>(data), &result, 0, nullptr, nullptr);
  const gboolean keep = g_value_get_boolean(&result);
  g_value_unset(&result);
  return keep;
}

GSourceFuncs ready_funcs = {
    nullptr, nullptr, ready_dispatch, ready_finalize, ready_closure_callback, nullptr};

GSource* tess_blob_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* ready = g_source_new(&ready_funcs, sizeof(GSource));
  if (readable(blob_stream(stream), 0)) {
    g_source_set_ready_time(ready, 0);
  } else {
    auto& w = waiting();
    std::lock_guard lk(w.mu);
    w.sources.push_back(ready);
    if (!w.timer) {
      // On the context of the thread that reads, as the stream's own source will be.
      w.timer = g_timeout_source_new(1);
      g_source_set_callback(w.timer, wake_waiting, nullptr, nullptr);
      GMainContext* context = g_main_context_ref_thread_default();
      g_source_attach(w.timer, context);
      g_main_context_unref(context);
    }
  }
  GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
  g_source_unref(ready);
  return source;
}

gssize tess_blob_stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                         GError** error) {
  auto* self = blob_stream(stream);
  if (!readable(self, count)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK,
                        "The web view is behind on what it was sent");
    return -1;
  }
  return read_piece(self, buffer, count, error);
}

void tess_blob_stream_class_init(TessBlobStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tess_blob_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tess_blob_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tess_blob_stream_close;
}

void tess_blob_stream_init(TessBlobStream* self) {
  self->file = nullptr;
  self->offset = 0;
}

void tess_blob_stream_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = tess_blob_stream_can_poll;
  iface->is_readable = tess_blob_stream_is_readable;
  iface->create_source = tess_blob_stream_create_source;
  iface->read_nonblocking = tess_blob_stream_read_nonblocking;
}

}  // namespace

GInputStream* blob_input_stream(std::shared_ptr<const BlobFile> file) {
  auto* stream = blob_stream(g_object_new(tess_blob_stream_get_type(), nullptr));
  stream->file = new std::shared_ptr<const BlobFile>(std::move(file));
  return G_INPUT_STREAM(stream);
}

}  // namespace tess::shell
