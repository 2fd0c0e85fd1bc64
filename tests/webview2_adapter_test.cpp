// The WebView2 shell's adapter (shell/webview2/resource_adapter.h) against the core's own request
// handler: WebView2's objects are the test's own implementations of the SDK's interfaces; the
// Shell is a real one, started on a seed of the test's own with a server origin nobody listens
// on. Every answer must be what handle_request gives the same request, byte for byte, in
// WebView2's form (status, reason, header lines, a stream of the body); byte ranges of media files
// are the adapter's own. The test's thread plays the UI thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "app/lib.h"
#include "com.h"
#include "game/client.h"
#include "game/protocol.h"
#include "game/seed.h"
#include "platform/platform.h"
#include "resource_adapter.h"
#include "store/store.h"

namespace tess::shell {
namespace {

using namespace std::chrono_literals;

// Copies the text into memory from CoTaskMemAlloc, the allocator COM prescribes for strings a
// callee hands out: the receiver owns the result and releases it with CoTaskMemFree. The extra
// character is for the terminator, which a wstring_view need not have.
LPWSTR co_string(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(out, text.data(), text.size());
  out[text.size()] = L'\0';
  return out;
}

// ---- the SDK's interfaces, as the test's objects ------------------------------------------------

using Fields = std::vector<std::pair<std::wstring, std::wstring>>;

// Walks its own copy of the header fields, so it does not depend on the FakeHeaders that made it.
// The position at_ runs from 0 to the number of fields; at that last value there is no current
// header, which is also the state of an empty list from the start.
class FakeIterator final : public ComObject<ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit FakeIterator(Fields fields)
      : ComObject(IID_ICoreWebView2HttpHeadersCollectionIterator), fields_(std::move(fields)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (at_ >= fields_.size()) return E_INVALIDARG;
    *name = co_string(fields_[at_].first);
    *value = co_string(fields_[at_].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    *has = at_ < fields_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    // The position stops at the end, so further calls there keep answering false instead of
    // running past the fields.
    if (at_ < fields_.size()) ++at_;
    *has = at_ < fields_.size();
    return S_OK;
  }

 private:
  Fields fields_;
  std::size_t at_ = 0;
};

// Offers the headers through GetIterator alone. Lookups by name answer E_NOTIMPL, so an adapter
// that came to depend on them would fail these tests until they are written here.
class FakeHeaders final : public ComObject<ICoreWebView2HttpRequestHeaders> {
 public:
  explicit FakeHeaders(Fields fields)
      : ComObject(IID_ICoreWebView2HttpRequestHeaders), fields_(std::move(fields)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR,
                                       ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    *out = new FakeIterator(fields_);
    return S_OK;
  }

 private:
  Fields fields_;
};

// A request body handed out `piece` bytes a read; a read past `fail_at` bytes fails, as the
// stream of a cancelled request does.
class FakeBody final : public ComObject<IStream> {
 public:
  // Without fail_at no read fails, and the body ends normally after its last byte.
  FakeBody(std::string bytes, std::size_t piece, std::optional<std::size_t> fail_at)
      : ComObject(IID_IStream), bytes_(std::move(bytes)), piece_(piece), fail_at_(fail_at) {}
  HRESULT STDMETHODCALLTYPE Read(void* out, ULONG count, ULONG* read) override {
    // The check looks at where a read starts, not where it would end. With pieces of 4096 and
    // fail_at 10000, and a reader that asks for at least 4096 bytes, the reads at 0, 4096 and 8192
    // succeed and the one at 12288 fails: some of the body has been handed out by then.
    if (fail_at_ && at_ >= *fail_at_) return E_ABORT;
    const std::size_t n = std::min<std::size_t>({count, piece_, bytes_.size() - at_});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    *read = static_cast<ULONG>(n);
    // S_FALSE says that fewer bytes came than were asked for, which here happens in the middle of
    // the body too. A reader that asks for more than a piece and takes the first S_FALSE for the
    // end would keep one piece of the body; the end is a read of 0 bytes.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::optional<std::size_t> fail_at_;
  std::size_t at_ = 0;
};

// A request as the adapter sees it. The getters hand out copies of the strings and a new headers
// object on each call, and the setters refuse, so the adapter cannot change what the test sent.
class FakeRequest final : public ComObject<ICoreWebView2WebResourceRequest> {
 public:
  FakeRequest(std::wstring method, std::wstring uri, Fields fields, ComPtr<IStream> body)
      : ComObject(IID_ICoreWebView2WebResourceRequest),
        method_(std::move(method)),
        uri_(std::move(uri)),
        fields_(std::move(fields)),
        body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_string(method_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  // The temporary ComPtr is a second holder of the stream, and detach passes its reference to the
  // caller while body_ keeps its own. Each call gives the same stream, so a second reader would
  // continue where the first one stopped.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = ComPtr<IStream>(body_).detach();  // WebView2 gives null for a request without one
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    *headers = new FakeHeaders(fields_);
    return S_OK;
  }

