/*
 * Turns the coroutine client's perform() into a blocking call: get() spawns it on a private
 * io_context that one thread runs, and waits on a future. The destructor ends the network client
 * before that context, so the results of requests it cuts short still find a running executor.
 */
#include "net/blocking_http_client.h"

#include <system_error>

#include <fmt/format.h>
#include <asio/use_future.hpp>

#include "net/http_client.h"

namespace tess {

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
  // With the work guard gone, run() returns once the results already handed over are processed, so
  // the join below can end.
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
  // Zero means no limit here: the client checks sizes only when max_body is above 0.
  request.max_body = max_bytes;
  request.raw_body = true;
  request.stop = std::move(stop);
  auto done = asio::co_spawn(io_, client_->perform(std::move(request)), asio::use_future);
  std::optional<detail::HttpResult> result;
  try {
    // Rethrows whatever the task threw, so an exception becomes a Message error like a failed
    // transfer.
    result.emplace(done.get());
  } catch (const std::exception& e) {
    return unexpected(FetchError::message(e.what()));
  }
  if (result->error) return unexpected(FetchError::message(std::move(*result->error)));
  if (!detail::is_success(result->status)) return unexpected(FetchError::status(result->status));
  return std::move(result->body);
}

}  // namespace tess
