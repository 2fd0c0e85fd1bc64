/*
 * Turns a request into a response for the web client: routing goes by the decoded path, and the
 * page, asset, version, API and client-file routes each build their answer through the shared
 * response helpers. The upper half is pure text work (content types, security policy, config
 * document, fallback pages, URL decoding), while the lower half holds coroutines that ask the net,
 * client, assets and store of one shared Shell. Control runs from handle_request through
 * route_request into one route, which is awaited to its end. Order matters in the router: the path
 * is decoded, then checked for "..", then sent to the API before other methods are refused.
 */
#include "game/protocol.h"

#include <array>
#include <map>

#include <fmt/core.h>

#include "game/assets.h"
#include "game/client.h"
#include "base/config.h"
#include "base/json.h"
#include "base/text.h"
#include "game/shell.h"
#include "game/manifest.h"
#include "net/net.h"
#include "store/store.h"
#include "base/utf8.h"

namespace tess {
namespace {

// Keys are lower case and have no dot, because content_type_for lowers the extension before
// comparing. A key longer than 5 letters would not be found unless the length test and the buffer
// there grow with it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"xml", "application/xml; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
}};

// store_failure_page reuses this page by replacing what lies between the first "<p>" and the
// "</p>" after it, so the message must stay in the first such paragraph. The button is a plain
// link to "/", which leads back into page_route and starts a new build check.
constexpr std::string_view kOfflinePage =
    "<!doctype html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head>\r\n"
    "<meta charset=\"utf-8\">\r\n"
    "<title>Tessary</title>\r\n"
    "<style>\r\n"
    "  html, body { margin: 0; height: 100%; background: #0b0b10; color: #e8e2d0;\r\n"
    "               font: 14px/1.5 \"Segoe UI\", Roboto, Helvetica, Arial, sans-serif; }\r\n"
    "  body { display: flex; align-items: center; justify-content: center;\r\n"
    "         background: radial-gradient(ellipse at center, #1a1622 0%, #07070b 70%); }\r\n"
    "  .box { text-align: center; max-width: 360px; padding: 16px; }\r\n"
    "  h1 { color: #d8b460; font-size: 26px; letter-spacing: 6px; font-weight: 300; margin: 0 0 "
    "16px; }\r\n"
    "  p { color: #9a927f; margin: 0 0 20px; }\r\n"
    "  button { background: #2a2232; color: #e8e2d0; border: 1px solid #8a6a2a; padding: 8px 22px; "
    "font: inherit;\r\n"
    "           cursor: pointer; border-radius: 3px; }\r\n"
    "  button:hover { border-color: #d8b460; }\r\n"
    "</style>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "<div class=\"box\">\r\n"
    "  <h1>Tessary</h1>\r\n"
    "  <p>Can't reach the Tessary server to download the game. Check your internet connection and "
    "try again.</p>\r\n"
    "  <a href=\"/\"><button>Try again</button></a>\r\n"
    "</div>\r\n"
    "</body>\r\n"
    "</html>\r\n";

// Gives -1 for a character that is no hex digit; percent_decode tests the sign to tell a broken
// escape from a value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves the text as it is when `from` does not occur.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// The reserve covers the two headers set here and the policy that html_response adds;
// handle_request may append more after that.
Response respond(int status, std::string_view content_type, std::string_view cache_control,
                 Bytes body) {
  Response r;
  r.status = status;
  r.headers.reserve(3);
  r.headers.emplace_back("content-type", content_type);
  r.headers.emplace_back("cache-control", cache_control);
  r.body = std::move(body);
  return r;
}

Response text_response(int status, std::string_view message) {
  return respond(status, kPlainTextType, kNoStore, Bytes(message));
}

// The status is 200 even when the body is a fallback page. Pages that go through here get the
// policy for the current origins and script mode, so HTML from a build should not be sent with
// respond alone.
Response html_response(std::string_view server_origin, Bytes body, std::string_view media_origin,
                       PageScripts scripts) {
  Response r = respond(200, kHtmlType, kNoCache, std::move(body));
  r.headers.emplace_back("content-security-policy",
                         security_policy(server_origin, media_origin, scripts));
  return r;
}