 private:
  std::wstring method_, uri_;
  Fields fields_;
  ComPtr<IStream> body_;
};

// What CreateWebResourceResponse was given.
class FakeResponse final : public ComObject<ICoreWebView2WebResourceResponse> {
 public:
  // The members have the parameters' names. In the initialiser list the name before the
  // parentheses is the member and the one inside is the parameter, so the moves empty the
  // parameters and not the members.
  FakeResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
      : ComObject(IID_ICoreWebView2WebResourceResponse),
        content(content),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    *out = ComPtr<IStream>(content).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    *out = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    *out = co_string(reason);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

  // Public, so that the tests compare what the adapter passed without going through the COM
  // getters, some of which are not implemented here.
  ComPtr<IStream> content;
  int status;
  std::wstring reason, headers;
};

// The order of what the adapter did with one event, for the checks of each test.
struct Trace {
  // Filled by FakeEvent and FakeDeferral as the adapter calls them. A finished event reads
  // "deferral", "response", "complete"; serve also takes a lone "deferral" as the sign that the
  // answer is still to come.
  std::vector<std::string> steps;
  ComPtr<FakeResponse> response;  // the one set on the event, if any
  // The thread that called Complete, or 0 as long as nobody has.
  DWORD complete_thread = 0;
};

class FakeEnvironment final : public ComObject<ICoreWebView2Environment> {
 public:
  FakeEnvironment() : ComObject(IID_ICoreWebView2Environment) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // A null reason or header text is stored as an empty string, since a std::wstring must not be
  // built from a null pointer.
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    *out = new FakeResponse(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    *out = co_string(L"0.0");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
};

// Keeps a reference to the test's Trace and no copy, so the Trace must outlive the deferral, which
// the adapter may hold until the answer has come back through the UI queue.
class FakeDeferral final : public ComObject<ICoreWebView2Deferral> {
 public:
  explicit FakeDeferral(Trace& trace) : ComObject(IID_ICoreWebView2Deferral), trace_(trace) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    trace_.steps.push_back("complete");
    trace_.complete_thread = ::GetCurrentThreadId();
    return S_OK;
  }

 private:
  Trace& trace_;
};

class FakeEvent final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  FakeEvent(ComPtr<ICoreWebView2WebResourceRequest> request, Trace& trace)
      : ComObject(IID_ICoreWebView2WebResourceRequestedEventArgs),
        request_(std::move(request)),
        trace_(trace) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    *out = ComPtr<ICoreWebView2WebResourceRequest>(request_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    *out = nullptr;
    return S_OK;
  }
  // The cast back to FakeResponse holds because FakeEnvironment, the environment serve passes in,
  // creates nothing else as a response. An adapter that set a response of another class would make
  // this cast invalid. A second call would add a second "response" step, which
  // expect_completed_once reports.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    trace_.steps.push_back("response");
    trace_.response = ComPtr<FakeResponse>(static_cast<FakeResponse*>(response));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    trace_.steps.push_back("deferral");
    *out = new FakeDeferral(trace_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
    return S_OK;
  }

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  Trace& trace_;
};

// ---- the test's UI thread ---------------------------------------------------------------------

class UiQueue {
 public:
  // The returned function may be called from another thread: it appends under the lock, so work
  // runs in the order it was posted, and wakes a waiting run_one. It holds a plain pointer to this
  // queue, which must therefore still exist whenever something is posted. Returning true tells the
  // adapter that the work was accepted.
  PostToUi poster() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mu_);
      work_.push_back(std::move(work));
      cv_.notify_all();
      return true;
    };
  }
  // Runs the next piece of work on this thread; false when none came within `limit`.
  bool run_one(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the wait too, so work posted before this call is found at
    // once, and a spurious wakeup does not count as work.
    if (!cv_.wait_for(lock, limit, [&] { return !work_.empty(); })) return false;
    auto work = std::move(work_.front());
    work_.pop_front();
    // The lock is given up before the work runs. The mutex is not recursive, so work that posts
    // more work from this thread would otherwise lock it twice, and other threads could not post
    // in the meantime.
    lock.unlock();
    work();
    return true;
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return work_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
};

