/*
 * Builds HTTP responses and the text they carry: content types, the page's security policy, the
 * configuration JSON and an offline page. The response helpers go through respond, which sets the
 * two headers they share, and html_response adds the policy. security_policy and config_document
 * both take the socket address from websocket_origin, so the policy permits the gateway that the
 * configuration names. Nothing here keeps mutable state; results depend only on the arguments and
 * on constants.
 */
#include "protocol.h"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "utf8.h"

namespace tess {
namespace {

// Keys are lower case and have no dot, because content_type_for lowers the extension before
// comparing. The array's length is spelled out, so it changes along with the entries.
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

// Carries its styles inline and loads nothing else, so it can be shown with no connection. The
// button sits in a plain link to "/", so trying again needs no script.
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

// Gives -1 for a character that is no hex digit; percent_decode tells the cases apart by the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

Response respond(int status, std::string_view content_type, std::string_view cache_control,
                 Bytes body) {
  Response r;
  r.status = status;
  // Room for the two headers set here and the policy that html_response appends.
  r.headers.reserve(3);
  r.headers.emplace_back("content-type", content_type);
  r.headers.emplace_back("cache-control", cache_control);
  r.body = std::move(body);
  return r;
}

Response text_response(int status, std::string_view message) {
  return respond(status, kPlainTextType, kNoStore, Bytes(message));
}

Response html_response(std::string_view server_origin, Bytes body) {
  Response r = respond(200, kHtmlType, kNoCache, std::move(body));
  r.headers.emplace_back("content-security-policy", security_policy(server_origin));
  return r;
}

// Looks only at what follows the last dot, in either case: "icon.old.PNG" gives "png" and so
// image/png. A dot in a folder name, as in "a.b/c", leaves "b/c", which matches no entry and gets
// the octet-stream type, as a name without a dot does.
std::string_view content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStreamType;
  const std::string_view ext = name.substr(dot + 1);
  // The longest extension in the table has 5 letters.
  if (ext.empty() || ext.size() > 5) return kOctetStreamType;
  // Sized for the longest extension let through above; a longer key in the table needs both limits
  // raised together.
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

// Only connect-src names the server, once as given and once as its socket origin. The origin is
// inserted as it stands, so it must hold no space or semicolon, which separate sources and
// directives in a policy.
std::string security_policy(std::string_view server_origin) {
  return fmt::format(
      "default-src 'self' tess: https://tess.localhost; "
      "script-src 'self' tess: https://tess.localhost 'unsafe-eval' 'wasm-unsafe-eval'; "
      "style-src 'self' tess: https://tess.localhost 'unsafe-inline'; "
      "img-src 'self' tess: https://tess.localhost data: blob:; "
      "media-src 'self' tess: https://tess.localhost data: blob:; "
      "font-src 'self' tess: https://tess.localhost data:; "
      "worker-src 'self' tess: https://tess.localhost blob:; "
      "connect-src 'self' tess: https://tess.localhost {} {}; "
      "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'",
      server_origin, websocket_origin(server_origin));
}

Bytes config_document(std::string_view server_origin, const std::optional<Bytes>& build_config) {
  // nlohmann::json keeps object members in a std::map<std::string, ...>, whose order is the
  // byte-wise order of the names, at every level.
  nlohmann::json doc = nlohmann::json::object();
  if (build_config) {
    // With exceptions off, malformed JSON gives a discarded value, and the document stays the
    // empty object, as when there is no build configuration.
    auto parsed = nlohmann::json::parse(*build_config, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) doc = std::move(parsed);
  }
  // Valid JSON of another kind, such as an array, has no place for the keys and is written back
  // without them.
  if (doc.is_object()) {
    doc["gatewayUrl"] = websocket_origin(server_origin) + "/ws";
    doc["assetBase"] = "/assets/v1";
    doc["serverName"] = config::kProductName;
    doc["desktop"] = nlohmann::json::object({{"version", config::kVersion}});
  }
  // Parsed strings are well-formed UTF-8; replacing keeps a malformed origin from throwing.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view offline_page() {
  return kOfflinePage;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A "%" without two hex digits after
// it stays as text: "%4%41" gives "%4A".
std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: in "a%2" the "%" is copied as it is.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hi < 0 ? -1 : hex_value(path[i + 2]);
      if (lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // "%C3%A9" does.
  return utf8::repair(bytes);
}

}  // namespace tess
