#include "blob_stream.h"

#include <cerrno>
#include <memory>

#include "app/memory_release.h"

namespace tess::shell {
namespace {

struct TessBlobStream {
  GInputStream parent;
  std::shared_ptr<const BlobFile>* file;  // null once closed
  std::shared_ptr<IntakeWindow>* window;  // null when nothing holds the stream back
  guint64 offset;
};

struct TessBlobStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(TessBlobStream, tess_blob_stream, G_TYPE_INPUT_STREAM)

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
  if (self->window && *self->window) (*self->window)->handed(static_cast<std::size_t>(n));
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
  if (self->file && self->offset > 0) {
    // What the web view made of the pieces in this process (its buffers and messages) is freed
    // by now: counted as a body released, so that a load of file bodies is trimmed after too.
    MemoryRelease::process().note_released(static_cast<std::size_t>(self->offset));
  }
  delete self->file;
  self->file = nullptr;
  return TRUE;
}

void tess_blob_stream_finalize(GObject* object) {
  auto* self = blob_stream(object);
  delete self->file;
  self->file = nullptr;
  delete self->window;
  self->window = nullptr;
  G_OBJECT_CLASS(tess_blob_stream_parent_class)->finalize(object);
}

// Reads at once, on the thread that asks, while the web view's processes keep up with what this
// process hands them; otherwise once they have caught up. A closed stream fails at once.
void tess_blob_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer data) {
  auto* self = blob_stream(stream);
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  auto go = [task, buffer, count] {
    GError* error = nullptr;
    const gssize n = read_piece(blob_stream(g_task_get_source_object(task)), buffer, count, &error);
    if (n < 0) {
      g_task_return_error(task, error);
    } else {
      g_task_return_int(task, n);
    }
    g_object_unref(task);
  };
  if (!self->file || !*self->file || !self->window || !*self->window) {
    go();
    return;
  }
  (*self->window)->when_open(std::move(go), cancellable, [task] {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
    g_object_unref(task);
  });
}

gssize tess_blob_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void tess_blob_stream_class_init(TessBlobStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tess_blob_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tess_blob_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tess_blob_stream_close;
  G_INPUT_STREAM_CLASS(klass)->read_async = tess_blob_stream_read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = tess_blob_stream_read_finish;
}

void tess_blob_stream_init(TessBlobStream* self) {
  self->file = nullptr;
  self->window = nullptr;
  self->offset = 0;
}

}  // namespace

GInputStream* blob_input_stream(std::shared_ptr<const BlobFile> file,
                                std::shared_ptr<IntakeWindow> window) {
  auto* stream = blob_stream(g_object_new(tess_blob_stream_get_type(), nullptr));
  stream->file = new std::shared_ptr<const BlobFile>(std::move(file));
  stream->window = new std::shared_ptr<IntakeWindow>(std::move(window));
  return G_INPUT_STREAM(stream);
}

}  // namespace tess::shell