// ---- the core -----------------------------------------------------------------------------------

constexpr std::string_view kStamp = "k3x9";

// Bytes that follow from position and seed, so a test can build the expected content again instead
// of keeping it. The first term alone repeats after 256 bytes; i / 977 shifts it slowly, so that a
// block delivered from the wrong offset is more likely to show. With seed 1, byte 0 is 7 and byte
// 1024 is 8, because 1024 / 977 adds 1.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return out;
}

// The folders come first, since an ofstream does not create them. The stream is a temporary and
// closes at the end of its statement, so the bytes have left its buffer before the caller goes on.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the body in one string whichever way the response carries it: in memory, or as a file that
// is read piece by piece with read_at, which may return less than was asked for.
std::string read_file_body(const Response& response) {
  if (!response.file) return response.body;
  std::string out(response.file->size(), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = response.file->read_at(got, out.data() + got, out.size() - got);
    // No progress or an error ends the reading. The resize below then cuts off the part that was
    // never filled, so a file that came up short differs in length from what is expected instead
    // of ending in zero bytes.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Everything a stream gives, read in `piece`-byte reads; the number of reads in *reads.
std::string drain(IStream* stream, ULONG piece, std::size_t* reads = nullptr) {
  std::string out, buffer(piece, '\0');
  std::size_t count = 0;
  while (true) {
    // Set back for each read, so that a failing Read that leaves it alone adds no bytes of the
    // round before.
    ULONG n = 0;
    const HRESULT hr = stream->Read(buffer.data(), piece, &n);
    ++count;
    if (FAILED(hr)) ADD_FAILURE() << "Read failed: " << std::hex << hr;
    out.append(buffer.data(), n);
    // Whatever is not S_OK ends the loop, a failure as well as S_FALSE. A stream under test that
    // answered S_FALSE before its end would come out too short here, and the comparison with the
    // expected body would fail.
    if (hr != S_OK || n == 0) break;
  }
  if (reads) *reads = count;
  return out;
}

// The header text as the adapter must pass it to CreateWebResourceResponse: a line for each field,
// the last one also ended by CR LF. The tests compare whole strings, so the order of the fields
// and the case of their names count.
std::wstring header_lines(const HeaderFields& fields) {
  std::string lines;
  for (const auto& [name, value] : fields) lines += name + ": " + value + "\r\n";
  return to_utf16(lines);
}

// The Runtime and the Shell are started once and shared by the tests of the suite, while each test
// has its own UiQueue. A test that changed the state of the Shell would therefore be felt by those
// that run after it in the same process.
class WebView2Adapter : public ::testing::Test {
 protected:
  // Writes a seed of one build and a few assets, then starts the Shell on it. The seed must be
  // complete on disk before startup is called, and it lies under install because that folder is
  // passed as resource_dir.
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(
        std::filesystem::temp_directory_path() /
        ("tess-webview2-adapter-" + std::to_string(::GetCurrentProcessId())));
    // The folders of earlier runs whose process has ended (this run's stays: its files are open
    // until the process ends; CTest runs other tests of this program beside it).
    constexpr std::string_view kPrefix = "tess-webview2-adapter-";
    // Cleaning up is a side job: with the error_code overloads, a folder that cannot be listed or
    // removed raises no exception and does not stop the suite.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root_->parent_path(), ignored)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      // strtol gives 0 when no digits follow the prefix, and the check for pid > 0 then leaves
      // such a folder alone.
      const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
      if (pid > 0 && !platform::process_exists(pid))
        std::filesystem::remove_all(entry.path(), ignored);
    }
    const auto seed_dir = *root_ / "install" / "seed";
    Seed seed;
    seed.stamp = std::string(kStamp);
    Files build;
    build.build = "b1";
    // Client files and assets are both stored as blobs named by the hash of their content. They
    // differ in where they are listed: a client file in the build with its hash and size, an asset
    // in the seed with its hash alone.
    auto add_client = [&](const std::string& name, const std::string& bytes) {
      const auto hash = content_hash(bytes);
      write_file(seed_dir / "blobs" / hash, bytes);
      build.files[name] = FileEntry{hash, bytes.size()};
    };
    auto add_asset = [&](const std::string& name, const std::string& bytes) {
      const auto hash = content_hash(bytes);
      write_file(seed_dir / "blobs" / hash, bytes);
      seed.files[name] = hash;
    };
    add_client("index.html",
               "<!doctype html><title>game</title><script src=\"js/app.js\"></script>");
    add_client("js/app.js", "console.log('game');\n");
    add_client("config.json", R"({"gatewayUrl":"x","mode":"test"})");
    // The sizes matter. big.bin has 3145728 bytes and must be answered as a file, which
    // ALargeAssetIsStreamedFromItsFile asserts, while beep.ogg with 4000 bytes stands for an asset
    // answered from memory. A change of size can move a test to the other path.
    add_asset("big.bin", pattern(3 << 20, 1));
    add_asset("music.ogg", pattern(300000, 2));
    add_asset("beep.ogg", pattern(4000, 3));
    add_asset("sprites/hero.png", pattern(20000, 4));
    seed.client = build;
    write_file(seed_dir / "seed.json", *write_seed(seed));

    runtime_ = new Runtime();
    StartupOptions options;
    options.data_dir = *root_ / "data";
    options.resource_dir = *root_ / "install";
    // Nobody listens there: what goes to the server fails at once.
    options.origin = "http://127.0.0.1:9";
    auto started = startup(*runtime_, options);
    ASSERT_TRUE(started) << started.error().text;
    shell_ = new std::shared_ptr<Shell>(*started);
  }

  // What one event left behind. Both optionals stay empty when the adapter answers without asking
  // the request handler, as it must for a cancelled body.
  struct Served {
    Trace trace;
    std::optional<Request> seen;   // what reached the request handler
    std::optional<Response> core;  // what the request handler answered
  };

  // One event through the adapter, its answer run on this thread.
  std::unique_ptr<Served> serve(std::wstring method, std::wstring uri, Fields fields = {},
                                ComPtr<IStream> body = {}) {
    // On the heap because the event, the deferral and the handler below keep its address:
    // returning the unique_ptr moves the pointer and leaves the Trace where it is.
    auto served = std::make_unique<Served>();
    auto request = ComPtr<ICoreWebView2WebResourceRequest>::adopt(
        new FakeRequest(std::move(method), std::move(uri), std::move(fields), std::move(body)));
    auto event = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>::adopt(
        new FakeEvent(request, served->trace));
    auto environment = ComPtr<ICoreWebView2Environment>::adopt(new FakeEnvironment());
    Served* out = served.get();
    auto shell = *shell_;
    const HRESULT hr = serve_web_resource(
        environment.get(), event.get(), *runtime_,
        [out, shell](Request request) -> Task<Response> {
          // Copied before the request is moved into handle_request. The captures belong to the
          // lambda object and not to the coroutine's frame, and out is used again after the
          // co_await, so the adapter must keep the handler alive until its task has finished.
          out->seen = request;
          Response response = co_await handle_request(shell, std::move(request));
          Response copy = response;  // shares the file, if any
          out->core = std::move(copy);
          co_return response;
        },
        ui_.poster());
    EXPECT_EQ(hr, S_OK);
    // One step means that the deferral was taken and nothing has been answered yet. An event the
    // adapter finished during the call already has its three steps, and waiting for it would end
    // in the 20 second limit.
    if (served->trace.steps.size() == 1) {  // deferred: the answer comes through the UI thread
      EXPECT_TRUE(ui_.run_one()) << "no answer came back to the UI thread";
    }
    return served;
  }

  // The answer the Linux shell gives `request`: handle_request's own.
  Response core_answer(Request request) {
    // The adapter sets this on its requests, and the tests check that it does. Without it here the
    // two answers would not be asked for on the same terms, as a caller that takes files and one
    // that does not.
    request.accepts_file_body = true;
    return runtime_->block_on(handle_request(*shell_, std::move(request)));
  }

  static Request get(std::string target) {
    Request r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
  }

  // The exact list catches a missing, repeated or misplaced call: a response set after Complete
  // would come too late for WebView2. The thread is compared with the caller's because the test's
  // thread plays the UI thread.
  static void expect_completed_once(const Trace& trace) {
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"deferral", "response", "complete"}));
    EXPECT_EQ(trace.complete_thread, ::GetCurrentThreadId()) << "completed off the UI thread";
  }

  // Live until the process ends: the runtime's tasks hold the Shell.
  static inline std::filesystem::path* root_ = nullptr;
  static inline Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<Shell>* shell_ = nullptr;
  UiQueue ui_;
};

