#include "net/net.h"

#include <brotli/decode.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/use_future.hpp>

#include "base/text.h"
#include "config.h"
#include "store/store.h"
#include "net/system_proxy.h"
#include "platform/platform.h"

namespace tess {

namespace detail {

// What one transfer sends.
struct HttpRequest {
  std::string method;  // an HTTP token
  std::string url;
  std::string proxy;  // as libcurl takes it; empty: libcurl's own choice (the environment)
  std::vector<std::string> fields;  // "name: value", sent in addition to the client's own
  Bytes body;                       // empty: the request has no body
  std::chrono::milliseconds total_timeout{};
  double rate = 0;  // > 0: read the body at most this many bytes per second since its start
  // false: only the body of a 2xx answer is collected; any other answer's body is left unread
  // (a small one with a known length is read and dropped, to keep the connection).
  bool keep_any_body = false;
  // Set: a body past the threshold goes to this file, hashed as it arrives.
  std::optional<SpillTo> spill;
  // > 0: a 2xx body longer than this (by its announced length, or as it arrives) ends the
  // transfer with "body larger than {max_body} bytes".
  std::size_t max_body = 0;
  // true: no content coding is asked for, and the body is kept byte for byte as it arrives.
  bool raw_body = false;
  // Once stop is requested, the transfer ends at once with "cancelled".
  std::stop_token stop;
};

// What one transfer got.
struct HttpResult {
  // Set when no complete answer arrived: the client's description of the failure. A failure
  // after the status of a rejected answer was known is not one: the status is the result.
  std::optional<std::string> error;
  int status = 0;
  std::optional<std::string> content_type;  // raw value of the final answer's field
  Bytes body;
  // With HttpRequest::spill, a body past the threshold: the file holding it (`body` is then
  // empty) and its content hash.
  std::optional<TempFile> file;
  std::string file_hash;
  Clock::time_point headers_at;  // when the final answer's header fields were complete
};

// The HTTP client: one libcurl multi handle, driven by one network thread, so that every request
// of the run shares one pool of connections (and one DNS cache). Requests are set up on the
// calling thread, handed to the network thread through a queue, and completed by posting the
// caller's continuation to its own executor. The network thread blocks only in curl_multi_poll.
class HttpClient {
 public:
  struct Settings {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds read_timeout;
    std::string ca_file;  // empty: the system's certificate authorities
  };

