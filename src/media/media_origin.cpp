#include "media/media_origin.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/core.h>
#include <sodium.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "game/shell.h"
#include "platform/platform.h"
#include "store/store.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The longest request head read; a longer one ends the connection.
constexpr std::size_t kMaxHead = 16 * 1024;
// Bodies are written in pieces of this size.
constexpr std::size_t kChunk = 64 * 1024;
// The origin of the game's page, the only one that is told it may read the answers.
constexpr std::string_view kPageOrigin = "tess://localhost";

// Media containers the content-type table has no type for.
constexpr std::array<std::string_view, 10> kUntypedMedia = {"aac", "flac", "m4a",  "m4v",  "mp4",
                                                            "oga", "ogv",  "opus", "weba", "webm"};

// A type a media element plays, or one the player has to read from the bytes: never a document.
bool is_media_type(std::string_view type) {
  return type.starts_with("audio/") || type.starts_with("video/") || type == kOctetStreamType;
}

std::string new_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

// A request head: the request line and the header fields this server looks at.
struct Head {
  std::string method;
  std::string target;
  bool http11 = false;
  std::optional<std::string> range;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool close = false;
  bool has_body = false;
};

std::optional<Head> parse_head(std::string_view text) {
  Head head;
  auto line_end = text.find("\r\n");
  const std::string_view line = text.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    head.http11 = true;
  } else if (version != "HTTP/1.0") {
    return std::nullopt;
  }
  if (head.target.empty() || head.target.front() != '/' || !is_visible_ascii(head.target) ||
      head.target.find_first_of(" \t") != std::string::npos) {
    return std::nullopt;
  }
  head.close = !head.http11;
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = text.find("\r\n", start);
    const std::string_view field = text.substr(start, line_end - start);
    if (field.empty()) break;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim_optional_whitespace(field.substr(colon + 1));
    if (equals_ignoring_case(name, "range")) {
      head.range = std::string(value);
    } else if (equals_ignoring_case(name, "origin")) {
      head.origin = std::string(value);
    } else if (equals_ignoring_case(name, "host")) {
      // Two Host fields name no one host.
      head.host = head.host ? std::string() : std::string(value);
    } else if (equals_ignoring_case(name, "connection")) {
      if (equals_ignoring_case(value, "close")) head.close = true;
      if (equals_ignoring_case(value, "keep-alive")) head.close = false;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      head.has_body = true;
    } else if (equals_ignoring_case(name, "content-length")) {
      head.has_body = head.has_body || value != "0";
    }
  }
  return head;
}

}  // namespace

bool is_media_file(std::string_view path) {
  if (path.starts_with("/api/")) return false;
  const std::string_view type = content_type_for(path);
  if (type.starts_with("audio/") || type.starts_with("video/")) return true;
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (type != kOctetStreamType || dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kUntypedMedia.begin(), kUntypedMedia.end(), ext) != kUntypedMedia.end();
}

MediaOrigin::MediaOrigin(tcp::acceptor acceptor, std::shared_ptr<Shell> shell, std::string token,
                         MediaOriginLimits limits)
    : acceptor_(std::move(acceptor)),
      shell_(std::move(shell)),
      token_(std::move(token)),
      limits_(limits) {
  host_ = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  origin_ = "http://" + host_;
  base_ = origin_ + "/" + token_;
}

Expected<std::shared_ptr<MediaOrigin>, std::error_code> MediaOrigin::start(
    asio::any_io_executor executor, std::shared_ptr<Shell> shell, MediaOriginLimits limits) {
  if (sodium_init() < 0) return unexpected(std::make_error_code(std::errc::io_error));
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(ec);
  std::shared_ptr<MediaOrigin> server(
      new MediaOrigin(std::move(acceptor), std::move(shell), new_token(), limits));
  asio::co_spawn(executor, server->accept_loop(), asio::detached);
  return server;
}