// Sends each request through the adapter and then straight to the handler, and compares the two
// answers. The second request is built from the expected target and not from what the adapter
// passed on, so a wrongly translated URI cannot spoil both sides alike.
TEST_F(WebView2Adapter, EveryAnswerIsTheRequestHandlersByteForByte) {
  struct Case {
    std::wstring method;
    std::wstring uri;
    std::string target;  // what the handler must see
  };
  // The target is the URI without scheme, host and fragment: "/lobby?room=2#top" arrives as
  // "/lobby?room=2". Escapes stay as they are, so "/a/%2e%2e/b" is neither decoded nor resolved,
  // and a URI without a path gets "/", as "?x=1" becomes "/?x=1".
  const std::vector<Case> cases = {
      {L"GET", L"https://tess.localhost/js/app.js", "/js/app.js"},
      {L"GET", L"https://tess.localhost/lobby?room=2#top", "/lobby?room=2"},  // the page, with CSP
      {L"GET", L"https://tess.localhost/config.json", "/config.json"},
      {L"HEAD", L"https://tess.localhost/js/app.js", "/js/app.js"},
      {L"GET", L"https://tess.localhost/missing.js", "/missing.js"},
      {L"GET", L"https://tess.localhost/a/%2e%2e/b", "/a/%2e%2e/b"},
      {L"POST", L"https://tess.localhost/save", "/save"},
      {L"GET", L"https://tess.localhost/assets/v1/s.k3x9/sprites/hero.png",
       "/assets/v1/s.k3x9/sprites/hero.png"},
      {L"GET", L"https://tess.localhost/assets/v1/s.k3x9/big.bin", "/assets/v1/s.k3x9/big.bin"},
      {L"GET", L"https://tess.localhost/assets/v1/s.k3x9/nothing.png",
       "/assets/v1/s.k3x9/nothing.png"},
      {L"GET", L"https://tess.localhost?x=1", "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto served = serve(c.method, c.uri);
    expect_completed_once(served->trace);
    ASSERT_TRUE(served->seen && served->core);
    EXPECT_EQ(served->seen->method, to_utf8(c.method));
    EXPECT_EQ(served->seen->target, c.target);
    EXPECT_TRUE(served->seen->accepts_file_body);

    Request same = get(c.target);
    same.method = to_utf8(c.method);
    const Response expected = core_answer(same);
    ASSERT_TRUE(served->trace.response);
    const FakeResponse& got = *served->trace.response;
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.reason, to_utf16(reason_phrase(expected.status)));
    EXPECT_EQ(got.headers, header_lines(expected.headers));
    ASSERT_TRUE(got.content);
    // 7000 does not divide the large body, so its end falls inside a read: 3145728 bytes are 449
    // full reads and one of 2728 bytes.
    const std::string body = drain(got.content.get(), 7000);
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints a length and not megabytes of
    // binary data.
    EXPECT_TRUE(body == read_file_body(expected)) << body.size() << " bytes";
  }
}