  static Expected<std::unique_ptr<HttpClient>, std::string> create(Settings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<HttpResult> perform(HttpRequest request);
  std::chrono::nanoseconds cpu_time() const;

 private:
  struct Transfer;

  HttpClient(CURLM* multi, Settings settings) : multi_(multi), settings_(std::move(settings)) {}

  // Prepares the easy handle; the description of the failure if that is impossible.
  std::optional<std::string> configure(Transfer& t) const;
  void submit(std::shared_ptr<Transfer> t);

  // Network thread.
  void run();
  void start(std::shared_ptr<Transfer> t);
  void finish(CURL* easy, CURLcode code);
  // Resumes paused transfers that are due, ends stalled ones, and returns how long the thread
  // may sleep before the next such event.
  int sweep();
  static void complete(std::shared_ptr<Transfer> t);

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
  static int on_prereq(void* user, char*, char*, int, int);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

  CURLM* const multi_;
  const Settings settings_;
  // Where the desktop's proxy settings are looked up when they are not in the cache: such a
  // lookup may block, and must not hold up a worker of the runtime.
  BlockingPool proxy_lookups_{1};
  std::thread thread_;

  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;

  // Network thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

namespace {

// Answers with an error status and a body no longer than this are read and dropped rather than
// cut off, so that their connection stays usable.
constexpr curl_off_t kSmallErrorBody = 64 * 1024;
constexpr long kBufferSize = 128 * 1024;
constexpr auto kIdleWait = std::chrono::seconds(60);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_https(std::string_view url) {
  return iequals(url.substr(0, 8), "https://");
}

std::string body_too_large(std::size_t max_body) {
  return fmt::format("body larger than {} bytes", max_body);
}

// Undoes the content coding of an answer's body piece by piece, and knows whether the coded
// stream came to its end. The client decodes bodies itself because libcurl's decoders hand over
// what they made of a gzip or brotli stream that stops early as if it were the whole body.
class BodyDecoder {
 public:
  // A decoder for the value of a content-encoding field; none for a coding it cannot undo.
  // "identity" (or an empty value) is no coding at all and also gives none, with *plain set.
  static std::unique_ptr<BodyDecoder> for_coding(std::string_view coding, bool* plain) {
    *plain = coding.empty() || iequals(coding, "identity");
    if (*plain) return nullptr;
    std::unique_ptr<BodyDecoder> d(new BodyDecoder);
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip") || iequals(coding, "deflate")) {
      // 32: a gzip or a zlib header, whichever comes.
      if (inflateInit2(&d->zlib_, 15 + 32) != Z_OK) return nullptr;
      d->zlib_ready_ = true;
    } else if (iequals(coding, "br")) {
      d->brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (!d->brotli_) return nullptr;
    } else {
      return nullptr;
    }
    return d;
  }

  ~BodyDecoder() {
    if (zlib_ready_) inflateEnd(&zlib_);
    if (brotli_) BrotliDecoderDestroyInstance(brotli_);
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Appends what `data` decodes to; false if it is not a valid continuation of the stream.
  // Bytes after the end of the coded stream are ignored.
  bool feed(std::string_view data, Bytes& out) {
    if (ended_) return true;
    unsigned char buffer[64 * 1024];
    if (brotli_) {
      auto next_in = reinterpret_cast<const std::uint8_t*>(data.data());
      std::size_t avail_in = data.size();
      while (true) {
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        auto r = BrotliDecoderDecompressStream(brotli_, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        if (r == BROTLI_DECODER_RESULT_ERROR) return false;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
          ended_ = true;
          return true;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
      }
    }
    zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zlib_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      zlib_.next_out = buffer;
      zlib_.avail_out = sizeof buffer;
      int r = inflate(&zlib_, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zlib_.avail_out);
      if (r == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      if (zlib_.avail_in == 0 && zlib_.avail_out != 0) return true;
    }
  }

  bool ended() const { return ended_; }

 private:
  BodyDecoder() = default;

  z_stream zlib_{};
  bool zlib_ready_ = false;
  BrotliDecoderState* brotli_ = nullptr;
  bool ended_ = false;
};

}  // namespace

struct HttpClient::Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(fields);
  }

  HttpRequest request;
  HttpResult result;
  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  Waiter waiter;

  // Network thread only.
  Clock::time_point last_data;  // last sign of life from the server
  bool paused = false;          // holding back the body until resume_at
  Clock::time_point resume_at;
  bool status_seen = false;
  bool rejected = false;   // the status was not accepted: the body is not collected
  bool drop_body = false;  // ... but read and dropped to keep the connection
  curl_off_t uploaded = 0;
  std::optional<std::string> stall;  // why the network thread ended the transfer itself
  std::string coding;                // content-encoding of the latest answer
  bool coded = false;                // the body arrives coded, through `decoder`
  std::unique_ptr<BodyDecoder> decoder;
  std::optional<std::string> coding_error;  // the body does not decode
  std::uint64_t body_size = 0;              // bytes of the body kept so far, wherever they are
  std::optional<ContentHasher> hasher;      // with result.file: the hash of what it holds
  Bytes decoded;                            // a coded body's latest piece, on its way to a file
  bool spill_failed = false;                // the spill file could not be made or written
  std::optional<std::string> keep_error;    // the body is lost, or over request.max_body
  // Wakes the network thread when request.stop is requested.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  // Keeps the next piece of the body: in memory, or in the spill file once the body is past
  // the threshold. False (with keep_error) if the body is lost.
  bool keep(std::string_view piece);
  // Moves the body from memory to a new spill file; if that fails, the body stays in memory.
  void start_file();
  // A spill file that cannot be made or written (a full disk, say) does not fail the download:
  // what it holds is read back and the body goes on in memory, as a small one does. False (with
  // keep_error) if its first `whole` bytes cannot be read back.
  bool back_to_memory(std::uint64_t whole);
};

Expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(Settings settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return unexpected(std::string(curl_easy_strerror(global)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL)) return unexpected(std::string("libcurl lacks TLS"));
  if (!(info->features & CURL_VERSION_LIBZ) || !(info->features & CURL_VERSION_BROTLI)) {
    return unexpected(std::string("libcurl lacks gzip or brotli decoding"));
  }
  CURLM* multi = curl_multi_init();
  if (!multi) return unexpected(std::string("cannot create a libcurl multi handle"));
  std::unique_ptr<HttpClient> client(new HttpClient(multi, std::move(settings)));
  try {
    client->thread_ = std::thread([c = client.get()] { c->run(); });
  } catch (const std::system_error& e) {
    return unexpected(fmt::format("cannot start the network thread: {}", e.what()));
  }
  return client;
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(multi_);
}

std::chrono::nanoseconds HttpClient::cpu_time() const {
  const auto seconds = platform::thread_cpu_seconds(
      static_cast<std::uintptr_t>(const_cast<std::thread&>(thread_).native_handle()));
  if (!seconds) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*seconds * 1e9));
}

std::optional<std::string> HttpClient::configure(Transfer& t) const {
  t.easy = curl_easy_init();
  if (!t.easy) return "cannot create a libcurl easy handle";
  CURL* e = t.easy;
  const HttpRequest& r = t.request;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(r.url));
  if (!r.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
  if (!settings_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (!r.raw_body) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,br");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // BodyDecoder does it
  if (r.max_body > 0) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpClient::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  bool has_content_type = false;
  for (const auto& f : r.fields) {
    if (iequals(std::string_view(f).substr(0, 13), "content-type:") ||
        iequals(std::string_view(f).substr(0, 13), "content-type;")) {
      has_content_type = true;
    }
  }
  // The client's own fields; "Expect:" keeps libcurl from holding back a large body for a
  // 100-continue that many servers never send.
  std::vector<const char*> fields = {"accept: */*", "Expect:"};
  if (!r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    // A body switches libcurl to POST; the method stays the one asked for.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // libcurl labels a body as a form unless told otherwise; only the caller's type goes out.
    if (!has_content_type) fields.push_back("Content-Type:");
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpClient::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }
  for (const auto& f : r.fields) fields.push_back(f.c_str());
  for (const char* f : fields) {
    curl_slist* next = curl_slist_append(t.fields, f);
    if (!next) return "out of memory";
    t.fields = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.fields);
  return std::nullopt;
}

Task<HttpResult> HttpClient::perform(HttpRequest request) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  if (auto proxy = system_proxy::cached_for_url(t->request.url)) {
    t->request.proxy = std::move(*proxy);
  } else {
    // Named, not a temporary of the co_await expression: GCC 12 may destroy those twice.
    auto lookup = [url = t->request.url] { return system_proxy::for_url(url); };
    auto looked_up = co_await run_blocking(proxy_lookups_, std::move(lookup));
    if (looked_up) t->request.proxy = std::move(*looked_up);
  }
  if (auto failure = configure(*t)) {
    HttpResult r;
    r.error = std::move(*failure);
    co_return r;
  }
  if (t->request.stop.stop_possible()) {
    t->on_stop.emplace(t->request.stop, [multi = multi_] { curl_multi_wakeup(multi); });
  }
  // The initiation captures nothing that owns: GCC 12 may destroy temporaries of a co_await
  // expression twice.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, transfer = &t](auto handler) {
        (*transfer)->waiter = Waiter(std::move(handler));
        submit(*transfer);
      },
      asio::use_awaitable);
  HttpResult result = std::move(t->result);
  co_return result;
}

