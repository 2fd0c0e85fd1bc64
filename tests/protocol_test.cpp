// The private origin's response builders and request-path decoding.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "config.h"
#include "game/protocol.h"

namespace tess {
namespace {

// SHA-256 by libsodium, which every build links (the updater's signatures): a reference beside
// the store's own hashing.
std::string sha256_hex(std::string_view bytes) {
  if (sodium_init() < 0) return "libsodium cannot be initialised";
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char byte : md) hex += fmt::format("{:02x}", byte);
  return hex;
}

TEST(ContentTypeTest, FollowsTheExtensionTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"main.MJS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"game.wasm", "application/wasm"},
      {"Logo.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.WOFF2", "font/woff2"},
      {"s.ogg", "audio/ogg"},
      {"s.mp3", "audio/mpeg"},
      {"s.wav", "audio/wav"},
      {"d.xml", "application/xml; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"README.md", "text/plain; charset=utf-8"},
      // Everything else is a byte stream.
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"docs/v1.2/data", "application/octet-stream"},
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"page.htm", "application/octet-stream"},
      {"x.jsx", "application/octet-stream"},
      {"f.ttf", "application/octet-stream"},
      {"v.mp4", "application/octet-stream"},
      {"i.avif", "application/octet-stream"},
      {"x.woff22", "application/octet-stream"},
      {"x.pngx", "application/octet-stream"},
      {"x.png ", "application/octet-stream"},
      // Only A-Z fold; no byte past ASCII does.
      {"x.\xC3\x89", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(content_type_for(name), want) << name;
}

TEST(ResponseTest, RespondCarriesExactlyTwoFieldsInOrder) {
  const Response r = respond(201, "image/png", kImmutable, "\x89PNG");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, (HeaderFields{{"content-type", "image/png"},
                                     {"cache-control", "public, max-age=31536000, immutable"}}));
  EXPECT_EQ(r.body, "\x89PNG");
}

TEST(ResponseTest, TextResponseBodyIsTheMessageAlone) {
  const Response r = text_response(400, "bad path");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers, (HeaderFields{{"content-type", "text/plain; charset=utf-8"},
                                     {"cache-control", "no-store"}}));
  EXPECT_EQ(r.body.size(), 8u);
  EXPECT_EQ(r.body, "bad path");
  EXPECT_EQ(text_response(502, "").body, "");
}

TEST(ResponseTest, HtmlResponseCarriesThePolicy) {
  const Response r = html_response("https://play.example", "<p>hi</p>");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers,
            (HeaderFields{{"content-type", "text/html; charset=utf-8"},
                          {"cache-control", "no-cache"},
                          {"content-security-policy", security_policy("https://play.example")}}));
  EXPECT_EQ(r.body, "<p>hi</p>");
}

TEST(PolicyTest, WebsocketOriginReplacesTheFirstSchemeOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://play.example", "wss://play.example"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"play.example", "play.example"},
      {"ftp://play.example", "ftp://play.example"},
      {"https://a/https://b", "wss://a/https://b"},
      {"https://a/http://b", "wss://a/ws://b"},
      {"", ""},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(websocket_origin(origin), want) << origin;
}

TEST(PolicyTest, PolicyForHttpsAndHttpOrigins) {
  const std::string fixed =
      "default-src 'self' tess: https://tess.localhost; "
      "script-src 'self' tess: https://tess.localhost 'unsafe-eval' 'wasm-unsafe-eval'; "
      "style-src 'self' tess: https://tess.localhost 'unsafe-inline'; "
      "img-src 'self' tess: https://tess.localhost data: blob:; "
      "media-src 'self' tess: https://tess.localhost data: blob:; "
      "font-src 'self' tess: https://tess.localhost data:; "
      "worker-src 'self' tess: https://tess.localhost blob:; "
      "connect-src 'self' tess: https://tess.localhost ";
  const std::string tail =
      "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
  EXPECT_EQ(security_policy("https://play.tessary.game"),
            fixed + "https://play.tessary.game wss://play.tessary.game" + tail);
  EXPECT_EQ(security_policy("http://127.0.0.1:8080"),
            fixed + "http://127.0.0.1:8080 ws://127.0.0.1:8080" + tail);
  // Braces in an origin are text, not format fields.
  EXPECT_EQ(security_policy("https://{}"), fixed + "https://{} wss://{}" + tail);
  // The program's media origin may provide media, and nothing else.
  std::string with_media = fixed;
  with_media.replace(with_media.find("data: blob:; font-src"), 11,
                     "data: blob: http://127.0.0.1:4321");
  EXPECT_EQ(security_policy("https://play.tessary.game", "http://127.0.0.1:4321"),
            with_media + "https://play.tessary.game wss://play.tessary.game" + tail);
}