// The body comes in pieces of at most 3000 bytes, 67 of them for 200000 bytes if the adapter asks
// for that many each time, so it must go on reading after short reads to get the whole.
TEST_F(WebView2Adapter, AnApiRequestReachesTheCoreWhole) {
  const std::string body = pattern(200000, 9);
  const Fields fields = {{L"Content-Type", L"application/octet-stream"},
                         {L"X-Game", L"t\u00e9st"},
                         {L"Accept", L"*/*"}};
  auto served = serve(L"POST", L"https://tess.localhost/api/score?q=a%20b", fields,
                      ComPtr<IStream>::adopt(new FakeBody(body, 3000, std::nullopt)));
  expect_completed_once(served->trace);
  ASSERT_TRUE(served->seen);
  EXPECT_EQ(served->seen->method, "POST");
  EXPECT_EQ(served->seen->target, "/api/score?q=a%20b");
  // Names and values are turned from UTF-16 into UTF-8, so the one character U+00E9 arrives as the
  // two bytes c3 a9. The order and the spelling of the names are kept.
  EXPECT_EQ(served->seen->headers, (HeaderFields{{"Content-Type", "application/octet-stream"},
                                                 {"X-Game", "t\xc3\xa9st"},
                                                 {"Accept", "*/*"}}));
  EXPECT_TRUE(served->seen->body == body) << "the body arrived as " << served->seen->body.size()
                                          << " bytes, not as the " << body.size() << " sent";
  // Nobody listens on the server's port: the forward's own 502 and its text, as on Linux.
  ASSERT_TRUE(served->core && served->trace.response);
  EXPECT_EQ(served->core->status, 502);
  EXPECT_EQ(served->trace.response->status, 502);
  EXPECT_EQ(served->trace.response->headers, header_lines(served->core->headers));
  EXPECT_EQ(drain(served->trace.response->content.get(), 4096), served->core->body);
}

