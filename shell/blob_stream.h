// A body handed to the web view straight from a file: a GInputStream that reads a BlobFile piece
// by piece as the web view asks for it, so that a large body is never held whole in memory.
//
// The stream is pollable and always readable: the web view's reads complete at once on the
// thread that asks (the UI thread), each one a single positioned read of the file. That file is
// one the store has just verified, so its pages are in the system's cache.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "disk.h"

namespace tess::shell {

// A new stream over the whole of `file` (the caller owns the reference). The stream keeps the
// file open until it is closed or finalised.
// REQUIRES: file != nullptr.
GInputStream* blob_input_stream(std::shared_ptr<const BlobFile> file);

}  // namespace tess::shell
