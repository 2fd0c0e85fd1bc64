// The media origin: a small HTTP/1.1 server on 127.0.0.1 that gives the game's <audio> and <video>
// elements the files of the private origin. The web view's media player loads only http(s), blob:
// and data: URLs, and loads them best over http, where it asks for byte ranges as it plays and
// seeks; the window's media helper script points the elements' private sources here.
//
// Every answer comes from the private origin's one request handler (handle_request), so a file is
// routed and verified exactly as it is for the web view's own requests. A file that is a blob of
// the store is then sent from the blob on disk, piece by piece as the player takes it, and not
// kept in memory; the handler's whole answer lives only until it is known to be that blob. Only
// files are served: GET and HEAD, paths under this run's random token (anything else is 404), no
// directory listing, nothing forwarded to the game server. A single "Range: bytes=..." is answered
// with 206 and Content-Range (416 when it lies past the end); other ranges are ignored and the
// whole file sent. A file the handler does not answer with 200 (missing, unverifiable, not
// downloadable) is 404. Answers carry the file's content type and "cache-control: no-store" (the
// web view need not keep a second copy of what the program's store holds).
//
// Only what a media element plays is served (is_media_file): a page, script, style sheet, image,
// data file or any path the private origin would answer with its page is 404, so nothing here can
// be opened as a document of the game without its security policy. A request whose Host is not
// this origin's "127.0.0.1:<port>" (a page of another name that resolves to the loopback address)
// is refused with 421 whatever its token. A refused request ends its connection.
//
// Local programs can reach the port, so the server keeps its own use bounded (MediaOriginLimits):
// at most max_connections connections, the longest idle one (one that never made a request
// first) closed to make room for a new one; a connection that sends no request, or takes no
// bytes of an answer, for the time allowed is closed; when accepting fails (out of descriptors),
// the server waits before it tries again rather than retrying at once.
//
// Thread-safe. The server runs on the executor given to start() until stop() or until that
// executor's context stops; connections hold the server alive.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "base/expected.h"
#include "game/byte_ranges.h"
#include "game/protocol.h"
#include "base/runtime.h"

namespace tess {

// True when the private origin's decoded `path` (no query) names a file a media element plays:
// one the request handler gives an audio or video type (content_type_for), or a media container
// it has no type for (mp4, m4a, m4v, webm, weba, oga, ogv, opus, flac, aac; those go out as
// application/octet-stream and the player reads their format from the bytes). Paths under "/api/"
// never are.
bool is_media_file(std::string_view path);

// How much of the machine the media origin may hold.
struct MediaOriginLimits {
  // Connections open at once; a new one past this closes the longest idle one, or is closed
  // itself when every connection is busy answering.
  std::size_t max_connections = 64;
  // A new connection's first request head must have arrived within this.
  std::chrono::milliseconds first_request{std::chrono::seconds(10)};
  // A connection waits this long for its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // An answer whose peer takes none of its bytes for this long ends its connection (a paused
  // player that stops reading asks again with a range when it plays on).
  std::chrono::milliseconds stalled_write{std::chrono::seconds(60)};
  // After accepting fails (out of descriptors and the like), the wait before the next try.
  std::chrono::milliseconds accept_retry{std::chrono::milliseconds(250)};
};

class MediaOrigin : public std::enable_shared_from_this<MediaOrigin> {
 public:
  // Listens on 127.0.0.1 on a port the system chooses, with a new random token of 128 bits, and
  // serves with `shell` on `executor` within `limits`. Returns the error when no socket can be
  // bound.
  // REQUIRES: `shell` is complete (every member set); limits.max_connections > 0.
  static Expected<std::shared_ptr<MediaOrigin>, std::error_code> start(
      asio::any_io_executor executor, std::shared_ptr<Shell> shell, MediaOriginLimits limits = {});

  MediaOrigin(const MediaOrigin&) = delete;
  MediaOrigin& operator=(const MediaOrigin&) = delete;

  // "http://127.0.0.1:<port>": the origin, as the game page's security policy names it.
  const std::string& origin() const { return origin_; }

  // "http://127.0.0.1:<port>/<token>": the private origin's path "/a/b.ogg?x" is served at
  // base() + "/a/b.ogg?x".
  const std::string& base() const { return base_; }

  // Closes the listening socket; connections end after the answer they are sending.
  void stop();

  // The connections open now.
  std::size_t connection_count() const;

 private:
  // One accepted connection. The socket is used only on the connection's own strand (its
  // executor); the other members are guarded by connections_mu_.
  struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    bool answering = false;  // between a request head and the end of its answer
    bool proven = false;     // has been answered a request of this origin (right Host and token)
    Clock::time_point idle_since = Clock::now();
    bool closed = false;  // closed by the server to make room
  };

  MediaOrigin(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Shell> shell, std::string token,
              MediaOriginLimits limits);

  Task<void> accept_loop();
  Task<void> serve_connection(std::shared_ptr<Connection> connection);
  // Adds `connection`, closing the longest idle connection when the cap is reached; false (and
  // nothing added) when every connection is busy answering.
  bool admit(const std::shared_ptr<Connection>& connection);
  // Closes the longest idle connection, preferring one that never made a request of this origin;
  // false when none is idle. `only_unproven`: leave the page's own connections alone.
  bool close_idle_locked(bool only_unproven);
  void forget(const std::shared_ptr<Connection>& connection);
  // Writes the answer's head and, unless the method is HEAD, its body; false when the
  // connection must end.
  Task<bool> answer(Connection& connection, std::string_view method, std::string_view target,
                    std::optional<std::string> range, std::optional<std::string> origin,
                    std::optional<std::string> host, bool keep_alive);
  // Writes `buffers` whole; false on an error or when the peer takes none of it for
  // limits_.stalled_write.
  Task<bool> write_all(asio::ip::tcp::socket& socket, std::array<asio::const_buffer, 2> buffers);
  // A file as the request handler answered it: its type and size, and the store's blob that
  // holds its bytes, or (for a file that is no blob of the store) the bytes themselves.
  struct FileAnswer {
    std::string content_type;
    std::uint64_t size = 0;
    std::shared_ptr<const BlobFile> file;  // the verified blob the handler handed over, or
    std::filesystem::path blob;            // a blob found by the bytes' hash, or, when both are
    Bytes body;                            // empty, the bytes themselves
  };
  // The request handler's answer for the private origin's `target`; none unless it is 200. While
  // a file's answer is being sent, further requests for the same file (byte ranges of it, say)
  // share it.
  Task<std::shared_ptr<const FileAnswer>> file_answer(std::string target);
  // True when `target` starts with "/<token>/"; compared in constant time.
  bool has_token(std::string_view target) const;
  void note_refused(std::string_view why);

  asio::ip::tcp::acceptor acceptor_;
  const std::shared_ptr<Shell> shell_;
  const std::string token_;
  const MediaOriginLimits limits_;
  std::string origin_;
  std::string base_;
  std::string host_;  // "127.0.0.1:<port>"
  mutable std::mutex connections_mu_;
  std::list<std::shared_ptr<Connection>> connections_;  // guarded by connections_mu_
  std::atomic<bool> accept_failure_logged_{false};
  std::mutex answers_mu_;
  // Answers being sent, by path without the query; guarded by answers_mu_.
  std::map<std::string, std::weak_ptr<const FileAnswer>> answers_;
  std::atomic<bool> refusal_logged_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tess