void HttpClient::submit(std::shared_ptr<Transfer> t) {
  {
    std::unique_lock lk(mu_);
    if (stopping_) {
      lk.unlock();
      t->result.error = "the HTTP client has shut down";
      complete(std::move(t));
      return;
    }
    incoming_.push_back(std::move(t));
  }
  curl_multi_wakeup(multi_);
}

void HttpClient::complete(std::shared_ptr<Transfer> t) {
  Waiter waiter = std::move(t->waiter);
  // From here the caller holds the only reference: the handle is cleaned up on its thread.
  t.reset();
  waiter.resume();
}

void HttpClient::run() {
  std::vector<std::shared_ptr<Transfer>> batch;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
      batch.swap(incoming_);
    }
    for (auto& t : batch) start(std::move(t));
    batch.clear();

    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    int wait_ms = sweep();
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }

  // Shutting down: whatever is still pending ends with an error.
  std::vector<std::shared_ptr<Transfer>> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(incoming_);
  }
  for (auto& [easy, t] : running_) {
    curl_multi_remove_handle(multi_, easy);
    pending.push_back(std::move(t));
  }
  running_.clear();
  for (auto& t : pending) {
    t->result.error = "the HTTP client has shut down";
    complete(std::move(t));
  }
}

void HttpClient::start(std::shared_ptr<Transfer> t) {
  CURL* easy = t->easy;
  t->last_data = Clock::now();
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    t->result.error = curl_multi_strerror(rc);
    complete(std::move(t));
    return;
  }
  running_.emplace(easy, std::move(t));
}