// Looks at what follows the last dot of the whole name, in any letter case: "img/A.PNG" gives
// "png" and so image/png. With a dot only in a folder, as in "a.b/c", the extension is "b/c",
// which matches no key and falls back to the octet-stream type, as do a missing dot and a trailing
// one.
std::string_view content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStreamType;
  const std::string_view ext = name.substr(dot + 1);
  // The longest extension in the table has 5 letters.
  if (ext.empty() || ext.size() > 5) return kOctetStreamType;
  // Not zero-terminated; it fits because longer extensions have returned above, and the key below
  // takes its length from `ext`.
  char lower[5];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, ext.size());
  for (const auto& [extension, type] : kContentTypes) {
    if (extension == key) return type;
  }
  return kOctetStreamType;
}

std::string websocket_origin(std::string_view server_origin) {
  std::string out(server_origin);
  replace_first(out, "https://", "wss://");
  replace_first(out, "http://", "ws://");
  return out;
}

// Builds the policy as one header value. The server origin appears in connect-src twice, as given
// and in its WebSocket form, because the config document points the client at a WebSocket address
// on that server.
std::string security_policy(std::string_view server_origin, std::string_view media_origin,
                            PageScripts scripts) {
  // The leading space belongs to the value, so that an empty media origin adds nothing to
  // media-src and a given one is separated from "blob:".
  const std::string media = media_origin.empty() ? "" : fmt::format(" {}", media_origin);
  const bool wide = scripts == PageScripts::kInlineAndBlob;
  const std::string_view inline_and_blob = wide ? " 'unsafe-inline' blob:" : "";
  // Engines' loaders fetch the WebAssembly or data they made themselves from blob: or data: URLs.
  const std::string_view own_urls = wide ? " blob: data:" : "";
  // The placeholders are filled by position: script-src takes the first argument, media-src the
  // second, and connect-src the last three. Adding a placeholder to a directive means inserting
  // its argument at the matching place.
  return fmt::format(
      "default-src 'self' tess: https://tess.localhost; "
      "script-src 'self' tess: https://tess.localhost 'unsafe-eval' 'wasm-unsafe-eval'{}; "
      "style-src 'self' tess: https://tess.localhost 'unsafe-inline'; "
      "img-src 'self' tess: https://tess.localhost data: blob:; "
      "media-src 'self' tess: https://tess.localhost data: blob:{}; "
      "font-src 'self' tess: https://tess.localhost data:; "
      "worker-src 'self' tess: https://tess.localhost blob:; "
      "connect-src 'self' tess: https://tess.localhost {} {}{}; "
      "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'",
      inline_and_blob, media, server_origin, websocket_origin(server_origin), own_urls);
}

// Combines the build's own config.json with the members the application sets. A build without one,
// or with one that is not valid JSON, still yields a document with the application's members; a
// valid value that is not an object is returned alone, without them.
Bytes config_document(std::string_view server_origin, const std::optional<Bytes>& build_config) {
  // The build's members, each value written compactly, by name: in the byte-wise order of the
  // names, at every level.
  std::map<std::string, std::string> members;
  if (build_config) {
    json::CompactMapSink object;
    object.bind(&members);
    if (!json::read(*build_config, object)) {
      // Drops anything stored before the read failed, so that half of a broken object cannot end
      // up in the document.
      members.clear();
      // One JSON value that is no object is passed on as it is; anything else is dropped.
      std::string value;
      json::CompactSink any;
      any.bind(&value);
      if (json::read(*build_config, any)) return value;
    }
  }
  // The map holds finished JSON text rather than plain strings, so the result includes its quotes
  // and can be stored as a member as it is.
  auto string_value = [](std::string_view text) {
    std::string out;
    // A malformed origin is written with its ill-formed bytes replaced.
    if (!json::append_string(out, text)) (void)json::append_string(out, utf8::repair(text));
    return out;
  };
  members["gatewayUrl"] = string_value(websocket_origin(server_origin) + "/ws");
  members["assetBase"] = string_value("/assets/v1");
  members["serverName"] = string_value(config::kProductName);
  members["desktop"] = "{\"version\":" + string_value(config::kVersion) + "}";
  std::string document;
  (void)json::append_object(document, members);  // names read as JSON are well-formed UTF-8
  return document;
}

