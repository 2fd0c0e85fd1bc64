// The fetcher: every request this program sends to the game server.
//
// One Net exists per run, shared through std::shared_ptr. It holds the server origin, one HTTP
// client (so connections to the server are reused by every request), a limit of 12 concurrent
// file downloads, and a record of foreground network activity that background work consults
// through wait_until_idle().
//
// Operations:
//   fetch_file        content-addressed files; up to 4 attempts; holds one of the 12 permits;
//                     counts as activity
//   fetch_file_paced  the same, with the body read at the background rate; not activity
//   fetch_file_to     either of those for a body that may be large: past a threshold it is written
//                     to a file as it arrives instead of held in memory
//   fetch_document    small documents that must be fresh; 1 attempt with the caller's time limit;
//                     no permit; activity
//   forward           the web client's API calls; 1 attempt; every status is a result; no permit;
//                     activity
//   wait_until_idle   returns once the network has been quiet for a given period
//
// Thread-safe: every operation may be called from any number of tasks at once. Nothing here logs;
// callers log the texts of the errors they get.
//
// Every URL is the origin followed by the path or target as given, except that bytes that cannot
// appear in a URL's path or query (controls, space, non-ASCII, '#', '"', '<', '>', '\', '^', '`',
// '{', '|', '}', '[', ']', and a '%' not followed by two hex digits) are percent-encoded, and a
// "/" is put in front of a target that lacks one. Nothing is normalised: "/../x" goes out as is.
// So a request can never leave the origin's host, whatever its path holds.
//
// Lifetime: an operation in progress keeps its Net alive. REQUIRES: the executor that runs the
// calling tasks (the Runtime) outlives every operation.
//
// BlockingHttpClient (net/blocking_http_client.h) is the same HTTP client for requests to other
// servers, made from threads that may block (the updater's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk.h"
#include "base/expected.h"
#include "base/runtime.h"
#include "net/blocking_http_client.h"
#include "net/fetch_error.h"
#include "net/fetched_body.h"

namespace tess {

// Time limits and rates. The defaults are the program's; tests may shorten them.
struct NetOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the next data of an answer (header fields or body). Time spent holding
  // back a paced body does not count.
  std::chrono::milliseconds read_timeout{20'000};
  // Whole request: connecting, sending and reading the whole body, unless the operation sets its
  // own limit.
  std::chrono::milliseconds total_timeout{600'000};
  // Pauses before the second, third and fourth attempt of a file fetch.
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::milliseconds(400),
                                                      std::chrono::milliseconds(1'500),
                                                      std::chrono::milliseconds(4'000)};
  // Bytes per second of fetch_file_paced.
  double background_rate = 262'144;
  // Concurrent fetch_file and fetch_file_paced calls talking to the server.
  std::size_t permits = 12;
  // A PEM file of the certificate authorities that servers are verified against; empty: the
  // system's. For tests that run a TLS server of their own.
  std::string ca_file;
};

// The answer to a forwarded API call.
struct ForwardResponse {
  int status = 0;
  // The answer's content-type; none if absent or if it holds a byte that is neither a tab nor
  // printable ASCII.
  std::optional<std::string> content_type;
  Bytes body;
};

namespace detail {
class HttpClient;
}

class Net : public std::enable_shared_from_this<Net> {
 public:
  // Builds the HTTP client and starts its network thread. `origin` is scheme and host (and
  // port), without a trailing slash. Returns the description of the failure if the client cannot
  // be built; the program then stops with "http client: " and that text.
  static Expected<std::shared_ptr<Net>, std::string> create(std::string origin,
                                                            NetOptions options = {});
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& origin() const { return origin_; }

  // The whole body of a 2xx answer for `path` (which starts with "/").
  // Up to 4 attempts with pauses of 400, 1500 and 4000 ms between them, holding one permit
  // throughout. A failed connection, a timeout, a body cut short, or status 408, 429 or >= 500
  // leads to the next attempt; after the last one the error is Message "{path}: {description}"
  // or "{path}: HTTP {status}" of that attempt. Any other status ends at once with Status.
  // Sends "cache-control: no-cache". Counts as foreground activity.
  Task<Expected<Bytes, FetchError>> fetch_file(std::string path);

  // As fetch_file, but once n bytes of the body have arrived, no more is read before
  // n / background_rate seconds after the header fields arrived (and the call does not return
  // before the whole body's share of time has passed). Does not count as activity.
  Task<Expected<Bytes, FetchError>> fetch_file_paced(std::string path);

  // fetch_file (or, with `paced`, fetch_file_paced) for a body that may be large: past the
  // threshold it goes to the file `spill` names instead of memory, hashed as it arrives, so that
  // a file of any size costs no more memory than the threshold. A failed attempt removes its
  // file. Where the file cannot be made or written (a full disk), the body is kept in memory
  // after all, as fetch_file keeps it.
  Task<Expected<FetchedBody, FetchError>> fetch_file_to(std::string path, SpillTo spill,
                                                        bool paced);

  // The whole body of a 2xx answer for `path`, in one attempt bounded by `limit` (in place of
  // the total timeout). Any other status is Status; a failure is Message with the client's
  // description alone. Sends "cache-control: no-store". Takes no permit; counts as activity.
  Task<Expected<Bytes, FetchError>> fetch_document(std::string path,
                                                   std::chrono::milliseconds limit);

  // Sends one request with `method` to `target` (path and query) carrying only the content type
  // (if any) and the body (if not empty), and returns whatever the server answers, error statuses
  // included. Message "invalid HTTP method" if `method` is not an HTTP token; Message with the
  // client's description if no complete answer arrives. Takes no permit; counts as activity.
  Task<Expected<ForwardResponse, FetchError>> forward(std::string method, std::string target,
                                                      std::optional<std::string> content_type,
                                                      Bytes body);

  // Returns once no fetch_file, fetch_document or forward is in progress and the last one ended
  // at least `quiet` ago (before any ended: since this Net was created). Checks no more often
  // than every 250 ms.
  Task<void> wait_until_idle(std::chrono::milliseconds quiet);

  // Number of foreground calls in progress.
  std::size_t active() const { return active_.load(); }
  // Number of file downloads in progress (fetch_file, fetch_file_paced, fetch_file_to), the
  // background ones included.
  std::size_t downloads() const { return downloads_.load(); }
  // CPU time the network thread has used so far (for benchmarks).
  std::chrono::nanoseconds network_cpu_time() const;

 private:
  // Marks one foreground call for as long as it lives, whichever way the call ends.
  class ActivityMark {
   public:
    explicit ActivityMark(Net& net);
    ~ActivityMark();
    ActivityMark(const ActivityMark&) = delete;
    ActivityMark& operator=(const ActivityMark&) = delete;

   private:
    Net& net_;
  };

  Net(std::string origin, NetOptions options, std::unique_ptr<detail::HttpClient> client);

  Task<Expected<FetchedBody, FetchError>> retrying_fetch(std::string path, double rate,
                                                         std::optional<SpillTo> spill);
  std::string url_for(std::string_view target) const;

  const std::string origin_;
  const NetOptions options_;
  AsyncSemaphore permits_;
  std::atomic<std::size_t> active_{0};
  std::atomic<std::size_t> downloads_{0};
  std::mutex last_activity_mu_;
  Clock::time_point last_activity_;
  // Last, so that it goes first: nothing below may outlive the members above.
  std::unique_ptr<detail::HttpClient> client_;
};

}  // namespace tess