void HttpClient::finish(CURL* easy, CURLcode code) {
  auto it = running_.find(easy);
  if (it == running_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  running_.erase(it);
  curl_multi_remove_handle(multi_, easy);

  HttpResult& r = t->result;
  if (t->stall) {
    r.error = std::move(*t->stall);
  } else if (t->keep_error) {
    r.error = std::move(*t->keep_error);
  } else if (t->coding_error) {
    r.error = std::move(*t->coding_error);
  } else if (t->rejected) {
    // The status is the answer; how its body ended does not matter.
    r.body.clear();
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && is_https(t->request.url)) {
    // The URL itself is https, so only a redirect can have led elsewhere.
    r.error = std::string(kRefusedRedirect);
  } else if (code == CURLE_FILESIZE_EXCEEDED && t->request.max_body > 0) {
    r.error = body_too_large(t->request.max_body);
  } else if (code != CURLE_OK) {
    r.error = t->error_text[0] != '\0' ? std::string(t->error_text) : curl_easy_strerror(code);
  } else {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    if (!t->request.keep_any_body && (status < 200 || status > 299)) r.body.clear();
    if (t->coded && !(t->decoder && t->decoder->ended())) {
      r.error = fmt::format("the {}-coded body ends before its coded stream does", t->coding);
    }
  }
  if (r.error || r.status < 200 || r.status > 299) r.file.reset();
  if (r.error) r.body.clear();
  if (r.file) r.file_hash = t->hasher->finish();
  complete(std::move(t));
}

int HttpClient::sweep() {
  const auto now = Clock::now();
  auto next = now + kIdleWait;
  std::vector<CURL*> stalled;
  for (auto& [easy, t] : running_) {
    if (t->request.stop.stop_requested()) {
      t->stall = "cancelled";
      stalled.push_back(easy);
      continue;
    }
    if (t->paused && t->resume_at <= now) {
      t->paused = false;
      t->last_data = now;
      // May hand over the held-back piece at once, and pause again.
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (t->paused) {
      next = std::min(next, t->resume_at);
      continue;
    }
    auto deadline = t->last_data + settings_.read_timeout;
    if (deadline <= now) {
      stalled.push_back(easy);
    } else {
      next = std::min(next, deadline);
    }
  }
  for (CURL* easy : stalled) {
    auto& t = *running_.at(easy);
    if (!t.stall) {
      t.stall = fmt::format("Operation timed out: no data received for {} milliseconds",
                            settings_.read_timeout.count());
    }
    finish(easy, CURLE_OPERATION_TIMEDOUT);
  }
  if (!stalled.empty()) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
}

std::size_t HttpClient::on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  const auto now = Clock::now();
  t.last_data = now;
  if (t.status_seen) return len;  // trailer fields after the body
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer begins (after a redirect or an interim answer): forget the previous one.
    t.result.content_type.reset();
    t.coding.clear();
  } else if (trim_whitespace(line).empty()) {
    t.result.headers_at = now;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const auto name = trim_whitespace(line.substr(0, colon));
    if (!t.result.content_type && iequals(name, "content-type")) {
      t.result.content_type = std::string(trim_whitespace(line.substr(colon + 1)));
    } else if (iequals(name, "content-encoding")) {
      t.coding = std::string(trim_whitespace(line.substr(colon + 1)));
    }
  }
  return len;
}