void MediaOrigin::stop() {
  stopped_ = true;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

std::size_t MediaOrigin::connection_count() const {
  std::lock_guard lk(connections_mu_);
  return connections_.size();
}

bool MediaOrigin::admit(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lk(connections_mu_);
  if (connections_.size() >= limits_.max_connections && !close_idle_locked(false)) return false;
  connections_.push_back(connection);
  return true;
}

bool MediaOrigin::close_idle_locked(bool only_unproven) {
  auto victim = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& c = **it;
    if (c.answering || (only_unproven && c.proven)) continue;
    if (victim == connections_.end() ||
        (c.proven == (*victim)->proven ? c.idle_since < (*victim)->idle_since : !c.proven)) {
      victim = it;
    }
  }
  if (victim == connections_.end()) return false;
  std::shared_ptr<Connection> closing = std::move(*victim);
  connections_.erase(victim);
  closing->closed = true;
  // On the connection's strand: its read ends with an error and its task returns.
  asio::post(closing->socket.get_executor(), [closing] {
    std::error_code ignored;
    closing->socket.shutdown(tcp::socket::shutdown_both, ignored);
    closing->socket.close(ignored);
  });
  return true;
}

void MediaOrigin::forget(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lk(connections_mu_);
  connections_.remove(connection);
}

bool MediaOrigin::has_token(std::string_view target) const {
  const std::size_t n = token_.size();
  if (target.size() < n + 2 || target[0] != '/') return false;
  const bool same = sodium_memcmp(target.data() + 1, token_.data(), n) == 0;
  return same && target[n + 1] == '/';
}

Task<std::shared_ptr<const MediaOrigin::FileAnswer>> MediaOrigin::file_answer(std::string target,
                                                                              bool again) {
  const std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard lk(answers_mu_);
    const auto now = Clock::now();
    while (!kept_.empty() && kept_.front().until <= now) kept_.pop_front();
    if (again) {
      answers_.erase(path);
      std::erase_if(kept_, [&](const Kept& k) { return k.path == path; });
    } else if (auto it = answers_.find(path); it != answers_.end()) {
      if (auto shared = it->second.lock()) co_return shared;
    }
  }
  Request request;  // named: GCC 12 destroys a temporary argument of a coroutine twice
  request.method = "GET";
  request.target = std::move(target);
  request.accepts_file_body = true;
  Response response = co_await handle_request(shell_, std::move(request));
  if (response.status != 200) co_return nullptr;
  auto file = std::make_shared<FileAnswer>();
  file->content_type = kOctetStreamType;
  for (const auto& [name, value] : response.headers) {
    if (name == "content-type" && is_visible_ascii(value)) file->content_type = value;
  }
  if (response.file) {
    // A file the handler holds open (a verified blob, or the file a large download went to).
    file->size = response.file->size();
    file->file = std::move(response.file);
    std::shared_ptr<const FileAnswer> shared = std::move(file);
    std::lock_guard lk(answers_mu_);
    std::erase_if(answers_, [](const auto& entry) { return entry.second.expired(); });
    answers_[path] = shared;
    keep_locked(path, shared);
    co_return shared;
  }
  file->size = response.body.size();
  // The store keeps every file under the hash of its bytes: when these bytes are a blob of the
  // store (the handler has just verified it), they are sent from there and not held here.
  // Named, as every argument of a coroutine here: GCC 12 destroys a temporary one twice.
  auto find_blob = [store = shell_->store,
                    body = std::move(response.body)]() mutable -> std::pair<std::string, Bytes> {
    // The blob's file is named by its hash.
    if (auto path = store->file_holding(body)) return {path->filename().string(), Bytes()};
    return {std::string(), std::move(body)};
  };
  auto blob = co_await run_blocking(shell_->store->pool(), std::move(find_blob));
  if (!blob) co_return nullptr;
  file->blob = std::move(blob->first);
  file->body = std::move(blob->second);
  std::shared_ptr<const FileAnswer> shared = std::move(file);
  std::lock_guard lk(answers_mu_);
  std::erase_if(answers_, [](const auto& entry) { return entry.second.expired(); });
  answers_[path] = shared;
  keep_locked(path, shared);
  co_return shared;
}

void MediaOrigin::keep_locked(const std::string& path, std::shared_ptr<const FileAnswer> answer) {
  // Only a blob named by its hash: the store checks it again at each request, and a kept answer
  // holds neither bytes nor an open file. Kept from the time the handler gave it, not from its
  // last use: a file the game replaces (a new build) is asked of the handler again within
  // keep_answer.
  if (answer->blob.empty() || limits_.keep_answer <= std::chrono::milliseconds::zero()) return;
  constexpr std::size_t kMostKept = 16;
  if (kept_.size() >= kMostKept) kept_.pop_front();
  kept_.push_back(Kept{path, std::move(answer), Clock::now() + limits_.keep_answer});
}

