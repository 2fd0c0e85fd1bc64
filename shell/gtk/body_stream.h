// The bodies the window shell hands the web view: GInputStreams that give at most kBodyPiece
// bytes a read, over a stored blob's open file (read piece by piece as the web view asks for it,
// so that a large body is never held whole in memory) or over bytes in memory.
//
// Why the pieces are small: the web view reads a body 8 KiB at a time and sends each piece to its
// web process as one message of its own. A message of more than 4 KiB does not go through the
// socket: the web view's sending thread makes a new shared-memory file for it, maps it, copies the
// piece in, unmaps it and sends the file; the web process maps and unmaps it again. That costs
// about 35 µs a piece on each side, and the unmapping interrupts every core that runs a thread of
// the process, so those two threads were the slowest part of a large load on any number of cores.
// A piece that fits in 4 KiB with the message's own header goes through the socket as it is:
// twice the messages, each a plain copy. kBodyPiece leaves the header 256 bytes.
//
// The web view's reads (g_input_stream_read_async) complete on the thread that asks (the UI
// thread). A file body's read is a single positioned read of the file, which the store has just
// verified, so its pages are in the system's cache. While the web view's processes are behind on
// what this process has handed them (intake_window.h), a file body's read waits: the pieces it
// would hand over would only wait in this process's memory. Bodies from memory are not held back:
// their bytes are held anyway.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <memory>

#include "base/disk.h"
#include "intake_window.h"

namespace tess::shell {

// The most one read of a body stream gives.
inline constexpr std::size_t kBodyPiece = 4096 - 256;

// A new stream over the whole of `file` (the caller owns the reference), held back by `window`
// (none: never held back). The stream keeps the file open until it is closed or finalised.
// REQUIRES: file != nullptr.
GInputStream* blob_input_stream(std::shared_ptr<const BlobFile> file,
                                std::shared_ptr<IntakeWindow> window);

// A new stream over `bytes` (the caller owns the reference; the stream takes one of its own and
// lets it go when it is closed or finalised).
// REQUIRES: bytes != nullptr.
GInputStream* bytes_input_stream(GBytes* bytes);

}  // namespace tess::shell
