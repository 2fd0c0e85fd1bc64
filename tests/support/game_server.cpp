#include "game_server.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "test_support.h"

namespace tess::test {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Covers answers that HTTP ends at the blank line whatever their fields say. Body bytes sent after
// one would be read by the client as the start of the next answer.
bool has_no_body(int status, const std::string& method) {
  return method == "HEAD" || status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

// Reply

Reply Reply::ok(Bytes body, std::string content_type) {
  return status(200, std::move(body), std::move(content_type));
}

Reply Reply::status(int code, Bytes body, std::string content_type) {
  Reply r;
  r.code = code;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  // The bytes sit behind a shared pointer, so the copy of a scripted Reply made for each request
  // does not copy the body.
  r.body = std::make_shared<const Bytes>(std::move(body));
  return r;
}

Reply Reply::redirect(std::string location, int code) {
  Reply r;
  r.code = code;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::silent() {
  Reply r;
  // send_reply() waits out this delay in pause(), which returns false once the server stops, so
  // the connection ends with nothing sent. Until then the request counts in in_progress().
  r.delay = kForever;
  return r;
}

Reply Reply::verbatim(Bytes answer) {
  Reply r;
  r.raw = std::move(answer);
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  // Appends without looking for an equal name, so setting a field twice sends it twice, also for
  // the Content-Type that ok() and status() add.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(Clock::duration d) {
  delay = d;
  return *this;
}

Reply& Reply::in_pieces(std::size_t size, Clock::duration pause) {
  // A size of 0 leaves chunked coding off, and the pause is then unused.
  piece_size = size;
  piece_delay = pause;
  return *this;
}

Reply& Reply::stall(std::size_t after_bytes, Clock::duration d) {
  // The offset counts body bytes after gzip or brotli coding and leaves out chunk framing. An
  // offset past the end of the body is never reached.
  stall_at = after_bytes;
  stall_for = d;
  return *this;
}

Reply& Reply::close(std::size_t after_bytes) {
  // With an offset equal to the body length, a chunked answer still lacks its final zero chunk,
  // while one with a content-length arrives complete before the connection closes.
  close_at = after_bytes;
  return *this;
}

Reply& Reply::gzip() {
  coding = Coding::gzip;
  return *this;
}

Reply& Reply::brotli() {
  coding = Coding::br;
  return *this;
}

// ReceivedRequest

std::string ReceivedRequest::path() const {
  // Without a '?', find() returns npos and substr() yields the whole target.
  return target.substr(0, target.find('?'));
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Encoders

Bytes gzip_encode(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The buffer must hold the whole result, because deflate() is called just once with Z_FINISH and
  // anything short of Z_STREAM_END is an error.
  Bytes out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

Bytes brotli_encode(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  Bytes out(size, '\0');
  // `size` goes in as the capacity of the buffer and comes back as the encoded length, which the
  // resize below relies on.
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli encoding failed");
  }
  out.resize(size);
  return out;
}

// GameServer

GameServer::GameServer() : GameServer(0) {}

GameServer::GameServer(int port) {
  // A fixed port must be free again at once after an earlier server's connections closed.
  listener_ = TcpSocket::listen(port, 128, /*reuse_address=*/true);
  port_ = listener_.local_port();
  default_handler_ = [](const ReceivedRequest&) { return Reply::status(404, "not found"); };
  acceptor_ = std::thread([this] { accept_loop(); });
}

GameServer::~GameServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Wakes every blocked accept, recv and send.
    listener_.interrupt();
    for (auto& c : connections_) c.socket.interrupt();
  }
  cv_.notify_all();
  acceptor_.join();
  // No connection can be added any more.
  for (auto& c : connections_) {
    c.thread.join();
    c.socket.close();
  }
  listener_.close();
}

std::string GameServer::origin() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void GameServer::script(std::string path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("script needs at least one reply");
  std::lock_guard lk(mu_);
  // The 0 is the index of the next reply, so a replaced script starts again from its first one.
  scripts_[std::move(path)] = {std::move(replies), 0};
}

void GameServer::serve_files(const std::map<std::string, Bytes>& files) {
  std::lock_guard lk(mu_);
  // Replacing a path leaves answers under way intact, as they hold their own pointer to the old
  // bytes.
  for (const auto& [path, bytes] : files) files_[path] = std::make_shared<const Bytes>(bytes);
}

void GameServer::set_default(Handler handler) {
  std::lock_guard lk(mu_);
  default_handler_ = std::move(handler);
}

std::vector<ReceivedRequest> GameServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<ReceivedRequest> GameServer::requests_for(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<ReceivedRequest> out;
  for (const auto& r : requests_) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

std::size_t GameServer::connections() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

std::size_t GameServer::in_progress() const {
  std::lock_guard lk(mu_);
  return in_progress_;
}

std::size_t GameServer::max_in_progress() const {
  std::lock_guard lk(mu_);
  return max_in_progress_;
}

bool GameServer::wait_for_requests(std::size_t n, Clock::duration timeout) const {
  std::unique_lock lk(mu_);
  // `n` counts from the start of the server, not from this call, so the wait ends at once if
  // enough requests are already logged.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool GameServer::pause(Clock::duration d) {
  std::unique_lock lk(mu_);
  // Handled apart because wait_for() adds the duration to the current time, which would overflow
  // for the largest value.
  if (d == Reply::kForever) {
    cv_.wait(lk, [&] { return stopping_; });
    return false;
  }
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void GameServer::reap_finished() {
  std::list<Connection> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) {
    c.thread.join();
    c.socket.close();
  }
}

void GameServer::accept_loop() {
  for (;;) {
    TcpSocket socket = listener_.accept();
    if (!socket.valid()) return;  // shut down
    reap_finished();
    std::lock_guard lk(mu_);
    if (stopping_) return;
    auto& conn = connections_.emplace_back();
    conn.socket = std::move(socket);
    conn.serial = ++accepted_;
    conn.thread = std::thread([this, c = &conn] { serve_connection(c); });
  }
}

void GameServer::serve_connection(Connection* conn) {
  TcpSocket& socket = conn->socket;
  std::string buf;
  char chunk[16384];
  // Reads until `buf` holds at least `n` bytes; false when the peer or the server closes.
  auto fill = [&](std::size_t n) {
    while (buf.size() < n) {
      const std::ptrdiff_t got = socket.receive(chunk, sizeof chunk);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1u << 20) || !fill(buf.size() + 1)) goto done;
    }
    {
      ReceivedRequest req;
      req.arrived = Clock::now();
      req.connection = conn->serial;
      std::string_view head(buf.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      req.version = std::string(line.substr(sp2 + 1));
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view field = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(field.substr(0, colon)),
                                 std::string(trim(field.substr(colon + 1))));
      }
      buf.erase(0, head_end + 4);

      if (auto te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
          std::size_t e;
          while ((e = buf.find("\r\n")) == std::string::npos) {
            if (!fill(buf.size() + 1)) goto done;
          }
          std::size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
          if (!fill(e + 2 + size + 2)) goto done;
          req.body.append(buf, e + 2, size);
          buf.erase(0, e + 2 + size + 2);
          if (size == 0) break;
        }
      } else if (auto cl = req.header("content-length")) {
        std::size_t size = std::stoul(*cl);
        if (!fill(size)) goto done;
        req.body = buf.substr(0, size);
        buf.erase(0, size);
      }

      bool close_after = req.version == "HTTP/1.0";
      if (auto c = req.header("connection"); c && iequals(*c, "close")) close_after = true;

      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        max_in_progress_ = std::max(max_in_progress_, ++in_progress_);
      }
      cv_.notify_all();
      Reply reply = choose_reply(req);
      bool kept = send_reply(socket, req, reply);
      {
        std::lock_guard lk(mu_);
        --in_progress_;
      }
      if (!kept || close_after) goto done;
    }
  }