// The stream fails after part of the body has been read. The adapter must then answer 400 by
// itself, because a handler given the shortened body could not tell it from a complete one.
TEST_F(WebView2Adapter, ARequestCancelledWhileItsBodyIsReadNeverReachesTheCore) {
  auto served = serve(L"POST", L"https://tess.localhost/api/score", {},
                      ComPtr<IStream>::adopt(new FakeBody(pattern(100000, 5), 4096, 10000)));
  EXPECT_FALSE(served->seen) << "part of a cancelled body was handed to the core";
  expect_completed_once(served->trace);
  ASSERT_TRUE(served->trace.response);
  EXPECT_EQ(served->trace.response->status, 400);
  EXPECT_EQ(drain(served->trace.response->content.get(), 100), "bad request");
  // Nothing may be left in the queue: work still waiting there would be a second answer to an
  // event that is already completed.
  EXPECT_EQ(ui_.waiting(), 0u);
}

TEST_F(WebView2Adapter, ALargeAssetIsStreamedFromItsFile) {
  auto served = serve(L"GET", L"https://tess.localhost/assets/v1/s.k3x9/big.bin");
  expect_completed_once(served->trace);
  ASSERT_TRUE(served->core);
  ASSERT_TRUE(served->core->file) << "the handler gave the asset in memory";
  EXPECT_TRUE(served->core->body.empty());
  IStream* stream = served->trace.response->content.get();
  // STATFLAG_NONAME asks for no name, so there is no string in the STATSTG that the test would
  // have to free.
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 3u << 20);
  std::size_t reads = 0;
  const std::string first = drain(stream, 64 * 1024, &reads);
  EXPECT_TRUE(first == pattern(3 << 20, 1)) << first.size() << " bytes";
  // 3145728 bytes in reads of 65536 are 48 full reads, and a further one may be needed to learn
  // that the stream has ended, hence "at least".
  EXPECT_GE(reads, 48u);
  // WebView2 may rewind a stream before it reads it.
  LARGE_INTEGER start{};
  // The first drain left the stream at its end. After going back to 0 it must give the same bytes
  // again, this time in reads of 1 MiB, so the content may not depend on the size of the reads.
  ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_TRUE(drain(stream, 1 << 20) == first);
}

