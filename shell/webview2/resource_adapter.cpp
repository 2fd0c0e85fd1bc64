/*
 * Carries one intercepted web request through the core and back. serve_web_resource takes the
 * event's deferral, reads the request on the UI thread and spawns answer(), which awaits the
 * handler, shapes the result with web_response and posts finish() to the UI thread. The event's
 * COM objects travel along in a PendingAnswer that the task passes on untouched. Bodies leave as a
 * BodyStream, one IStream class that draws either on bytes it owns or on a window of a shared
 * file. The deferral has to come first and its Complete() last, since the answer is set after the
 * event callback has returned.
 */
#include "resource_adapter.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "app/memory_release.h"
#include "game/byte_ranges.h"
#include "media/media_origin.h"

namespace tess::shell {
namespace {

// An IStream over bytes in memory or over part of a file. WebView2 reads it on a thread of its
// own, and may seek back to its start first; the position is guarded by a lock.
class BodyStream final : public IStream {
 public:
  // length_ is taken from the member, not the parameter, which has been moved from by then. This
  // relies on bytes_ being declared before length_.
  explicit BodyStream(Bytes bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}
  // Positions count from the start of the window, not of the file: with first 200, position 5
  // reads the file at offset 205.
  BodyStream(std::shared_ptr<const BlobFile> file, std::uint64_t first, std::uint64_t length)
      : file_(std::move(file)), first_(first), length_(length) {}
  ~BodyStream() {
    // A body in memory is given back once the web view is done with it (memory_release.h).
    if (!file_ && !bytes_.empty()) MemoryRelease::process().note_released(bytes_.size());
  }
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) ||
        IsEqualIID(iid, IID_IStream)) {
      *out = static_cast<IStream*>(this);
      // The pointer handed out carries a reference of its own, which the caller gives back with
      // Release().
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Gives at most what is left, and S_FALSE whenever that is less than asked: with length 10 and
  // position 8, a request for 4 yields 2 bytes, S_FALSE and position 10.
  HRESULT STDMETHODCALLTYPE Read(void* out, ULONG count, ULONG* read) override {
    if (read) *read = 0;
    if (!out && count > 0) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    // Seek may have put position_ beyond the end. The inner min then makes the remainder 0, where
    // a plain unsigned subtraction would wrap to a huge count.
    const std::uint64_t n = std::min<std::uint64_t>(count, length_ - std::min(position_, length_));
    std::uint64_t got = 0;
    if (file_) {
      // One read_at may return fewer bytes than asked, so it is repeated until n is reached, the
      // file ends or an error comes.
      while (got < n) {
        const std::int64_t r =
            file_->read_at(first_ + position_ + got, static_cast<char*>(out) + got,
                           static_cast<std::size_t>(n - got));
        // position_ has not moved yet and *read is still 0, so a failed read consumes nothing even
        // if part of the buffer was filled.
        if (r < 0) return STG_E_READFAULT;
        if (r == 0) break;  // the file shrank: the body ends short
        got += static_cast<std::uint64_t>(r);
      }
    } else if (n > 0) {
      std::memcpy(out, bytes_.data() + position_, static_cast<std::size_t>(n));
      got = n;
    }
    position_ += got;
    if (read) *read = static_cast<ULONG>(got);
    return got == count ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
    if (written) *written = 0;
    return STG_E_ACCESSDENIED;
  }

  // Moving beyond the end is allowed, and the next Read finds nothing there. With length 100, a
  // move of -10 from STREAM_SEEK_END lands on 90.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    std::lock_guard lock(mu_);
    std::int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET:
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<std::int64_t>(position_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<std::int64_t>(length_);
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    const std::int64_t to = base + move.QuadPart;
    // A target before the start is refused and the old position stays.
    if (to < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<std::uint64_t>(to);
    if (now) now->QuadPart = position_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    // The name stays null from the zeroed STATSTG, whatever the flag asks for, so the caller has
    // no string to free. The size is that of the window, not of the whole file.
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = length_;
    stat->grfMode = STGM_READ;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Starts at 1 for the creator, whose reference bytes_stream and file_stream adopt.
  std::atomic<ULONG> refs_{1};
  // The source and its bounds are fixed at construction, so the lock is needed for position_
  // alone. A null file_ is what marks a body in memory.
  const Bytes bytes_;
  const std::shared_ptr<const BlobFile> file_;
  const std::uint64_t first_ = 0;
  const std::uint64_t length_;
  std::mutex mu_;
  std::uint64_t position_ = 0;  // guarded by mu_
};

// Folds ASCII letters only, independent of the locale. Sizes are compared first because std::equal
// would otherwise read past a shorter b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The first field of that name wins. A field present with an empty value gives an empty string,
// which differs from nullopt for no field at all.
std::optional<std::string> header_value(const HeaderFields& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (equals_ignoring_case(field, name)) return value;
  }
  return std::nullopt;
}

// An event's objects, from the request's arrival until its answer is set. Touched only on the UI
// thread: the task that computes the answer carries it without looking at it.
struct PendingAnswer {
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> event;
  ComPtr<ICoreWebView2Deferral> deferral;
};

// On the UI thread: hands `web` to WebView2 and completes the deferral.
void finish(std::unique_ptr<PendingAnswer> pending, const WebResponse& web) {
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT created = pending->environment->CreateWebResourceResponse(
      web.body.get(), web.status, web.reason.c_str(), web.headers.c_str(), response.put());
  // A response that could not be created is simply not set. The deferral is completed either way,
  // so that the request does not hang.
  if (SUCCEEDED(created)) pending->event->put_Response(response.get());
  pending->deferral->Complete();
}

// The parameters are taken by value because they must live in the coroutine's frame after the
// caller has returned. `pending` is a raw pointer since the closure given to `post` must be
// copyable for std::function, and since dropping that closure must not release the COM objects on
// this thread.
Task<void> answer(RequestHandler handle, Request request, PendingAnswer* pending, PostToUi post) {
  // The handler consumes `request`, yet web_response still needs its method, target and range
  // field. Everything but the body is copied beforehand.
  Request head{request.method, request.target, request.headers, {}, request.accepts_file_body};
  Response response;
  try {
    // Whatever the handler throws becomes a 500, so the event still gets its answer.
    response = co_await handle(std::move(request));
  } catch (...) {
    response = text_response(500, "internal error");
  }
  auto web = std::make_shared<WebResponse>(web_response(head, std::move(response)));
  // If the UI thread takes no more work, `pending` is left as it is: its objects are WebView2's,
  // to be released on the UI thread only, and the process is ending.
  post([pending, web] { finish(std::unique_ptr<PendingAnswer>(pending), *web); });
}

}  // namespace

Expected<Request, HRESULT> read_request(ICoreWebView2WebResourceRequest* source) {
  Request request;
  // File bodies are welcome because web_response can stream them from disk.
  request.accepts_file_body = true;
  CoString text;
  if (HRESULT hr = source->get_Method(text.put()); FAILED(hr)) return unexpected(hr);
  request.method = to_utf8(text.view());
  if (request.method.empty()) request.method = "GET";
  if (HRESULT hr = source->get_Uri(text.put()); FAILED(hr)) return unexpected(hr);
  request.target = request_target(to_utf8(text.view()));

  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  if (HRESULT hr = source->get_Headers(headers.put()); FAILED(hr)) return unexpected(hr);
  if (headers) {
    ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (HRESULT hr = headers->GetIterator(it.put()); FAILED(hr)) return unexpected(hr);
    BOOL has = FALSE;
    while (it && SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
      CoString name, value;
      if (HRESULT hr = it->GetCurrentHeader(name.put(), value.put()); FAILED(hr)) {
        return unexpected(hr);
      }
      request.headers.emplace_back(to_utf8(name.view()), to_utf8(value.view()));
      BOOL next = FALSE;
      if (FAILED(it->MoveNext(&next)) || !next) break;
    }
  }

  ComPtr<IStream> body;
  if (HRESULT hr = source->get_Content(body.put()); FAILED(hr)) return unexpected(hr);
  // A null stream means a request without a body, and request.body stays empty.
  if (body) {
    char buffer[64 * 1024];
    while (true) {
      ULONG n = 0;
      const HRESULT hr = body->Read(buffer, sizeof buffer, &n);
      // What was read so far is discarded with the error, so a truncated body never passes for a
      // whole one.
      if (FAILED(hr)) return unexpected(hr);
      // A short read is not the end (S_FALSE may come with one, or with none): nothing is.
      if (n == 0) break;
      request.body.append(buffer, n);
    }
  }
  return request;
}

// Works out which bytes to send first, then the header lines, then the stream. A range can change
// the status, so the reason phrase is looked up only afterwards.
WebResponse web_response(const Request& request, Response response) {
  const std::uint64_t size = response.file ? response.file->size() : response.body.size();
  std::uint64_t first = 0, length = size;
  HeaderFields fields = std::move(response.headers);
  const std::string_view target = request.target;
  // The query is cut off before decoding, so that an escaped question mark stays part of the path:
  // "/a%3Fb.mp4?v=1" is judged as "/a?b.mp4".
  const bool media = response.status == 200 &&
                     (request.method == "GET" || request.method == "HEAD") &&
                     is_media_file(percent_decode(target.substr(0, target.find('?'))));
  if (media) {
    fields.emplace_back("accept-ranges", "bytes");
    // The size is that of the whole body. If the part chosen from 1000 bytes has first 200 and
    // length 100, content-length says 100 and the stream covers bytes 200 to 299.
    const RangeAnswer part =
        answer_range(request.method, header_value(request.headers, "range"), size);
    response.status = part.status;
    first = part.first;
    length = part.length;
    if (!part.content_range.empty()) fields.emplace_back("content-range", part.content_range);
    fields.emplace_back("content-length", std::to_string(length));
  }

  WebResponse web;
  web.status = response.status;
  web.reason = to_utf16(reason_phrase(response.status));
  std::string lines;
  for (const auto& [name, value] : fields) lines += fmt::format("{}: {}\r\n", name, value);
  web.headers = to_utf16(lines);
  if (response.file) {
    web.body = file_stream(std::move(response.file), first, length);
  } else {
    // A body sent whole skips the copy that substr makes.
    if (first > 0 || length < response.body.size()) {
      response.body =
          response.body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
    }
    web.body = bytes_stream(std::move(response.body));
  }
  return web;
}

ComPtr<IStream> bytes_stream(Bytes bytes) {
  // A new BodyStream already counts one reference. adopt takes that one over; adding another would
  // keep the stream alive for good.
  return ComPtr<IStream>::adopt(new BodyStream(std::move(bytes)));
}

ComPtr<IStream> file_stream(std::shared_ptr<const BlobFile> file, std::uint64_t first,
                            std::uint64_t length) {
  // The stream shares ownership of the file, which therefore outlives the Response it came from.
  return ComPtr<IStream>::adopt(new BodyStream(std::move(file), first, length));
}

HRESULT serve_web_resource(ICoreWebView2Environment* environment,
                           ICoreWebView2WebResourceRequestedEventArgs* event, Runtime& runtime,
                           RequestHandler handle, PostToUi post) {
  auto pending = std::make_unique<PendingAnswer>();
  pending->environment = ComPtr<ICoreWebView2Environment>(environment);
  pending->event = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(event);
  // On failure nothing has been spawned, and `pending` lets go of the objects here on the UI
  // thread.
  if (HRESULT hr = event->GetDeferral(pending->deferral.put()); FAILED(hr)) return hr;

  ComPtr<ICoreWebView2WebResourceRequest> source;
  // Starts out as an error, so a failed get_Request or a null source takes the same 400 path as an
  // unreadable request.
  Expected<Request, HRESULT> request = unexpected(E_POINTER);
  if (SUCCEEDED(event->get_Request(source.put())) && source) request = read_request(source.get());
  if (!request) {
    // Answered here, so that the web view never takes the request to the network itself.
    Request head;
    head.method = "GET";
    finish(std::move(pending), web_response(head, text_response(400, "bad request")));
    return S_OK;
  }
  // release() gives up ownership to the raw pointer in answer(). The closure posted there takes it
  // back into a unique_ptr on the UI thread.
  runtime.spawn(answer(std::move(handle), std::move(*request), pending.release(), std::move(post)));
  return S_OK;
}

}  // namespace tess::shell
