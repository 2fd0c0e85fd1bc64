#include "net/http_client.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/content_hash.h"
#include "base/text.h"
#include "net/body_decoder.h"
#include "net/fetch_error.h"
#include "net/system_proxy.h"
#include "platform/platform.h"

namespace tess {

namespace detail {

namespace {

// Answers with an error status and a body no longer than this are read and dropped rather than
// cut off, so that their connection stays usable.
constexpr curl_off_t kSmallErrorBody = 64 * 1024;
constexpr long kBufferSize = 128 * 1024;
constexpr auto kIdleWait = std::chrono::seconds(60);

bool is_https(std::string_view url) {
  return equals_ignoring_case(url.substr(0, 8), "https://");
}

std::string body_too_large(std::size_t max_body) {
  return fmt::format("body larger than {} bytes", max_body);
}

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

Expected<void, std::string> HttpClient::configure(Transfer& t) const {
  t.easy = curl_easy_init();
  if (!t.easy) return unexpected(std::string("cannot create a libcurl easy handle"));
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
    if (equals_ignoring_case(std::string_view(f).substr(0, 13), "content-type:") ||
        equals_ignoring_case(std::string_view(f).substr(0, 13), "content-type;")) {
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
    if (!next) return unexpected(std::string("out of memory"));
    t.fields = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.fields);
  return {};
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
  if (auto configured = configure(*t); !configured) {
    HttpResult r;
    r.error = configured.error();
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
    if (!t.result.content_type && equals_ignoring_case(name, "content-type")) {
      t.result.content_type = std::string(trim_whitespace(line.substr(colon + 1)));
    } else if (equals_ignoring_case(name, "content-encoding")) {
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

const char* redirect_protocols(std::string_view url) {
  return detail::is_https(url) ? "https" : "http,https";
}

}  // namespace tess
