// A body handed to the web view straight from a file: a GInputStream that reads a BlobFile piece
// by piece as the web view asks for it, so that a large body is never held whole in memory.
//
// The web view's reads (g_input_stream_read_async) complete on the thread that asks (the UI
// thread), each one a single positioned read of the file, which the store has just verified, so
// its pages are in the system's cache. While the web view's processes are behind on what this
// process has handed them (intake_window.h), a read waits: the pieces it would hand over would
// only wait in this process's memory.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "base/disk.h"
#include "intake_window.h"

namespace tess::shell {

// A new stream over the whole of `file` (the caller owns the reference), held back by `window`
// (none: never held back). The stream keeps the file open until it is closed or finalised.
// REQUIRES: file != nullptr.
GInputStream* blob_input_stream(std::shared_ptr<const BlobFile> file,
                                std::shared_ptr<IntakeWindow> window);

}  // namespace tess::shell
