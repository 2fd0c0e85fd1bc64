// The HTTP client of the fetcher (Net) and of BlockingHttpClient: one libcurl multi handle
// driven by one network thread. Part of net/ only: the other layers go through Net or
// BlockingHttpClient.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/disk.h"
#include "base/expected.h"
#include "base/runtime.h"
#include "net/fetched_body.h"

namespace tess {

// The protocols (libcurl's list) that a redirect of a request for `url` may lead to. A request
// made over https is never redirected out of it: from https only https; from http, both.
const char* redirect_protocols(std::string_view url);

namespace detail {

// Whether `status` is a 2xx one: the answers whose body is the result.
constexpr bool is_success(int status) {
  return status >= 200 && status <= 299;
}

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
  Expected<void, std::string> configure(Transfer& t) const;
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

}  // namespace detail

}  // namespace tess