void MediaOrigin::note_refused(std::string_view why) {
  if (!refusal_logged_.exchange(true)) logger::warn(logger::kLib, "media origin: refused {}", why);
}

Task<void> MediaOrigin::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer retry(acceptor_.get_executor());
  while (!stopped_) {
    std::error_code ec;
    // Each connection runs on a strand of its own, so that making room can close its socket.
    tcp::socket socket(asio::make_strand(acceptor_.get_executor()));
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors and the like. The waiting connection stays ready to accept, so trying
      // again at once would only spin; an idle connection that never asked for anything gives
      // its descriptor back.
      if (!accept_failure_logged_.exchange(true)) {
        logger::warn(logger::kLib, "media origin: cannot accept a connection ({}); waiting",
                     ec.message());
      }
      {
        std::lock_guard lk(connections_mu_);
        close_idle_locked(true);
      }
      retry.expires_after(limits_.accept_retry);
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Heads and the ends of bodies are small writes: they go out at once, not after an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!admit(connection)) {
      note_refused("a connection past the limit while every connection was answering");
      continue;  // closed as it goes out of scope
    }
    const auto strand = connection->socket.get_executor();
    asio::co_spawn(strand, self->serve_connection(std::move(connection)), asio::detached);
  }
}

Task<void> MediaOrigin::serve_connection(std::shared_ptr<Connection> connection) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  struct Forget {
    MediaOrigin& origin;
    const std::shared_ptr<Connection>& connection;
    ~Forget() { origin.forget(connection); }
  } forget{*this, connection};
  tcp::socket& socket = connection->socket;
  std::string buffer;
  asio::steady_timer idle(socket.get_executor());
  bool first = true;
  while (!stopped_) {
    idle.expires_after(first ? limits_.first_request : limits_.idle);
    first = false;
    std::error_code ec;
    auto read =
        co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n",
                                         asio::redirect_error(asio::use_awaitable, ec)) ||
                  idle.async_wait(asio::use_awaitable));
    // Idle, closed by the peer or to make room, or a head too long.
    if (read.index() != 0 || ec) co_return;
    {
      std::lock_guard lk(connections_mu_);
      if (connection->closed) co_return;
      connection->answering = true;
    }
    const std::size_t head_size = std::get<0>(read);
    auto head = parse_head(std::string_view(buffer).substr(0, head_size));
    buffer.erase(0, head_size);
    if (!head) {
      std::optional<std::string> none;  // named: see file_answer()
      co_await answer(*connection, "GET", {}, none, none, none, false);
      co_return;
    }
    const bool ours = head->host == host_ && has_token(head->target);
    const bool keep_alive = !head->close && !head->has_body;
    const bool go_on =
        co_await answer(*connection, head->method, head->target, std::move(head->range),
                        std::move(head->origin), std::move(head->host), keep_alive) &&
        keep_alive;
    {
      std::lock_guard lk(connections_mu_);
      connection->answering = false;
      connection->proven = connection->proven || ours;
      connection->idle_since = Clock::now();
    }
    if (!go_on) co_return;
  }
}