TEST_F(WebView2Adapter, MediaFilesAnswerByteRanges) {
  struct Case {
    std::wstring path;
    std::wstring range;  // empty: none
    int status;
    // The part of the whole file expected as the body. Both are 0 for a range that cannot be
    // satisfied, whose body is empty.
    std::uint64_t first, length;
    std::string content_range;  // empty: none
  };
  const std::string music = pattern(300000, 2);
  // Both ends of a range are included, so "bytes=0-99" is 100 bytes. "bytes=-10" means the last
  // ten: 300000 - 10 = 299990 up to 299999. The last byte is 299999, so a range that starts at
  // 300000 has nothing to give and is answered 416 with the size alone.
  const std::vector<Case> cases = {
      {L"music.ogg", L"", 200, 0, 300000, ""},
      {L"music.ogg", L"bytes=0-99", 206, 0, 100, "bytes 0-99/300000"},
      {L"music.ogg", L"bytes=200000-", 206, 200000, 100000, "bytes 200000-299999/300000"},
      {L"music.ogg", L"bytes=-10", 206, 299990, 10, "bytes 299990-299999/300000"},
      {L"music.ogg", L"bytes=300000-", 416, 0, 0, "bytes */300000"},
      {L"music.ogg", L"bytes=0-1,5-9", 200, 0, 300000, ""},  // several ranges: the whole file
      {L"beep.ogg", L"bytes=1000-1999", 206, 1000, 1000, "bytes 1000-1999/4000"},  // in memory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.path + L" " + c.range));
    Fields fields;
    if (!c.range.empty()) fields.emplace_back(L"Range", c.range);
    auto served = serve(L"GET", L"https://tess.localhost/assets/v1/s.k3x9/" + c.path, fields);
    expect_completed_once(served->trace);
    ASSERT_TRUE(served->core && served->trace.response);
    const FakeResponse& got = *served->trace.response;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, to_utf16(reason_phrase(c.status)));
    // The adapter keeps the handler's headers and appends its own in this order. accept-ranges and
    // content-length are expected on a full 200 answer and on a 416 as well, content-range where
    // the row names one.
    HeaderFields fields_sent = served->core->headers;
    fields_sent.emplace_back("accept-ranges", "bytes");
    if (!c.content_range.empty()) fields_sent.emplace_back("content-range", c.content_range);
    fields_sent.emplace_back("content-length", std::to_string(c.length));
    EXPECT_EQ(got.headers, header_lines(fields_sent));
    const std::string whole = read_file_body(*served->core);
    const std::string part = drain(got.content.get(), 8192);
    EXPECT_TRUE(part ==
                whole.substr(static_cast<std::size_t>(c.first), static_cast<std::size_t>(c.length)))
        << part.size() << " bytes";
  }

  // A file no media element plays keeps the handler's answer, range or not.
  auto image = serve(L"GET", L"https://tess.localhost/assets/v1/s.k3x9/sprites/hero.png",
                     {{L"Range", L"bytes=0-9"}});
  // The Range header is ignored for an image: status 200, all 20000 bytes and exactly the
  // handler's headers, without the accept-ranges line that media files get.
  ASSERT_TRUE(image->core && image->trace.response);
  EXPECT_EQ(image->trace.response->status, 200);
  EXPECT_EQ(image->trace.response->headers, header_lines(image->core->headers));
  EXPECT_EQ(drain(image->trace.response->content.get(), 8192).size(), 20000u);
}

}  // namespace
}  // namespace tess::shell