std::size_t HttpClient::on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const auto now = Clock::now();
  t.last_data = now;
  if (!t.status_seen) {
    t.status_seen = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.result.status = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!t.request.keep_any_body && (status < 200 || status > 299)) {
      t.rejected = true;
      t.drop_body = length >= 0 && length <= kSmallErrorBody;
    } else {
      bool plain = true;
      if (!t.request.raw_body) t.decoder = BodyDecoder::for_coding(t.coding, &plain);
      t.coded = !plain;
      if (t.coded && !t.decoder) {
        t.coding_error = fmt::format("unsupported content coding \"{}\"", t.coding);
        return 0;
      }
      const auto& spill = t.request.spill;
      if (spill && length > 0 && static_cast<std::uint64_t>(length) > spill->threshold) {
        t.start_file();
      }
      if (!t.result.file && plain && length > 0) {
        t.result.body.reserve(static_cast<std::size_t>(length));
      }
    }
  }
  if (t.rejected) return t.drop_body ? len : 0;  // 0 ends the transfer
  if (t.request.rate > 0) {
    // Once n bytes have arrived, the next piece waits until n / rate seconds after the header
    // fields. A paused piece is handed over again when the network thread resumes the transfer.
    auto due = t.result.headers_at +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                   static_cast<double>(t.body_size) / t.request.rate));
    if (now < due) {
      t.paused = true;
      t.resume_at = due;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (!t.coded) return t.keep(std::string_view(data, len)) ? len : 0;
  t.decoded.clear();
  if (!t.decoder->feed(std::string_view(data, len), t.decoded)) {
    t.coding_error = fmt::format("the body does not decode as {}", t.coding);
    return 0;  // ends the transfer
  }
  return t.keep(t.decoded) ? len : 0;
}

bool HttpClient::Transfer::keep(std::string_view piece) {
  if (request.max_body > 0 && piece.size() > request.max_body - body_size) {
    keep_error = body_too_large(request.max_body);
    return false;
  }
  body_size += piece.size();
  if (result.file) {
    if (!result.file->append(piece)) {
      hasher->update(piece);
      return true;
    }
    if (!back_to_memory(body_size - piece.size())) return false;
  }
  result.body.append(piece);
  if (request.spill && !spill_failed && result.body.size() > request.spill->threshold) {
    start_file();
  }
  return true;
}

void HttpClient::Transfer::start_file() {
  auto file = TempFile::create(request.spill->path);
  if (!file || file->append(result.body)) {
    spill_failed = true;
    return;  // the file, if made, is removed with `file`
  }
  result.file.emplace(std::move(*file));
  hasher.emplace();
  hasher->update(result.body);
  Bytes().swap(result.body);
}

bool HttpClient::Transfer::back_to_memory(std::uint64_t whole) {
  spill_failed = true;
  hasher.reset();
  // The file holds the `whole` bytes before the failed piece, and perhaps some of that piece.
  auto bytes = read_whole_file(result.file->path());
  result.file.reset();
  if (!bytes || bytes->size() < whole) {
    keep_error = fmt::format("cannot read back the part of the body kept in {}",
                             request.spill->path.string());
    return false;
  }
  bytes->resize(static_cast<std::size_t>(whole));
  result.body = std::move(*bytes);
  return true;
}

int HttpClient::on_prereq(void* user, char*, char*, int, int) {
  // The connection is ready and the request goes out now: the wait for the answer starts here.
  static_cast<Transfer*>(user)->last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int HttpClient::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_data = Clock::now();
  }
  return 0;
}

}  // namespace detail

