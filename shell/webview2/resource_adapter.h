// The private origin between WebView2 and the core: a WebResourceRequested event of
// "https://tess.localhost/" made into the core's Request, answered by the request handler
// (handle_request) on the runtime, and its Response made into WebView2's response on the UI thread.
//
// What the page receives is what the Linux shell gives it for the same request: the handler's
// status and header fields in their order, and its body byte for byte. The body is an IStream that
// WebView2 drains as it goes; a file body (a large asset, BlobFile) is read from its file piece by
// piece and never held whole in memory. WebView2 reads a response's stream from its start to its
// end whatever the response's header fields say, so byte ranges are answered here: a GET of a media
// file (is_media_file) with a "Range" field gets 206 and only the part asked for (416 when it lies
// past the end), and every 200 answer of a media file names "accept-ranges: bytes" and its length.
// The players of <audio> and <video> ask for ranges as they play and seek.
//
// Threads: serve_web_resource() and the functions that touch WebView2's objects run on the UI
// thread; web_response() and the streams work on any thread (the streams lock for themselves).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "WebView2.h"
#include "base/disk.h"
#include "base/expected.h"
#include "base/runtime.h"
#include "com.h"
#include "game/protocol.h"

namespace tess::shell {

// The filter under which the window asks for the private origin's requests.
inline constexpr std::wstring_view kPrivateOriginFilter = L"https://tess.localhost/*";

// The core's request for WebView2's: method, target (request_target), header fields in the order WebView2 lists
// them, and the whole body, read on the calling thread. accepts_file_body is set. Fails with the
// stream's error when the body cannot be read to its end (the request was cancelled meanwhile),
// and with the first failing call's error when another part cannot be had.
Expected<Request, HRESULT> read_request(ICoreWebView2WebResourceRequest* request);

// A response in the form WebView2 takes it (CreateWebResourceResponse).
struct WebResponse {
  int status = 200;
  std::wstring reason;   // reason_phrase(status)
  std::wstring headers;  // "name: value" lines, each ended by CR LF
  ComPtr<IStream> body;  // never null
};

// WebView2's form of the handler's `response` to `request` (whose method, target and header fields
// are looked at; its body is not): see the top of this file for what is added for media files.
WebResponse web_response(const Request& request, Response response);

// A stream over `bytes`.
ComPtr<IStream> bytes_stream(Bytes bytes);
// A stream over `length` bytes of `file` from `first` on, read from the file as it is drained.
// REQUIRES: file != nullptr; first + length <= file->size().
ComPtr<IStream> file_stream(std::shared_ptr<const BlobFile> file, std::uint64_t first,
                            std::uint64_t length);

// The core's request handler as the window calls it (handle_request with the run's Shell).
using RequestHandler = std::function<Task<Response>(Request)>;
// Runs `work` on the UI thread, later; returns false, and drops `work` on the calling thread, when
// the UI thread takes no more work (the program is exiting).
using PostToUi = std::function<bool(std::function<void()>)>;

// Answers one WebResourceRequested event of the private origin. On the UI thread: takes the
// event's deferral and reads the request; runs `handle` as a task of `runtime`; then, through
// `post`, creates the response with `environment`, sets it on the event and completes the
// deferral, all on the UI thread. The deferral is completed exactly once, also when the request
// cannot be read (answered at once with 400 "bad request", and never handed to the core: no part
// of a cancelled body reaches the game server) or the response cannot be created. Only when `post`
// refuses the answer (the program is exiting) is the deferral left open, and the event's objects
// are then never released off the UI thread. Returns the error of taking the deferral, else S_OK.
HRESULT serve_web_resource(ICoreWebView2Environment* environment,
                           ICoreWebView2WebResourceRequestedEventArgs* event, Runtime& runtime,
                           RequestHandler handle, PostToUi post);

}  // namespace tess::shell
