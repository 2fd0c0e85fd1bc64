#include "body_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/memory_release.h"

namespace tess::shell {
namespace {

// One of two sources: a blob's file or bytes in memory. Both are let go when the stream is
// closed.
struct TessBodyStream {
  GInputStream parent;
  std::shared_ptr<const BlobFile>* file;  // null once closed, and for bytes
  GBytes* bytes;                          // a reference; null once closed, and for a file
  std::shared_ptr<IntakeWindow>* window;  // null when nothing holds the stream back
  guint64 offset;
};

struct TessBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(TessBodyStream, tess_body_stream, G_TYPE_INPUT_STREAM)

TessBodyStream* body_stream(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, tess_body_stream_get_type(), TessBodyStream);
}

bool has_source(const TessBodyStream* self) {
  return self->bytes || (self->file && *self->file);
}

gssize read_piece(TessBodyStream* self, void* buffer, gsize count, GError** error) {
  if (!has_source(self)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "Stream is already closed");
    return -1;
  }
  count = std::min<gsize>(count, kBodyPiece);
  if (self->bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(self->bytes, &size));
    const gsize n = self->offset < size ? std::min<gsize>(count, size - self->offset) : 0;
    if (n > 0) std::memcpy(buffer, data + self->offset, n);
    self->offset += n;
    return static_cast<gssize>(n);
  }
  const std::int64_t n = (*self->file)->read_at(self->offset, static_cast<char*>(buffer), count);
  if (n < 0) {
    const int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  self->offset += static_cast<guint64>(n);
  if (self->window && *self->window) (*self->window)->handed(static_cast<std::size_t>(n));
  return static_cast<gssize>(n);
}

gssize tess_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                             GError** error) {
  return read_piece(body_stream(stream), buffer, count, error);
}

gboolean tess_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
  // The file is closed, and the bytes let go, as soon as the web view is done with them, not when
  // the last reference to the stream goes.
  auto* self = body_stream(stream);
  if (self->bytes) {
    g_bytes_unref(self->bytes);
    self->bytes = nullptr;
  }
  if (self->file && self->offset > 0) {
    // What the web view made of the pieces in this process (its buffers and messages) is freed
    // by now: counted as a body released, so that a load of file bodies is trimmed after too.
    MemoryRelease::process().note_released(static_cast<std::size_t>(self->offset));
  }
  delete self->file;
  self->file = nullptr;
  return TRUE;
}

void tess_body_stream_finalize(GObject* object) {
  auto* self = body_stream(object);
  delete self->file;
  self->file = nullptr;
  if (self->bytes) g_bytes_unref(self->bytes);
  self->bytes = nullptr;
  delete self->window;
  self->window = nullptr;
  G_OBJECT_CLASS(tess_body_stream_parent_class)->finalize(object);
}

// Reads at once, on the thread that asks, while the web view's processes keep up with what this
// process hands them (or for bytes in memory); otherwise once they have caught up. A closed stream
// fails at once.
void tess_body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer data) {
  auto* self = body_stream(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  auto go = [task, buffer, count] {
    GError* error = nullptr;
    const gssize n = read_piece(body_stream(g_task_get_source_object(task)), buffer, count, &error);
    if (n < 0) {
      g_task_return_error(task, error);
    } else {
      g_task_return_int(task, n);
    }
    g_object_unref(task);
  };
  if (!self->file || !*self->file || !self->window || !*self->window) {
    go();  // its callback still comes from the main loop, not from inside this call
    return;
  }
  (*self->window)->when_open(std::move(go), cancellable, [task] {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
    g_object_unref(task);
  });
}

gssize tess_body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void tess_body_stream_class_init(TessBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tess_body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tess_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tess_body_stream_close;
  G_INPUT_STREAM_CLASS(klass)->read_async = tess_body_stream_read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = tess_body_stream_read_finish;
}

void tess_body_stream_init(TessBodyStream* self) {
  self->file = nullptr;
  self->bytes = nullptr;
  self->window = nullptr;
  self->offset = 0;
}

}  // namespace

GInputStream* blob_input_stream(std::shared_ptr<const BlobFile> file,
                                std::shared_ptr<IntakeWindow> window) {
  auto* stream = body_stream(g_object_new(tess_body_stream_get_type(), nullptr));
  stream->file = new std::shared_ptr<const BlobFile>(std::move(file));
  stream->window = new std::shared_ptr<IntakeWindow>(std::move(window));
  return G_INPUT_STREAM(stream);
}

GInputStream* bytes_input_stream(GBytes* bytes) {
  auto* stream = body_stream(g_object_new(tess_body_stream_get_type(), nullptr));
  stream->bytes = g_bytes_ref(bytes);
  return G_INPUT_STREAM(stream);
}

}  // namespace tess::shell