namespace {

// Bytes that may stand for themselves in a URL's path or query.
bool url_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// An HTTP method is a token.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// A field value may hold tabs and visible ASCII and, as opaque data, bytes from 0x80 up.
bool valid_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// A content type that can be shown as text: tabs and printable ASCII only.
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

std::string FetchError::text() const {
  if (kind_ == Kind::Status) return fmt::format("HTTP {}", code_);
  return message_;
}

const char* redirect_protocols(std::string_view url) {
  return detail::is_https(url) ? "https" : "http,https";
}

Expected<std::shared_ptr<Net>, std::string> Net::create(std::string origin, NetOptions options) {
  auto client =
      detail::HttpClient::create({fmt::format("TessDesktop/{}", config::kVersion),
                                  options.connect_timeout, options.read_timeout, options.ca_file});
  if (!client.has_value()) return unexpected(client.error());
  return std::shared_ptr<Net>(
      new Net(std::move(origin), std::move(options), std::move(client).value()));
}

Net::Net(std::string origin, NetOptions options, std::unique_ptr<detail::HttpClient> client)
    : origin_(std::move(origin)),
      options_(std::move(options)),
      permits_(options_.permits),
      last_activity_(Clock::now()),
      client_(std::move(client)) {}

Net::~Net() = default;

Net::ActivityMark::ActivityMark(Net& net) : net_(net) {
  net_.active_.fetch_add(1);
}

Net::ActivityMark::~ActivityMark() {
  net_.active_.fetch_sub(1);
  std::lock_guard lk(net_.last_activity_mu_);
  net_.last_activity_ = Clock::now();
}

std::chrono::nanoseconds Net::network_cpu_time() const {
  return client_->cpu_time();
}

std::string Net::url_for(std::string_view target) const {
  std::string url = origin_;
  url.reserve(origin_.size() + target.size() + 1);
  if (target.empty() || target.front() != '/') url += '/';
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    bool escape_kept = c == '%' && i + 2 < target.size() &&
                       std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(target[i + 2]));
    if (escape_kept || url_char(c)) {
      url += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(url), "%{:02X}", c);
    }
  }
  return url;
}

// GCC 12 inlines Asio's coroutine-frame operator new in the coroutines below and then takes the
// frame's own operator delete for a mismatch; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<Expected<FetchedBody, FetchError>> Net::retrying_fetch(std::string path, double rate,
                                                            std::optional<SpillTo> spill) {
  auto self = shared_from_this();
  // Counted from the start, while waiting for a permit too: whoever waits for downloads to end
  // must not slip in between.
  downloads_.fetch_add(1);
  struct Counted {
    std::atomic<std::size_t>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{downloads_};
  AsyncSemaphore::Permit permit = co_await permits_.acquire();
  const std::string url = url_for(path);
  std::string last_error;
  const std::size_t attempts = options_.retry_pauses.size() + 1;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(options_.retry_pauses[attempt - 1]);
    detail::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.fields = {"cache-control: no-cache"};
    request.total_timeout = options_.total_timeout;
    request.rate = rate;
    request.spill = spill;
    detail::HttpResult r = co_await client_->perform(std::move(request));
    if (r.error) {
      last_error = fmt::format("{}: {}", path, *r.error);
      continue;
    }
    if (is_success(r.status)) {
      if (rate > 0) {
        const std::uint64_t size = r.file ? r.file->size() : r.body.size();
        // The last piece, too, takes its share of time.
        auto due =
            r.headers_at + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(size) / rate));
        auto now = Clock::now();
        if (now < due) co_await sleep_for(due - now);
      }
      FetchedBody body{std::move(r.body), std::move(r.file), std::move(r.file_hash)};
      co_return body;
    }
    if (r.status >= 500 || r.status == 408 || r.status == 429) {
      last_error = fmt::format("{}: HTTP {}", path, r.status);
      continue;
    }
    co_return unexpected(FetchError::status(r.status));
  }
  co_return unexpected(FetchError::message(std::move(last_error)));
}

Task<Expected<Bytes, FetchError>> Net::fetch_file(std::string path) {
  auto self = shared_from_this();
  ActivityMark mark(*this);
  auto fetched = co_await retrying_fetch(std::move(path), 0, std::nullopt);
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  co_return std::move(fetched->bytes);
}

Task<Expected<Bytes, FetchError>> Net::fetch_file_paced(std::string path) {
  auto fetched = co_await retrying_fetch(std::move(path), options_.background_rate, std::nullopt);
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  co_return std::move(fetched->bytes);
}

Task<Expected<FetchedBody, FetchError>> Net::fetch_file_to(std::string path, SpillTo spill,
                                                           bool paced) {
  auto self = shared_from_this();
  std::optional<ActivityMark> mark;
  if (!paced) mark.emplace(*this);
  co_return co_await retrying_fetch(std::move(path), paced ? options_.background_rate : 0,
                                    std::move(spill));
}