// Built to admit inline and blob: scripts, the policy differs in script-src and connect-src alone,
// for pages and the offline page alike.
TEST(PolicyTest, InlineScriptsWidenScriptSrcAndConnectSrcOnly) {
  const std::string strict = security_policy("https://play.tessary.game", "http://127.0.0.1:4321");
  const std::string wide = security_policy("https://play.tessary.game", "http://127.0.0.1:4321",
                                           PageScripts::kInlineAndBlob);
  std::string expected = strict;
  const std::string script_src =
      "script-src 'self' tess: https://tess.localhost 'unsafe-eval' 'wasm-unsafe-eval'";
  ASSERT_NE(expected.find(script_src + ";"), std::string::npos);
  expected.insert(expected.find(script_src) + script_src.size(), " 'unsafe-inline' blob:");
  const std::string connect_src =
      "connect-src 'self' tess: https://tess.localhost https://play.tessary.game "
      "wss://play.tessary.game";
  ASSERT_NE(expected.find(connect_src + ";"), std::string::npos);
  expected.insert(expected.find(connect_src) + connect_src.size(), " blob: data:");
  EXPECT_EQ(wide, expected);
  const Response page = html_response("https://play.tessary.game", "<p>hi</p>",
                                      "http://127.0.0.1:4321", PageScripts::kInlineAndBlob);
  EXPECT_EQ(page.headers.back(), (std::pair<std::string, std::string>{"content-security-policy",
                                                                       wide}));
}

TEST(ConfigDocumentTest, BuildsTheDocument) {
  const std::string version(config::kVersion);
  const std::string desktop = R"("desktop":{"version":")" + version + R"("})";
  const std::string four = R"("assetBase":"/assets/v1",)" + desktop +
                           R"(,"gatewayUrl":"wss://play.example/ws","serverName":"Tessary")";
  struct Case {
    std::optional<Bytes> build_config;
    std::string want;
  };
  const std::vector<Case> cases = {
      // No file, an empty file, and bytes that are not (exactly) one JSON value.
      {std::nullopt, "{" + four + "}"},
      {"", "{" + four + "}"},
      {"not json", "{" + four + "}"},
      {R"({"a":1} x)", "{" + four + "}"},
      {"{\"a\":\"\xFF\"}", "{" + four + "}"},
      {"[1,", "{" + four + "}"},
      // Members sorted byte-wise at every level; the four set in between; whitespace dropped.
      {R"({ "zeta": 1, "serverName": "Other", "alpha": {"b": 2, "a": [3, {"d": 1, "c": 2}]} })",
       R"({"alpha":{"a":[3,{"c":2,"d":1}],"b":2},)" + four + R"(,"zeta":1})"},
      // Upper case sorts before lower case, and bytes past ASCII after both.
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3," + four + ",\"z\":2,\"\xC3\xA9\":1}"},
      // A member of the same name is replaced whole.
      {R"({"desktop":{"old":true,"version":"9"},"gatewayUrl":null,"assetBase":["x"]})",
       "{" + four + "}"},
      // Values of every kind are kept, strings escaped as JSON requires.
      {R"({"s":"a\u0001\"b\/\u00e9","n":-12,"f":1.5,"t":true,"z":null,"e":{},"l":[]})",
       R"({"assetBase":"/assets/v1",)" + desktop +
           R"(,"e":{},"f":1.5,"gatewayUrl":"wss://play.example/ws","l":[],"n":-12,)"
           "\"s\":\"a\\u0001\\\"b/\xC3\xA9\",\"serverName\":\"Tessary\",\"t\":true,\"z\":null}"},
      // A value that is not an object is written again unchanged.
      {R"([3, 1, {"b": 1, "a": 2}])", R"([3,1,{"a":2,"b":1}])"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {" 42 ", "42"},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_document("https://play.example", c.build_config), c.want)
        << (c.build_config ? *c.build_config : "(none)");
  }
  EXPECT_EQ(config_document("http://127.0.0.1:8080", std::nullopt),
            R"({"assetBase":"/assets/v1",)" + desktop +
                R"(,"gatewayUrl":"ws://127.0.0.1:8080/ws","serverName":"Tessary"})");
}

