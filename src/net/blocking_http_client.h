// BlockingHttpClient: the fetcher's HTTP client for requests to other servers than the game's,
// made from threads that may block (the updater's).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/disk.h"
#include "base/expected.h"
#include "base/runtime.h"
#include "net/fetch_error.h"

namespace tess {

namespace detail {
class HttpClient;
}

// The HTTP client of Net, for GET requests to any server from a thread that may block (the
// updater's, on the blocking pool). Each object has a user agent, time limits, connections and
// threads of its own (the network thread, and one that hands results over); the proxy is the
// desktop's, as for Net. Thread-safe: get() may be called from several threads at once.
class BlockingHttpClient {
 public:
  struct Options {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest wait for the next data of an answer (header fields or body).
    std::chrono::milliseconds read_timeout{20'000};
    // As NetOptions::ca_file.
    std::string ca_file;
  };

  // Builds the client and starts its threads; the description of the failure if it cannot be
  // built.
  static Expected<std::unique_ptr<BlockingHttpClient>, std::string> create(Options options);
  ~BlockingHttpClient();
  BlockingHttpClient(const BlockingHttpClient&) = delete;
  BlockingHttpClient& operator=(const BlockingHttpClient&) = delete;

  // GETs the absolute http(s) `url`, in one attempt bounded by `total_timeout`, and returns the
  // body of a 2xx answer byte for byte as it arrived (no content coding is asked for or undone).
  // Follows up to 10 redirects, from an https URL to https ones only. Any other status is Status;
  // a failure is Message with a description alone: "body larger than {max_bytes} bytes" when
  // the body is announced or arrives longer than `max_bytes`, "cancelled" as soon as `stop` is
  // requested (whatever the transfer is waiting for; a lookup of the desktop's proxy before it
  // starts is not cut short), kRefusedRedirect, or the client's own. Blocks the calling thread
  // until then.
  Expected<Bytes, FetchError> get(const std::string& url, std::size_t max_bytes,
                                  std::chrono::milliseconds total_timeout,
                                  std::stop_token stop = {}) const;

 private:
  BlockingHttpClient() = default;

  std::unique_ptr<detail::HttpClient> client_;
  // Runs the requests' tasks, which only ever wait, on `thread_`: an executor that outlives
  // every result the network thread hands to it.
  mutable asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace tess
