/*
 * Turns the fetcher's operations into requests for one shared HttpClient and its results into
 * bytes, a status error or a message. The file operations all go through retrying_fetch, which
 * holds a permit while it tries, pauses and paces; fetch_document and forward ask the client once
 * and take no permit. Foreground operations keep an ActivityMark for their duration, and
 * wait_until_idle polls the count and end time the marks leave in the Net. Operations that call
 * shared_from_this need a Net owned by a shared_ptr, which create provides.
 */
#include "net/net.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "base/config.h"
#include "base/text.h"
#include "net/http_client.h"

namespace tess {

namespace {

// Bytes that may stand for themselves in a URL's path or query.
bool url_char(unsigned char c) {
  // '%' is missing from both tests, so url_for has to decide about it separately. '?' passes, so a
  // target may carry its query, while '#' does not and gets escaped.
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// An HTTP method is a token.
bool is_token(std::string_view s) {
  // all_of is true for an empty range, so without this test an empty method would pass as a token.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    // isalnum is undefined for negative values, which a plain char from 0x80 up can have; hence
    // the cast.
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// A field value may hold tabs and visible ASCII and, as opaque data, bytes from 0x80 up.
bool valid_field_value(std::string_view s) {
  // CR, LF and NUL lie below 0x20 and are refused. An empty value passes, and forward handles it
  // on its own.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}


}  // namespace

Expected<std::shared_ptr<Net>, std::string> Net::create(std::string origin, NetOptions options) {
  // The client gets copies of the option values, since options itself is moved into the Net
  // afterwards.
  auto client =
      detail::HttpClient::create({fmt::format("TessDesktop/{}", config::kVersion),
                                  options.connect_timeout, options.read_timeout, options.ca_file});
  if (!client.has_value()) return unexpected(client.error());
  return std::shared_ptr<Net>(
      new Net(std::move(origin), std::move(options), std::move(client).value()));
}

// The parameter has been moved from by the time permits_ is built, so the count is read from the
// member options_. That relies on options_ being declared before permits_.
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
  // Quiet time counts from the end of a call, so a long download does not use up the quiet period
  // while it runs.
  net_.last_activity_ = Clock::now();
}

std::chrono::nanoseconds Net::network_cpu_time() const {
  return client_->cpu_time();
}

// Example: "a b%2" becomes the origin plus "/a%20b%252": the slash is added, the space escaped,
// and the '%' escaped because only one character follows it. "/a%20b" goes out unchanged, so an
// already escaped path is not escaped twice. An empty target gives the origin plus "/".
std::string Net::url_for(std::string_view target) const {
  std::string url = origin_;
  url.reserve(origin_.size() + target.size() + 1);
  if (target.empty() || target.front() != '/') url += '/';
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    // The length test comes first and keeps the two look-ahead reads inside target. The hex digits
    // themselves are then copied by url_char on the next rounds.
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
  // Declared first and so destroyed last: the permit and the count below refer to members of this
  // Net and must be given back while it still exists.
  auto self = shared_from_this();
  // Counted from the start, while waiting for a permit too: whoever waits for downloads to end
  // must not slip in between.
  downloads_.fetch_add(1);
  struct Counted {
    std::atomic<std::size_t>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{downloads_};
  // Held until the coroutine ends, pauses and pacing included, so a fetch waiting to retry still
  // occupies a slot.
  AsyncSemaphore::Permit permit = co_await permits_.acquire();
  const std::string url = url_for(path);
  std::string last_error;
  // One attempt more than there are pauses: three pauses make four attempts, and an empty list
  // still makes one. Attempt 1 waits for retry_pauses[0], attempt 3 for retry_pauses[2].
  const std::size_t attempts = options_.retry_pauses.size() + 1;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(options_.retry_pauses[attempt - 1]);
    detail::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.fields = {"cache-control: no-cache"};
    request.total_timeout = options_.total_timeout;
    request.rate = rate;
    // Copied, not moved, because a later attempt needs it again.
    request.spill = spill;
    detail::HttpResult r = co_await client_->perform(std::move(request));
    if (r.error) {
      last_error = fmt::format("{}: {}", path, *r.error);
      continue;
    }
    if (detail::is_success(r.status)) {
      // A rate of 0 means unpaced, and this test also keeps it out of the division below.
      if (rate > 0) {
        // A spilled body leaves r.body empty, so its size has to come from the file.
        const std::uint64_t size = r.file ? r.file->size() : r.body.size();
        // The last piece, too, takes its share of time.
        auto due =
            r.headers_at + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(size) / rate));
        // At 262144 bytes per second, a body of 524288 bytes is due 2 s after its header fields.
        // If it took longer than that to arrive, there is no wait.
        auto now = Clock::now();
        if (now < due) co_await sleep_for(due - now);
      }
      FetchedBody body{std::move(r.body), std::move(r.file), std::move(r.file_hash)};
      co_return body;
    }
    // Statuses that may pass with time. Others, such as 404, end the fetch at once without using
    // up the pauses.
    if (r.status >= 500 || r.status == 408 || r.status == 429) {
      last_error = fmt::format("{}: HTTP {}", path, r.status);
      continue;
    }
    co_return unexpected(FetchError::status(r.status));
  }
  // Reached only when the last attempt failed too; each failed attempt overwrites last_error, so
  // the text is that of the last one.
  co_return unexpected(FetchError::message(std::move(last_error)));
}

Task<Expected<Bytes, FetchError>> Net::fetch_file(std::string path) {
  auto self = shared_from_this();
  // Covers the wait for a permit and the pauses between attempts, so wait_until_idle does not take
  // a fetch that is queued or about to retry for silence.
  ActivityMark mark(*this);
  // Without a spill target the body stays in memory, so bytes holds all of it.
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
  // Optional, so that a paced call leaves no mark while an unpaced one keeps it until the
  // coroutine ends.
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
  if (!detail::is_success(r.status)) co_return unexpected(FetchError::status(r.status));
  co_return std::move(r.body);
}

Task<Expected<ForwardResponse, FetchError>> Net::forward(std::string method, std::string target,
                                                         std::optional<std::string> content_type,
                                                         Bytes body) {
  auto self = shared_from_this();
  // Set before the arguments are checked, so even a refused call restarts the quiet period.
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
  // Without this the client would leave the body of a 404 or 500 uncollected, and the caller needs
  // it along with the status.
  request.keep_any_body = true;
  detail::HttpResult r = co_await client_->perform(std::move(request));
  if (r.error) co_return unexpected(FetchError::message(std::move(*r.error)));
  ForwardResponse out;
  out.status = r.status;
  // An unsuitable type is dropped on its own; the status and the body are still returned.
  if (r.content_type && is_visible_ascii(*r.content_type))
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
    // With quiet at 2000 ms and 1900 ms elapsed, the remaining 100 ms are raised to 250. While a
    // call runs on past the quiet period the difference is negative, and the minimum keeps the
    // loop from spinning.
    Clock::duration step = std::max<Clock::duration>(quiet - elapsed, kMinimumStep);
    co_await sleep_for(step);
  }
}

}  // namespace tess