Task<bool> MediaOrigin::write_all(tcp::socket& socket, std::array<asio::const_buffer, 2> buffers) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer stall(socket.get_executor());
  std::size_t left = buffers[0].size() + buffers[1].size();
  while (left > 0) {
    stall.expires_after(limits_.stalled_write);
    std::error_code ec, timer_ec;
    auto wrote =
        co_await (socket.async_write_some(buffers, asio::redirect_error(asio::use_awaitable, ec)) ||
                  stall.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (wrote.index() != 0 || ec) co_return false;  // stalled, or the peer is gone
    std::size_t n = std::get<0>(wrote);
    left -= n;
    for (auto& b : buffers) {
      const std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
  }
  co_return true;
}

Task<bool> MediaOrigin::answer(Connection& connection, std::string_view method,
                               std::string_view target, std::optional<std::string> range,
                               std::optional<std::string> origin, std::optional<std::string> host,
                               bool keep_alive) {
  int status = 200;
  bool refused = false;  // not a request of the page for a file it may play: ends the connection
  std::shared_ptr<const FileAnswer> file;
  std::optional<std::string> body_path;  // the private origin's target, for a file it may play
  if (target.empty()) {
    status = 400;
  } else if (host != host_) {
    note_refused("a request for another host");
    status = 421;
  } else if (!has_token(target)) {
    note_refused("a request without this run's token");
    status = 404;
    refused = true;
  } else if (method != "GET" && method != "HEAD") {
    status = 405;
  } else if (const std::string_view path = target.substr(token_.size() + 1);
             !is_media_file(percent_decode(path.substr(0, path.find('?'))))) {
    note_refused("a request for a file that is not media");
    status = 404;
    refused = true;
  } else {
    body_path = std::string(path);
  }
  // The body's file: the verified blob the handler handed over, or the blob found by the bytes'
  // hash, opened now through the store, which verifies it again unless it is trusted by its mark.
  // A blob gone or changed since the answer was kept is asked of the handler again (which gets
  // the file from the game's server again, as for any damaged blob), once.
  std::shared_ptr<const BlobFile> body_file;
  Bytes blob_bytes;  // the blob's bytes, when the store hands them over in memory
  for (int attempt = 0; attempt < 2 && body_path; ++attempt) {
    try {
      file = co_await file_answer(*body_path, attempt > 0);
    } catch (...) {
      file.reset();
    }
    // What the handler gave is a document after all (never for a media file's name): not here.
    if (file && !is_media_type(file->content_type)) file.reset();
    if (!file) break;
    body_file = file->file;
    if (body_file || file->blob.empty()) break;
    auto opened = co_await shell_->store->open_blob(file->blob, 0);
    if (opened && opened->file) {
      body_file = std::move(opened->file);
      break;
    }
    if (opened && opened->bytes.size() == file->size) {
      blob_bytes = std::move(opened->bytes);
      break;
    }
    file.reset();
  }
  if (body_path && !file) status = 404;

  // Never kept by the web view: the files are on disk in the program's store already.
  const std::string_view cache_control = kNoStore;
  std::string_view content_type = kPlainTextType;
  std::string_view text;  // the body, when it is in memory
  std::uint64_t size = 0, first = 0;
  if (status == 200) {
    content_type = file->content_type;
    text = blob_bytes.empty() ? std::string_view(file->body) : std::string_view(blob_bytes);
    size = file->size;
  } else {
    text = status == 404   ? "not found"
           : status == 405 ? "method not allowed"
           : status == 421 ? "misdirected request"
                           : "bad request";
    size = text.size();
    keep_alive = keep_alive && status == 404 && !refused;
  }

  std::string content_range;
  std::uint64_t length = size;
  if (status == 200) {
    RangeAnswer part = answer_range(method, range, size);
    status = part.status;
    first = part.first;
    length = part.length;
    content_range = std::move(part.content_range);
    if (status == 416) content_type = kPlainTextType;
  }

  std::string head = fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncache-control: {}\r\n",
                                 status, reason_phrase(status), content_type, cache_control);
  if (status == 200 || status == 206 || status == 416) head += "accept-ranges: bytes\r\n";
  if (!content_range.empty()) head += fmt::format("content-range: {}\r\n", content_range);
  if (status == 405) head += "allow: GET, HEAD\r\n";
  if (origin && *origin == kPageOrigin) {
    head += fmt::format("access-control-allow-origin: {}\r\nvary: origin\r\n", kPageOrigin);
  }
  head += "cross-origin-resource-policy: cross-origin\r\n";
  head += fmt::format("content-length: {}\r\nconnection: {}\r\n\r\n", length,
                      keep_alive ? "keep-alive" : "close");
  if (method == "HEAD") length = 0;

  // The body in pieces, read from the blob on the blocking pool as the peer takes them; the head
  // goes out with the first piece.
  tcp::socket& socket = connection.socket;
  bool written = true;
  std::uint64_t sent = 0;
  do {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - sent));
    std::string piece;
    std::string_view bytes;
    if (body_file && n > 0) {
      auto read_piece = [body = body_file, n, at = first + sent] {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
          const std::int64_t r = body->read_at(at + got, out.data() + got, n - got);
          if (r <= 0) break;
          got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
      };
      auto read = co_await run_blocking(shell_->store->pool(), std::move(read_piece));
      if (!read || read->size() != n) co_return false;  // the blob shrank: end the answer short
      piece = std::move(*read);
      bytes = piece;
    } else {
      bytes = text.substr(static_cast<std::size_t>(first + sent), n);
    }
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(bytes)};
    written = co_await write_all(socket, buffers);
    head.clear();
    sent += n;
  } while (written && sent < length);
  co_return written&& keep_alive;
}

}  // namespace tess
