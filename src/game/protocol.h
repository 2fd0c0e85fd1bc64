// The private origin's requests and responses, and the builders of every answer it gives: header
// fields, content types, caching rules, the content security policy of the game's pages, the
// "/config.json" document and the offline page.
//
// These types know nothing of the window shell; it maps its own request and response onto them.
// Every function here is a plain function of its arguments (no network, disk or lock), safe from
// any thread, and never fails for the values the program passes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/disk.h"
#include "base/runtime.h"

namespace tess {

struct Shell;

// Header fields in order, as (name, value).
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A request of the web view, as the window shell hands it over. The protocol version is not kept.
struct Request {
  std::string method;
  // The request target: path and query, not decoded.
  std::string target;
  HeaderFields headers;
  Bytes body;
  // The caller reads a body from its file (Response::file), as the window shell does: a large
  // asset (stored or just downloaded) then comes as its file held open rather than read into
  // memory.
  bool accepts_file_body = false;
};

// An answer of the private origin: a status code (100-999), the header fields in the order they
// are to be sent (the window shell may add its own, such as the length) and the whole body,
// either in memory or, for a large asset, as its file to be read on demand.
struct Response {
  int status = 200;
  HeaderFields headers;
  Bytes body;
  // Only for a request that accepts_file_body: when set, the body is this file's and `body` is
  // empty.
  std::shared_ptr<const BlobFile> file{};
};

// The three cache-control values the private origin uses.
inline constexpr std::string_view kNoStore = "no-store";
inline constexpr std::string_view kNoCache = "no-cache";
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
// "/version.json" and "/config.json"; files named *.json carry a charset (content_type_for).
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kOctetStreamType = "application/octet-stream";

// A response with exactly the header fields "content-type" and "cache-control", in this order.
Response respond(int status, std::string_view content_type, std::string_view cache_control,
                 Bytes body);

// respond() with the plain-text type, "no-store" and the message itself as the body (no line end
// added).
Response text_response(int status, std::string_view message);

// Where the scripts of a game page may come from. kStrict: only files of the private origin (an
// injected fragment of HTML cannot run script). kInlineAndBlob: also inline <script> blocks and
// event-handler attributes, blob: URLs, and fetches of blob: and data: URLs, which some engines'
// web exports need; the program is built so with TESS_PAGE_INLINE_SCRIPTS.
enum class PageScripts { kStrict, kInlineAndBlob };

// Status 200 with "content-type" (HTML), "cache-control" ("no-cache") and
// "content-security-policy" (security_policy of `server_origin`, `media_origin` and `scripts`), in
// this order; the body as given.
Response html_response(std::string_view server_origin, Bytes body,
                       std::string_view media_origin = {},
                       PageScripts scripts = PageScripts::kStrict);

// The content type of a file or asset name, chosen by the text after its last '.' (directories
// included), compared with A-Z folded to lower case. Unknown extensions, names without a '.' and
// names ending in '.' get "application/octet-stream".
std::string_view content_type_for(std::string_view name);

// `server_origin` with its first "https://" replaced by "wss://", then the first "http://" of the
// result by "ws://"; unchanged when it holds neither.
std::string websocket_origin(std::string_view server_origin);

// The content security policy of every HTML answer: only the private origin provides scripts,
// styles, images, media, fonts and workers (plus data:/blob: where pages need them); connections
// may go to the private origin, `server_origin` and its websocket origin; plugins, frames, form
// submission and a changed base are forbidden. A non-empty `media_origin` may also provide media.
// With PageScripts::kInlineAndBlob, script-src also has 'unsafe-inline' and blob:, and
// connect-src blob: and data: (a loader fetching what it made itself); nothing else changes.
std::string security_policy(std::string_view server_origin, std::string_view media_origin = {},
                            PageScripts scripts = PageScripts::kStrict);

// The body of "/config.json": the build's own config.json (when `build_config` holds bytes that
// parse as one JSON value; otherwise an empty object) with, if it is an object, "gatewayUrl"
// (websocket origin + "/ws"), "assetBase" ("/assets/v1"), "serverName" (the product name) and
// "desktop" ({"version": the application version}) set, each replacing a member of that name.
// A value that is not an object is kept unchanged. Written as compact JSON with the members of
// every object in byte-wise ascending order of their names.
Bytes config_document(std::string_view server_origin, const std::optional<Bytes>& build_config);

// The fixed page shown when no client build can be had (26 lines ended by CR LF). Its only link,
// "Try again", leads to "/".
std::string_view offline_page();

// The offline page with another message, for when the game could be downloaded but not saved:
// it says that the game's files cannot be saved in `folder` and why (`reason`, the system's
// description of the failure). Shown in place of the offline page while the store cannot write.
std::string store_failure_page(std::string_view reason, std::string_view folder);

// The reason phrase of a status code as HTTP names it ("OK", "Not Found", "Partial Content"...),
// for the window shells and the media origin, which send one with each answer; "Unknown" for a
// code HTTP does not name.
std::string_view reason_phrase(int status);

// The request target of an absolute URL as a web view sends it: its path and query as written,
// without the fragment; "/" when the path is empty ("tess://localhost?x" gives "/?x"), and for a
// text that is no absolute URL.
std::string request_target(std::string_view url);

// Decodes a request path: each '%' followed by two hexadecimal digits (either case) becomes that
// byte, any other '%' stays as it is; then every ill-formed UTF-8 sequence of the result is
// replaced by U+FFFD (utf8::repair). The result is always well-formed UTF-8.
std::string percent_decode(std::string_view path);

// The one handler of the private origin: answers every request of the web view, routing by the
// percent-decoded path. A ".." segment is refused (400) before anything else; "/api/..." is
// forwarded to the game server whatever the method; elsewhere only GET and HEAD are allowed
// (405), HEAD answered exactly like GET. "/version.json" comes from the server uncached and its
// "assets" member becomes the current stamp; "/assets/v1/..." comes from the asset cache; "/" and
// "/index.html" start a build check and wait for it at most 3 seconds when a build is current;
// "/config.json" is the build's config document rewritten; any other path is a file of the
// current build, with the offline page when there is no build. Built with
// config::kCrossOriginIsolated, every answer ends with the fields "cross-origin-opener-policy"
// ("same-origin") and "cross-origin-embedder-policy" ("require-corp"). Always produces one
// response. Safe to call from any number of tasks at once.
Task<Response> handle_request(std::shared_ptr<Shell> shell, Request request);

}  // namespace tess