done:
  socket.interrupt();
  std::lock_guard lk(mu_);
  conn->finished = true;
}

Reply GameServer::choose_reply(const ReceivedRequest& request) {
  std::string path = request.path();
  Handler handler;
  {
    std::lock_guard lk(mu_);
    if (auto it = scripts_.find(path); it != scripts_.end()) {
      auto& [replies, next] = it->second;
      // With two replies, `next` runs 0, 1, 2, 3 and picks 0, 1, 1, 1. script() refuses an empty
      // list, so size() - 1 can't wrap.
      Reply r = replies[std::min(next, replies.size() - 1)];
      ++next;
      return r;
    }
    if (auto it = files_.find(path); it != files_.end()) {
      Reply r;
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      r.body = it->second;
      return r;
    }
    handler = default_handler_;
  }
  // Runs on a copy and without mu_, so a handler may call the server's own members and a slow one
  // does not hold up other connections.
  return handler(request);
}

bool GameServer::send_reply(TcpSocket& socket, const ReceivedRequest& request, const Reply& reply) {
  const auto send_all = [&](std::string_view data) { return socket.send_all(data); };
  if (reply.delay > Clock::duration::zero() && !pause(reply.delay)) return false;
  if (reply.raw) return send_all(*reply.raw);

  std::shared_ptr<const Bytes> encoded = reply.body;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.code, reason_phrase(reply.code));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.coding == Reply::Coding::gzip) {
    encoded = std::make_shared<const Bytes>(gzip_encode(*reply.body));
    head += "Content-Encoding: gzip\r\n";
  } else if (reply.coding == Reply::Coding::br) {
    encoded = std::make_shared<const Bytes>(brotli_encode(*reply.body));
    head += "Content-Encoding: br\r\n";
  }
  const bool chunked = reply.piece_size > 0;
  const bool bodyless = has_no_body(reply.code, request.method);
  if (chunked && !bodyless) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!(bodyless && request.method != "HEAD")) {
    head += fmt::format("Content-Length: {}\r\n", encoded->size());
  }
  head += "\r\n";
  if (bodyless) return send_all(head);

  std::string_view body(*encoded);
  if (!chunked && !reply.stall_at && !reply.close_at) {
    // The common case in one write, so that small answers go out in one segment.
    head.append(body);
    return send_all(head);
  }
  if (!send_all(head)) return false;

  // Sends body bytes [from, to), honouring the stall and close points inside that range.
  std::size_t sent = 0;
  auto send_range = [&](std::size_t to) -> bool {
    while (sent < to) {
      std::size_t end = to;
      if (reply.stall_at && *reply.stall_at > sent && *reply.stall_at < end) end = *reply.stall_at;
      if (reply.close_at && *reply.close_at > sent && *reply.close_at < end) end = *reply.close_at;
      std::string_view part = body.substr(sent, end - sent);
      if (chunked && !send_all(fmt::format("{:x}\r\n", part.size()))) return false;
      if (!send_all(part)) return false;
      if (chunked && !send_all("\r\n")) return false;
      sent = end;
      if (reply.close_at && sent == *reply.close_at) return false;
      if (reply.stall_at && sent == *reply.stall_at && !pause(reply.stall_for)) return false;
    }
    return true;
  };
  if (reply.close_at && *reply.close_at == 0) return false;
  if (reply.stall_at && *reply.stall_at == 0 && !pause(reply.stall_for)) return false;
  if (!chunked) return send_range(body.size());

  for (std::size_t at = 0; at < body.size(); at += reply.piece_size) {
    if (at > 0 && !pause(reply.piece_delay)) return false;
    if (!send_range(std::min(body.size(), at + reply.piece_size))) return false;
  }
  return send_all("0\r\n\r\n");
}

}  // namespace tess::test