std::string_view offline_page() {
  return kOfflinePage;
}

// Both texts are repaired to valid UTF-8 and then escaped, since an error message or a folder name
// may contain "&" or "<" that would otherwise be read as markup.
std::string store_failure_page(std::string_view reason, std::string_view folder) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  std::string page(kOfflinePage);
  // Steps over the 3 characters of "<p>", so the tags stay and only the text between them is
  // replaced.
  const auto begin = page.find("<p>") + 3;
  const auto end = page.find("</p>", begin);
  page.replace(begin, end - begin,
               fmt::format("Tessary can't save the game on this computer ({}). Check that {} can "
                           "be written and that its disk has free space, then try again.",
                           escaped(utf8::repair(reason)), escaped(utf8::repair(folder))));
  return page;
}

// A status without an entry gives "Unknown"; this can happen because forward_route lets through
// whatever the server sends from 100 to 999.
std::string_view reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "Unknown";
}

std::string request_target(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  const auto rest = url.substr(scheme_end + 3);
  const auto start = rest.find_first_of("/?#");
  std::string target = start == std::string_view::npos ? "" : std::string(rest.substr(start));
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  return target;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. A "%" without two
// hex digits after it stays as written. Repair runs on the finished bytes, because one character
// may be spread over several escapes.
std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      // Stays negative when the first digit is bad, so the one test below covers both digits.
      const int lo = hi < 0 ? -1 : hex_value(path[i + 2]);
      if (lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  return utf8::repair(bytes);
}

// ---- routing ---------------------------------------------------------------------------------

namespace {

// The page shown when no build can be served: the offline page, unless the game could not be
// saved on this computer, which the player is told instead.
Response unavailable_page(const Shell& shell) {
  // A failed last write wins over the offline text, because checking the connection would not help
  // a player whose disk refuses the files.
  if (auto written = shell.store->last_write(); !written) {
    return html_response(
        shell.net->origin(),
        store_failure_page(written.error().message(), shell.store->root().string()),
        shell.media_origin, shell.page_scripts);
  }
  return html_response(shell.net->origin(), Bytes(offline_page()), shell.media_origin,
                       shell.page_scripts);
}

using namespace std::chrono_literals;

// How long a player who already has a build waits for the build check of a page load.
constexpr auto kPageCheckWait = 3s;
// The time limit of "/version.json".
constexpr auto kVersionLimit = 8s;

// The path of a request target without its query; "/" when it is empty.
std::string_view path_of(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

// Compares whole segments between slashes: "/a/../b" and "/.." match, while "/a..b" and "/..." do
// not. Expects a path that is already decoded.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The first content-type header decides. If its value is not visible ASCII the result is none, and
// later headers of that name are not looked at.
std::optional<std::string> content_type_of(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "content-type")) {
      if (is_visible_ascii(value)) return value;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Passes the request on with its original target, still percent-encoded and with its query, not
// the decoded path used for routing. No answer from the server becomes a 502 with the error's
// text.
Task<Response> forward_route(Shell& shell, Request request) {
  std::string target = request.target.empty() ? "/" : request.target;
  auto content_type = content_type_of(request);
  auto answer = co_await shell.net->forward(std::move(request.method), std::move(target),
                                            std::move(content_type), std::move(request.body));
  if (!answer) co_return text_response(502, answer.error().text());
  int status = answer->status;
  if (status < 100 || status > 999) status = 502;
  std::string_view type = kOctetStreamType;
  // `type` is a view into the answer's own string, so `answer` has to outlive the call to respond;
  // only its body is moved out there.
  if (answer->content_type && is_visible_ascii(*answer->content_type)) {
    type = *answer->content_type;
  }
  co_return respond(status, type, kNoStore, std::move(answer->body));
}

Task<Response> version_route(Shell& shell) {
  auto body = co_await shell.net->fetch_document(
      "/version.json", std::chrono::duration_cast<std::chrono::milliseconds>(kVersionLimit));
  if (!body) co_return text_response(503, "offline");
  // The stamp is the document's "assets" string; a document without one names none.
  std::optional<std::string> stamp;
  json::NullableSink<std::string, json::StringSink> assets;
  assets.bind(&stamp);
  const json::ObjectSink::Field fields[] = {{"assets", &assets, false}};
  json::ObjectSink version("version", fields);
  // The stamp is applied before the reply goes out, so by the time the client learns of a new
  // asset version, set_stamp has finished. A document that fails to parse changes no stamp, yet
  // its body is still passed on unchanged.
  if (json::read(*body, version) && stamp) co_await shell.assets->set_stamp(std::move(*stamp));
  co_return respond(200, kJsonType, kNoStore, std::move(*body));
}

// Splits an optional stamp off the front: "s.abc1/img/x.png" gives stamp "abc1" and name
// "img/x.png". If the part after "s." is not a valid stamp, as in "s.ABC/x.png", the whole text is
// taken as the asset's name and no stamp is passed.
Task<Response> asset_route(Shell& shell, std::string_view rest, bool accepts_file_body) {
  std::optional<std::string> stamp;
  std::string_view name = rest;
  if (rest.size() >= 2 && rest.starts_with("s.")) {
    auto slash = rest.find('/', 2);
    if (slash != std::string_view::npos && is_valid_stamp(rest.substr(2, slash - 2))) {
      stamp = std::string(rest.substr(2, slash - 2));
      name = rest.substr(slash + 1);
    }
  }
  std::string asset(name);
  // Decides the caching below: a URL that carries its stamp names one version and may be kept for
  // good, while one without it can mean other content after a stamp change.
  const bool stamped = stamp.has_value();
  auto result = co_await shell.assets->get_asset(
      asset, std::move(stamp), AssetMode::kForeground,
      accepts_file_body ? AssetBody::kOpenFile : AssetBody::kBytes);
  switch (result.kind) {
    case AssetResult::Kind::kFound: {
      Response response = respond(200, content_type_for(asset), stamped ? kImmutable : kNoCache,
                                  std::move(result.bytes));
      response.file = std::move(result.file);
      co_return response;
    }
    case AssetResult::Kind::kNotFound:
      co_return text_response(404, "not found");
    // Falls out to the 502 below, which keeps a failed download apart from the 404 for an asset
    // that does not exist.
    case AssetResult::Kind::kFailed:
      break;
  }
  co_return text_response(502, "download failed");
}

// A build check as a task of its own: it keeps its client alive and runs to its end whoever waits.
Task<std::shared_ptr<const Files>> build_check(std::shared_ptr<Client> client) {
  co_return co_await client->refresh_build();
}

// The client-file route from step 3 on: the file the decoded `path` names in `build`.
Task<Response> serve_build_file(Shell& shell, std::shared_ptr<const Files> build,
                                std::string_view path) {
  const std::string& origin = shell.net->origin();
  // Strips all leading slashes, since the build lists its files by relative names such as
  // "index.html".
  std::string_view name = path;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string file;
  if (name.empty()) {
    file = "index.html";
  } else if (build->files.find(name) != build->files.end() ||
             name.find('.') != std::string_view::npos) {
    // A dotted name is kept even when the build does not list it, so a missing "app.js" ends in a
    // 404 instead of being answered with the HTML of index.html.
    file = std::string(name);
  } else {
    // A dotless path that is not a file of the build is a route inside the web client.
    file = "index.html";
  }
  auto bytes = co_await shell.client->build_file(build, file);
  if (!bytes) {
    // Without index.html there is nothing to show, so the player gets a page that explains the
    // problem rather than a bare 404.
    if (file == "index.html") co_return unavailable_page(shell);
    co_return text_response(404, "not found");
  }
  if (file.ends_with(".html")) {
    co_return html_response(origin, std::move(*bytes), shell.media_origin, shell.page_scripts);
  }
  // Files below "assets/" are sent as immutable; others, such as a script at the top level, have
  // to be revalidated so that a new build takes effect.
  co_return respond(200, content_type_for(file),
                    file.starts_with("assets/") ? kImmutable : kNoCache, std::move(*bytes));
}

// Serves the entry page after giving the build check a chance to bring a newer build. With a build
// at hand the wait ends after kPageCheckWait; without one there is nothing else to show, so it
// waits until the check ends.
Task<Response> page_route(std::shared_ptr<Shell> shell, std::string_view path) {
  auto executor = co_await asio::this_coro::executor;
  // Spawned as a shared task rather than awaited directly, so that giving up the wait below does
  // not stop the check.
  auto check = spawn_shared(executor, build_check(shell->client));
  auto current = co_await shell->client->current_build();
  std::shared_ptr<const Files> build;
  if (current) {
    auto outcome = co_await check->wait_for(kPageCheckWait);
    if (outcome && *outcome) {
      build = **outcome;
    } else {
      // The check is slow or ended abnormally: it goes on alone, the page is served now.
      build = co_await shell->client->current_build();
    }
  } else {
    auto outcome = co_await check->wait();
    // If the check ended abnormally, `build` stays null and the unavailable page is sent.
    if (outcome) build = *outcome;
  }
  if (!build) co_return unavailable_page(*shell);
  co_return co_await serve_build_file(*shell, std::move(build), path);
}

// Serves from the build already at hand and starts no check, so the files a page asks for do not
// each trigger one.
Task<Response> client_file_route(Shell& shell, std::string_view path) {
  auto build = co_await shell.client->current_build();
  if (!build) co_return unavailable_page(shell);
  // This file is composed for each request instead of being sent as stored, because it has to
  // carry the current server origin. If the build has no config.json, config_document gets none
  // and writes just the application's members.
  if (path == "/config.json") {
    auto config = co_await shell.client->build_file(build, "config.json");
    co_return respond(200, kJsonType, kNoStore, config_document(shell.net->origin(), config));
  }
  co_return co_await serve_build_file(shell, std::move(build), path);
}

}  // namespace

// GCC 12 inlines Asio's coroutine-frame operator new here and then takes the frame's own operator
// delete for a mismatch; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {

Task<Response> route_request(std::shared_ptr<Shell> shell, Request request) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path. The routes
  // receive views into this string; that works because they are awaited here, which keeps this
  // frame alive, and it would break if a route were spawned to run on its own.
  const std::string path = percent_decode(path_of(request.target));
  // Tested on the decoded path, so "/a/%2e%2e/b" is refused just like "/a/../b", and ahead of the
  // routes, so it covers forwarded requests too.
  if (has_dot_dot_segment(path)) co_return text_response(400, "bad path");
  // Has to come before the method test, since API calls may use methods other than GET and HEAD.
  if (path.starts_with("/api/")) co_return co_await forward_route(*shell, std::move(request));
  if (request.method != "GET" && request.method != "HEAD") {
    co_return text_response(405, "method not allowed");
  }
  if (path == "/version.json") co_return co_await version_route(*shell);
  if (path.starts_with("/assets/v1/")) {
    // 11 is the length of "/assets/v1/"; the two must change together.
    co_return co_await asset_route(*shell, std::string_view(path).substr(11),
                                   request.accepts_file_body);
  }
  // Other client routes, such as "/play", also end in index.html, but through client_file_route
  // and therefore without a build check.
  if (path == "/" || path == "/index.html") co_return co_await page_route(shell, path);
  co_return co_await client_file_route(*shell, path);
}

}  // namespace

// Adds the isolation headers in one place after routing, so error texts and fallback pages get
// them as well. Browsers isolate a page only when both headers are present, which is why they are
// switched together.
Task<Response> handle_request(std::shared_ptr<Shell> shell, Request request) {
  Response response = co_await route_request(std::move(shell), std::move(request));
  if constexpr (config::kCrossOriginIsolated) {
    response.headers.emplace_back("cross-origin-opener-policy", "same-origin");
    response.headers.emplace_back("cross-origin-embedder-policy", "require-corp");
  }
  co_return response;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tess