TEST(OfflinePageTest, IsTheFixedPageWithCrLfLineEnds) {
  const std::string_view page = offline_page();
  EXPECT_EQ(page.size(), 1076u);
  EXPECT_EQ(sha256_hex(page), "508398b070ee8ae4ae8cca785bf41fe2f66bc6ed7011ad01b11279c41f30d345");
  int lines = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] != '\n') continue;
    ++lines;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(page[i - 1], '\r') << "bare line feed at byte " << i;
  }
  EXPECT_EQ(lines, 26);
  EXPECT_TRUE(page.starts_with("<!doctype html>\r\n<html lang=\"en\">\r\n"));
  EXPECT_TRUE(page.ends_with("</body>\r\n</html>\r\n"));
  EXPECT_NE(page.find("  <a href=\"/\"><button>Try again</button></a>\r\n"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(PercentDecodeTest, DecodesEscapesAndRepairsUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/a%20b", "/a b"},
      {"/%2e%2e/x", "/../x"},
      {"/%2E%2E/x", "/../x"},
      {"/a%2Fb", "/a/b"},
      {"/%41%4a%4A", "/AJJ"},
      {"+", "+"},
      // A '%' without two hexadecimal digits stays.
      {"/%zz", "/%zz"},
      {"%", "%"},
      {"%2", "%2"},
      {"a%", "a%"},
      {"%%41", "%A"},
      {"%4g", "%4g"},
      {"%g4", "%g4"},
      {"%%", "%%"},
      {std::string("%00", 3), std::string("\0", 1)},
      // Well-formed UTF-8, raw or escaped, passes through.
      {"/\xC3\xA9", "/\xC3\xA9"},
      {"/%C3%A9%c3%a9", "/\xC3\xA9\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%EF%BF%BD", fffd},
      {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},
      // Ill-formed sequences become U+FFFD, one per maximal subpart.
      {"%FF", fffd},
      {"/a\xFF"
       "b",
       "/a" + fffd + "b"},
      {"%C3", fffd},
      {"%C3%28", fffd + "("},
      {"%80%BF", fffd + fffd},
      {"%C0%AF", fffd + fffd},            // overlong '/'
      {"%C1%81", fffd + fffd},            // overlong 'A'
      {"%E0%80%AF", fffd + fffd + fffd},  // overlong, three bytes
      {"%F0%80%80%AF", fffd + fffd + fffd + fffd},
      {"%ED%A0%80", fffd + fffd + fffd},            // a surrogate
      {"%ED%9F%BF", "\xED\x9F\xBF"},                // the last code point before them
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"%F5%80", fffd + fffd},
      {"%F0%9F%98", fffd},  // truncated four-byte sequence: one subpart
      {"%F0%9F%98x", fffd + "x"},
      {"%E2%82x%E2%82%AC", fffd + "x\xE2\x82\xAC"},
      {"%F0%9F%F0%9F%98%80", fffd + "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

}  // namespace
}  // namespace tess
