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
// Thread-safe. The server runs on the executor given to start() until stop() or until that
// executor's context stops; connections hold the server alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "expected.h"
#include "protocol.h"
#include "runtime.h"

namespace tess {

// A byte range of a file of `size` bytes, from first to last inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a Range header field asks of a file of `size` bytes.
struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable range: the whole file, 200
    kPart,           // `range`, 206
    kUnsatisfiable,  // 416
  };
  Kind kind = Kind::kWhole;
  ByteRange range;
  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

// Reads the value of a Range header field: "bytes=F-L", "bytes=F-" or "bytes=-N" (the last N
// bytes; N larger than the file means the whole file as a part). L past the end is cut to the
// end. A first byte at or past the end, or "bytes=-0", is unsatisfiable. Anything else (other
// units, several ranges, L < F, numbers that do not fit, spaces inside) is ignored: kWhole.
RangeRequest parse_range(std::string_view value, std::uint64_t size);

class MediaOrigin : public std::enable_shared_from_this<MediaOrigin> {
 public:
  // Listens on 127.0.0.1 on a port the system chooses, with a new random token of 128 bits, and
  // serves with `shell` on `executor`. Returns the error when no socket can be bound.
  // REQUIRES: `shell` is complete (every member set).
  static Expected<std::shared_ptr<MediaOrigin>, std::error_code> start(
      asio::any_io_executor executor, std::shared_ptr<Shell> shell);

  MediaOrigin(const MediaOrigin&) = delete;
  MediaOrigin& operator=(const MediaOrigin&) = delete;

  // "http://127.0.0.1:<port>": the origin, as the game page's security policy names it.
  const std::string& origin() const { return origin_; }

  // "http://127.0.0.1:<port>/<token>": the private origin's path "/a/b.ogg?x" is served at
  // base() + "/a/b.ogg?x".
  const std::string& base() const { return base_; }

  // Closes the listening socket; connections end after the answer they are sending.
  void stop();

 private:
  MediaOrigin(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Shell> shell, std::string token);

  Task<void> accept_loop();
  Task<void> serve_connection(asio::ip::tcp::socket socket);
  // The answer's head and, unless `head_only`, writes its body; false when the connection must end.
  Task<bool> answer(asio::ip::tcp::socket& socket, std::string_view method, std::string_view target,
                    std::optional<std::string> range, std::optional<std::string> origin,
                    bool keep_alive);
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
  std::string origin_;
  std::string base_;
  std::mutex answers_mu_;
  // Answers being sent, by path without the query; guarded by answers_mu_.
  std::map<std::string, std::weak_ptr<const FileAnswer>> answers_;
  std::atomic<bool> refusal_logged_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tess
