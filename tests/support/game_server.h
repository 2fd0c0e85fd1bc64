// A scripted game server for tests and benchmarks: an HTTP/1.1 server on 127.0.0.1.
//
// The server listens on an ephemeral (or a given) port from construction to destruction. Tests
// decide what it answers, per request path, and read back what it received:
//
//   GameServer server;
//   server.serve("/files.json", Reply::ok(json, "application/json"));
//   server.script("/flaky", {Reply::status(503), Reply::ok("body")});   // one reply per request
//   server.serve_files({{"/assets/v1/a.png", png}});                    // a static map
//   ... point the program at server.origin() ...
//   EXPECT_EQ(server.requests_for("/flaky").size(), 2u);
//
// Paths are matched exactly against the request target up to its '?', as the bytes arrived (no
// decoding). Scripted paths win over static files; anything else goes to the default handler
// (404 "not found" unless set_default() says otherwise).
//
// Everything the server sends is exactly what the Reply says plus the framing (content-length or
// chunked transfer coding, and content-encoding for an encoded body): it never adds a
// content-type, date or connection field of its own. Connections are kept alive until the client
// closes them or asks for "connection: close".
//
// Thread-safe: every member may be called from any thread while requests are being answered.
// Destruction closes every connection, cuts short every delay or stall, and joins all threads, so
// a server that was told to stall forever still shuts down at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "tcp_socket.h"

namespace tess::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One answer of the server, and how to deliver it.
struct Reply {
  // Waits as long as the server runs.
  static constexpr Clock::duration kForever = Clock::duration::max();

  enum class Coding { identity, gzip, br };

  int code = 200;        // the status code
  HeaderFields headers;  // sent as given, in this order
  std::shared_ptr<const Bytes> body = std::make_shared<const Bytes>();
  Clock::duration delay{};  // before the status line; kForever = never answer
  Coding coding = Coding::identity;
  // Delivery of the body. By default it goes out at once with a content-length.
  std::size_t piece_size = 0;           // > 0: chunked transfer coding in pieces of this size...
  Clock::duration piece_delay{};        // ...with this pause before every piece but the first
  std::optional<std::size_t> stall_at;  // after this many body bytes, pause for stall_for...
  Clock::duration stall_for{};          // ...(kForever = until the server stops)
  std::optional<std::size_t> close_at;  // after this many body bytes, close the connection
  // When set, the whole answer exactly as given (status line, fields, body), sent after `delay`
  // in place of everything above; the connection is then kept as after any other answer.
  std::optional<Bytes> raw;

  // 200 with the body and, unless empty, a content-type field.
  static Reply ok(Bytes body, std::string content_type = "application/octet-stream");
  // Any status with an optional body and, unless empty, a content-type field.
  static Reply status(int code, Bytes body = {}, std::string content_type = "text/plain");
  // A redirect to `location` (absolute URL or path).
  static Reply redirect(std::string location, int code = 302);
  // Accepts the request and never answers.
  static Reply silent();
  // Sends `answer` as it is: for answers no well-behaved server gives (wrong framing, interim
  // statuses, malformed fields).
  static Reply verbatim(Bytes answer);

  Reply& header(std::string name, std::string value);
  Reply& after(Clock::duration d);  // delay before the status line
  Reply& in_pieces(std::size_t size, Clock::duration pause);
  Reply& stall(std::size_t after_bytes, Clock::duration d = kForever);
  Reply& close(std::size_t after_bytes);
  Reply& gzip();    // body sent with content-encoding gzip
  Reply& brotli();  // body sent with content-encoding br
};

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // exactly as it appeared on the request line
  std::string version;
  HeaderFields headers;  // in arrival order, names as sent
  Bytes body;
  Clock::time_point arrived;   // when the request's header fields were complete
  std::size_t connection = 0;  // serial number of the TCP connection it came on, from 1

  // The target up to its '?'.
  std::string path() const;
  // The first field of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class GameServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // Listens on an ephemeral port, or on `port` (which must be free; SO_REUSEADDR is set).
  GameServer();
  explicit GameServer(int port);
  ~GameServer();
  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string origin() const;
  int port() const { return port_; }

  // The requests for `path` get these replies in turn; the last one repeats for later requests.
  // Replaces any earlier script for the path. REQUIRES: replies is not empty.
  void script(std::string path, std::vector<Reply> replies);
  // Every request for `path` gets `reply`.
  void serve(std::string path, Reply reply) { script(std::move(path), {std::move(reply)}); }
  // Adds static files (path -> bytes), each answered 200 "application/octet-stream".
  void serve_files(const std::map<std::string, Bytes>& files);
  // Answers every request that no script or static file covers.
  void set_default(Handler handler);

  // Everything received so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_for(std::string_view path) const;
  // TCP connections accepted so far.
  std::size_t connections() const;
  // Requests whose answer is being produced or sent right now, and the most there ever were.
  std::size_t in_progress() const;
  std::size_t max_in_progress() const;
  // Blocks until `n` requests in all have arrived; false if `timeout` passed first.
  bool wait_for_requests(std::size_t n, Clock::duration timeout) const;

 private:
  struct Connection {
    TcpSocket socket;
    std::size_t serial = 0;
    bool finished = false;
    std::thread thread;
  };

  void accept_loop();
  void serve_connection(Connection* conn);
  Reply choose_reply(const ReceivedRequest& request);
  bool send_reply(TcpSocket& socket, const ReceivedRequest& request, const Reply& reply);
  // Sleeps for `d` unless the server stops first; false if it stopped.
  bool pause(Clock::duration d);
  void reap_finished();

  TcpSocket listener_;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::size_t accepted_ = 0;
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>, std::less<>> scripts_;
  std::map<std::string, std::shared_ptr<const Bytes>, std::less<>> files_;
  Handler default_handler_;
  std::vector<ReceivedRequest> requests_;
  std::size_t in_progress_ = 0;
  std::size_t max_in_progress_ = 0;
};

// Content coding helpers, also useful to tests that check what went over the wire.
Bytes gzip_encode(std::string_view data);
Bytes brotli_encode(std::string_view data);

}  // namespace tess::test