Task<Expected<Bytes, FetchError>> Net::fetch_document(std::string path,
                                                      std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  ActivityMark mark(*this);
  detail::HttpRequest request;
  request.method = "GET";
  request.url = url_for(path);
  request.fields = {"cache-control: no-store"};
  request.total_timeout = limit;
  detail::HttpResult r = co_await client_->perform(std::move(request));
  if (r.error) co_return unexpected(FetchError::message(std::move(*r.error)));
  if (!is_success(r.status)) co_return unexpected(FetchError::status(r.status));
  co_return std::move(r.body);
}

Task<Expected<ForwardResponse, FetchError>> Net::forward(std::string method, std::string target,
                                                         std::optional<std::string> content_type,
                                                         Bytes body) {
  auto self = shared_from_this();
  ActivityMark mark(*this);
  if (!is_token(method)) co_return unexpected(FetchError::message("invalid HTTP method"));
  detail::HttpRequest request;
  if (content_type) {
    // A line break in a field value would let the page write header fields of its own.
    if (!valid_field_value(*content_type)) {
      co_return unexpected(FetchError::message("invalid content type"));
    }
    // libcurl drops a field written "name:" with nothing after it; "name;" sends it empty.
    request.fields.push_back(content_type->empty() ? "content-type;"
                                                   : "content-type: " + *content_type);
  }
  request.method = std::move(method);
  request.url = url_for(target);
  request.body = std::move(body);
  request.total_timeout = options_.total_timeout;
  request.keep_any_body = true;
  detail::HttpResult r = co_await client_->perform(std::move(request));
  if (r.error) co_return unexpected(FetchError::message(std::move(*r.error)));
  ForwardResponse out;
  out.status = r.status;
  if (r.content_type && printable_ascii(*r.content_type))
    out.content_type = std::move(r.content_type);
  out.body = std::move(r.body);
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Task<void> Net::wait_until_idle(std::chrono::milliseconds quiet) {
  auto self = shared_from_this();
  constexpr Clock::duration kMinimumStep = std::chrono::milliseconds(250);
  for (;;) {
    Clock::duration elapsed;
    {
      std::lock_guard lk(last_activity_mu_);
      elapsed = Clock::now() - last_activity_;
    }
    if (active_.load() == 0 && elapsed >= quiet) co_return;
    Clock::duration step = std::max<Clock::duration>(quiet - elapsed, kMinimumStep);
    co_await sleep_for(step);
  }
}

Expected<std::unique_ptr<BlockingHttpClient>, std::string> BlockingHttpClient::create(
    Options options) {
  auto client = detail::HttpClient::create({std::move(options.user_agent), options.connect_timeout,
                                            options.read_timeout, std::move(options.ca_file)});
  if (!client.has_value()) return unexpected(client.error());
  std::unique_ptr<BlockingHttpClient> out(new BlockingHttpClient);
  out->client_ = std::move(client).value();
  try {
    out->thread_ = std::thread([io = &out->io_] { io->run(); });
  } catch (const std::system_error& e) {
    return unexpected(fmt::format("cannot start the HTTP client's thread: {}", e.what()));
  }
  return out;
}

BlockingHttpClient::~BlockingHttpClient() {
  // The network thread first: it ends what is still pending and hands that to io_.
  client_.reset();
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

Expected<Bytes, FetchError> BlockingHttpClient::get(const std::string& url, std::size_t max_bytes,
                                                    std::chrono::milliseconds total_timeout,
                                                    std::stop_token stop) const {
  detail::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.total_timeout = total_timeout;
  request.max_body = max_bytes;
  request.raw_body = true;
  request.stop = std::move(stop);
  auto done = asio::co_spawn(io_, client_->perform(std::move(request)), asio::use_future);
  std::optional<detail::HttpResult> result;
  try {
    result.emplace(done.get());
  } catch (const std::exception& e) {
    return unexpected(FetchError::message(e.what()));
  }
  if (result->error) return unexpected(FetchError::message(std::move(*result->error)));
  if (!is_success(result->status)) return unexpected(FetchError::status(result->status));
  return std::move(result->body);
}

}  // namespace tess
