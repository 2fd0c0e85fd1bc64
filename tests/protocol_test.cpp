// The private origin: its response builders, request targets and request-path decoding, and its
// router (handle_request) against a real game server on 127.0.0.1 and a real data directory.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/lib.h"
#include "base/config.h"
#include "game/protocol.h"
#include "game_content.h"
#include "game_server.h"
#include "test_support.h"

namespace tess {
namespace {

// SHA-256 by libsodium, which every build links (the updater's signatures): a reference beside
// the store's own hashing.
std::string sha256_hex(std::string_view bytes) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and repeated calls are harmless. The text returned on failure can equal no 64-digit
  // digest, so the comparison that uses it fails and shows the reason.
  if (sodium_init() < 0) return "libsodium cannot be initialised";
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  // The width of two keeps leading zeros: byte 0x0a gives "0a", so 32 bytes always give 64 digits.
  for (unsigned char byte : md) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The last extension decides, whatever stands before it: "app.js.map" is JSON by its "map", not a
// script, and "archive.tar.gz" is looked up by "gz". A dot in a directory name gives no type
// either, as "docs/v1.2/data" shows. An extension must match a table entry whole, so neither
// "pngx" nor "png " with its trailing space counts as "png".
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
  // The whole list is compared at once, so an additional field, a missing one or a changed order
  // fails the test.
  EXPECT_EQ(r.headers, (HeaderFields{{"content-type", "image/png"},
                                     {"cache-control", "public, max-age=31536000, immutable"}}));
  EXPECT_EQ(r.body, "\x89PNG");
}

TEST(ResponseTest, TextResponseBodyIsTheMessageAlone) {
  const Response r = text_response(400, "bad path");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers, (HeaderFields{{"content-type", "text/plain; charset=utf-8"},
                                     {"cache-control", "no-store"}}));
  // "bad path" has eight characters, so the size shows that no line end is added to the message.
  EXPECT_EQ(r.body.size(), 8u);
  EXPECT_EQ(r.body, "bad path");
  EXPECT_EQ(text_response(502, "").body, "");
}

TEST(ResponseTest, HtmlResponseCarriesThePolicy) {
  const Response r = html_response("https://play.example", "<p>hi</p>");
  EXPECT_EQ(r.status, 200);
  // The policy comes third, after the two fields an ordinary response has. It is built from the
  // same origin string that is passed in, so the expected value comes from security_policy, whose
  // own text is checked in the policy tests.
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
  // The expected policy is written in two pieces around the one place where the origin goes. This
  // piece ends with the space after the last fixed connect-src source; the origin and its
  // websocket form follow it, and then the tail.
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
  // "data: blob:;" occurs in img-src too, so the search includes the "font-src" that follows
  // media-src alone. The 11 characters replaced are "data: blob:", which leaves the semicolon and
  // the next directive in place.
  with_media.replace(with_media.find("data: blob:; font-src"), 11,
                     "data: blob: http://127.0.0.1:4321");
  EXPECT_EQ(security_policy("https://play.tessary.game", "http://127.0.0.1:4321"),
            with_media + "https://play.tessary.game wss://play.tessary.game" + tail);
}

// Built to admit inline and blob: scripts, the policy differs in script-src and connect-src alone,
// for pages and the offline page alike.
TEST(PolicyTest, InlineScriptsWidenScriptSrcAndConnectSrcOnly) {
  // The wide policy is checked against the strict one with two insertions, so a difference in some
  // other directive fails the final comparison.
  const std::string strict = security_policy("https://play.tessary.game", "http://127.0.0.1:4321");
  const std::string wide = security_policy("https://play.tessary.game", "http://127.0.0.1:4321",
                                           PageScripts::kInlineAndBlob);
  std::string expected = strict;
  const std::string script_src =
      "script-src 'self' tess: https://tess.localhost 'unsafe-eval' 'wasm-unsafe-eval'";
  // The semicolon proves that the text is the whole directive, so the insertion lands at its end.
  // The check has to stop the test: npos plus the length wraps round to length - 1, and the
  // insertion would then go quietly to a wrong place.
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
  // The policy is the last field of an HTML response, which is why back() finds it. This also
  // shows that html_response hands both the media origin and the script setting on to the policy.
  EXPECT_EQ(page.headers.back(), (std::pair<std::string, std::string>{"content-security-policy",
                                                                       wide}));
}

TEST(ConfigDocumentTest, BuildsTheDocument) {
  // The version is a constant of the build, so the expected texts are put together around it and
  // need no edit when it changes.
  const std::string version(config::kVersion);
  const std::string desktop = R"("desktop":{"version":")" + version + R"("})";
  // The four members stand here in sorted order, with nothing between them. This piece therefore
  // serves only the cases whose other names sort before "assetBase" or after "serverName"; a name
  // such as "b" or "e" falls in between, and those cases spell the members out.
  const std::string four = R"("assetBase":"/assets/v1",)" + desktop +
                           R"(,"gatewayUrl":"wss://play.example/ws","serverName":"Tessary")";
  struct Case {
    // No value means there is no file, which is distinct from an empty file, though both lead to
    // the same document.
    std::optional<Bytes> build_config;
    std::string want;
  };
  // Two outcomes must be kept apart. Text that is not one JSON value counts as no configuration
  // and yields the four members alone, while a valid value that is not an object yields that value
  // without them, so " 42 " becomes "42". Among the numbers, 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit integer can hold, so it comes out as the floating-point
  // 1.8446744073709552e+19; -9223372036854775808 still fits a signed one and stays exact.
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
      // A name given twice keeps its later value, at every level; numbers keep their value.
      {R"({"zz":1,"b":{"x":1,"x":[2,-0,1e100]},"zz":2})",
       R"({"assetBase":"/assets/v1","b":{"x":[2,0,1e+100]},)" + desktop +
           R"(,"gatewayUrl":"wss://play.example/ws","serverName":"Tessary","zz":2})"},
      {R"([18446744073709551616,-9223372036854775808,0.1,1E-7])",
       R"([1.8446744073709552e+19,-9223372036854775808,0.1,1e-07])"},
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
  // With an http origin the gateway address uses ws instead of wss, and the port is kept.
  EXPECT_EQ(config_document("http://127.0.0.1:8080", std::nullopt),
            R"({"assetBase":"/assets/v1",)" + desktop +
                R"(,"gatewayUrl":"ws://127.0.0.1:8080/ws","serverName":"Tessary"})");
}

TEST(OfflinePageTest, IsTheFixedPageWithCrLfLineEnds) {
  const std::string_view page = offline_page();
  // The size and the digest together pin every byte, so an edit to the page must update both. The
  // checks below them are there to say more closely what changed.
  EXPECT_EQ(page.size(), 1076u);
  EXPECT_EQ(sha256_hex(page), "508398b070ee8ae4ae8cca785bf41fe2f66bc6ed7011ad01b11279c41f30d345");
  int lines = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] != '\n') continue;
    ++lines;
    // A line feed at byte 0 would have no byte before it, and i - 1 would wrap round to a huge
    // index, so the test must stop here instead of reading on.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(page[i - 1], '\r') << "bare line feed at byte " << i;
  }
  EXPECT_EQ(lines, 26);
  EXPECT_TRUE(page.starts_with("<!doctype html>\r\n<html lang=\"en\">\r\n"));
  EXPECT_TRUE(page.ends_with("</body>\r\n</html>\r\n"));
  // Trying again is a plain link to "/", which asks for the page once more and works without a
  // script; the next check holds the page to having none.
  EXPECT_NE(page.find("  <a href=\"/\"><button>Try again</button></a>\r\n"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// Both private origins' URLs, as the two web views send them.
TEST(RequestTargetTest, KeepsPathAndQueryAsSentWithoutTheFragment) {
  // Escapes are left as they are: "%20" and "%2F" come through undecoded, since decoding is the
  // work of percent_decode. A URL without a path gets "/", placed before its query if it has one,
  // and text that is no URL at all also gives "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://tess.localhost/", "/"},
      {"https://tess.localhost", "/"},
      {"https://tess.localhost?x=1", "/?x=1"},
      {"https://tess.localhost/a%20b/c?d=%2F#frag", "/a%20b/c?d=%2F"},
      {"https://tess.localhost/#frag", "/"},
      {"https://tess.localhost:8443/x", "/x"},
      {"tess://localhost/assets/v1/s.k3x9/a.png?v=2", "/assets/v1/s.k3x9/a.png?v=2"},
      // A '/' or '?' inside the fragment is no part of the target.
      {"tess://localhost#a/b?c", "/"},
      {"tess://localhost/x#a/b?c", "/x"},
      {"", "/"},
      {"not a url", "/"},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(request_target(url), target) << url;
}

TEST(PercentDecodeTest, DecodesEscapesAndRepairsUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Escapes are turned into bytes first and the UTF-8 is judged on the result, so raw and escaped
  // bytes are treated alike. In "%%41" the first '%' is followed by "%4", which is not two
  // hexadecimal digits, so it stays and "%41" then gives 'A'. In "%C3%28" the byte C3 needs a
  // continuation byte and 28 is none, so C3 alone is replaced and "(" survives. The "%00" case
  // gives explicit lengths because a string built from a plain literal would end at the zero byte.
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

// --- The router ----------------------------------------------------------------------------------

using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

// Names are compared exactly, case included, and the first match wins. An absent field gives no
// value, which differs from a field that is present but empty, so tests can check for absence as
// well.
std::optional<std::string> field(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Each test gets its own game server, data directory and runtime, and calls the router directly
// through send() or get(). A test first sets up what the server offers, then calls start(), then
// makes requests; shell_ is null until startup has succeeded.
class RoutingTest : public ::testing::Test {
 protected:
  // The directory is only created: no test here puts anything in it. create_directories reports by
  // its result whether it made something new, which does not matter, and throws on an error.
  void SetUp() override { (void)std::filesystem::create_directories(resources_.path() / "seed"); }

  // Starts the core against the test server (once per test).
  void start() {
    // The origin is that of the fixture's own server, so everything the program fetches or
    // forwards goes to a server the test controls.
    StartupOptions options;
    options.data_dir = data_.path();
    options.resource_dir = resources_.path();
    options.origin = server_.origin();
    auto shell = startup(runtime_, options);
    // ASSERT_TRUE leaves the function with a plain return, so start() has to return void. The
    // error is read only when startup failed.
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    shell_ = *shell;
  }

  Response send(std::string method, std::string target, HeaderFields headers = {},
                Bytes body = {}) {
    Request request{std::move(method), std::move(target), std::move(headers), std::move(body)};
    // block_on runs the handler to its end on the calling thread's behalf, so a test sees the
    // finished response and can time it with a clock around the call.
    return runtime_.block_on(handle_request(shell_, std::move(request)));
  }
  Response get(std::string target) { return send("GET", std::move(target)); }

  // Members are destroyed in reverse order, so the fixture lets go of the shell first, then the
  // runtime goes, and the directories and the server last. Keep shell_ and runtime_ below the
  // things they use.
  GameServer server_;
  test::TempDir data_;
  test::TempDir resources_;
  Runtime runtime_;
  std::shared_ptr<Shell> shell_;
};

// The entries are chosen to be mistaken for one another: two index pages that differ only in case,
// and two logos with the same name in different directories, each with its own text so that a body
// tells which file was served. The configuration has a "serverName" that must be overridden.
const test::FileContents kBuildFiles = {
    {"index.html", "<!doctype html><title>game</title>"},
    {"Index.html", "<!doctype html><title>upper</title>"},
    {"js/app.js", "console.log('app');"},
    {"assets/logo.png", "PNG-logo-in-assets"},
    {"logo.png", "PNG-logo-at-root"},
    {"about/PAGE.HTML", "<p>about</p>"},
    {"config.json", R"({"zeta":1,"serverName":"x","alpha":{"b":2,"a":1}})"},
};

TEST_F(RoutingTest, RoutesEveryPathToItsAnswer) {
  test::publish_build(server_, "b1", kBuildFiles);
  test::publish_assets(server_, "k3x9", {{"sprites/hero.png", "hero-k3x9"}});
  // These files are served directly and not through publish_assets. One path has a stamp in upper
  // case, one a stamp of 17 characters and one no stamp at all; the cases below expect them to be
  // found but never marked immutable.
  server_.serve_files({{"/assets/v1/s.K3X9/hero.png", "upper-stamp"},
                       {"/assets/v1/s.0123456789abcdefg/hero.png", "long-stamp"},
                       {"/assets/v1/sprites/hero.png", "hero-unstamped"}});
  start();
  ASSERT_EQ(get("/").status, 200);  // the first page load brings the build in

  const std::string html = std::string(kHtmlType);
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, cache_control, body;
    bool policy = false;  // carries the content security policy
  };
  // The cases also fix the order of the checks. "POST /api/.." is 400, so a ".." segment is
  // refused before the method is looked at and before the call is forwarded. Only a segment of
  // exactly two dots counts: "..." and "..b" are ordinary names that are merely not found.
  // "/lobby" has no dot and gets the index page, while "/lobby.js" is taken for a file and gets
  // 404. Methods are case-sensitive, so "get" is refused, and HEAD gets the same body as GET from
  // the router.
  const Case cases[] = {
      {"GET", "/a/../b", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"GET", "/api/../x", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"GET", "/%2e%2e/x", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"POST", "/api/..", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"GET", "/a/.../b", 404, std::string(kPlainTextType), "no-store", "not found"},
      {"GET", "/a/..b", 404, std::string(kPlainTextType), "no-store", "not found"},
      {"POST", "/save", 405, std::string(kPlainTextType), "no-store", "method not allowed"},
      {"OPTIONS", "/", 405, std::string(kPlainTextType), "no-store", "method not allowed"},
      {"get", "/", 405, std::string(kPlainTextType), "no-store", "method not allowed"},
      {"GET", "/index.html?x=1", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"HEAD", "/index.html", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"GET", "/lobby", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"GET", "/lobby/room/7", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"GET", "/lobby.js", 404, std::string(kPlainTextType), "no-store", "not found"},
      {"GET", "/js/app.js", 200, "text/javascript; charset=utf-8", "no-cache",
       kBuildFiles.at("js/app.js")},
      {"GET", "/assets/logo.png", 200, "image/png", std::string(kImmutable),
       kBuildFiles.at("assets/logo.png")},
      {"GET", "//logo.png", 200, "image/png", "no-cache", kBuildFiles.at("logo.png")},
      {"GET", "/Index.html", 200, html, "no-cache", kBuildFiles.at("Index.html"), true},
      {"GET", "/about/PAGE.HTML", 200, html, "no-cache", kBuildFiles.at("about/PAGE.HTML")},
      {"GET", "/assets/v1/s.k3x9/sprites/hero.png", 200, "image/png", std::string(kImmutable),
       "hero-k3x9"},
      {"GET", "/assets/v1/s.K3X9/hero.png", 200, "image/png", "no-cache", "upper-stamp"},
      {"GET", "/assets/v1/s.0123456789abcdefg/hero.png", 200, "image/png", "no-cache",
       "long-stamp"},
      {"GET", "/assets/v1/sprites/hero.png", 200, "image/png", "no-cache", "hero-unstamped"},
      {"GET", "/assets/v1/s.k3x9/missing.png", 404, std::string(kPlainTextType), "no-store",
       "not found"},
  };
  for (const auto& c : cases) {
    // All cases share the same check lines, so the trace is what names the failing request.
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(field(r, "content-type"), c.content_type);
    EXPECT_EQ(field(r, "cache-control"), c.cache_control);
    EXPECT_EQ(r.body, c.body);
    // Presence is compared in both directions, so a policy on a response that should have none
    // fails too. "/about/PAGE.HTML" is such a case: it has the HTML type but no policy.
    EXPECT_EQ(field(r, "content-security-policy").has_value(), c.policy);
    if (c.policy) {
      EXPECT_EQ(field(r, "content-security-policy"), security_policy(server_.origin()));
    }
    // Built isolated, every answer (refusals included) carries the two policies; else none does.
    const auto isolated = [](const char* value) {
      return config::kCrossOriginIsolated ? std::optional<std::string>(value) : std::nullopt;
    };
    EXPECT_EQ(field(r, "cross-origin-opener-policy"), isolated("same-origin"));
    EXPECT_EQ(field(r, "cross-origin-embedder-policy"), isolated("require-corp"));
  }

  // The configuration is checked apart from the table because its body is computed. Its type has
  // no charset, unlike the one content_type_for gives for a .json name.
  auto config = get("/config.json");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(field(config, "content-type"), "application/json");
  EXPECT_EQ(field(config, "cache-control"), "no-store");
  EXPECT_EQ(config.body, config_document(server_.origin(), kBuildFiles.at("config.json")));
  // The body above is compared with the output of config_document itself. This literal beginning
  // is independent of that function, and shows that the build's own "alpha" member was really
  // merged in.
  EXPECT_TRUE(config.body.starts_with(R"({"alpha":{"a":1,"b":2},"assetBase":"/assets/v1",)"))
      << config.body;
}

TEST_F(RoutingTest, HostilePathsNeverNameAFileOutsideTheContent) {
  test::publish_build(server_, "b1", kBuildFiles);
  start();
  // This load brings the build in. Without it the later requests would get the offline page, and
  // the expected statuses would prove nothing.
  ASSERT_EQ(get("/").status, 200);
  test::write_file(data_.path() / "secret.txt", "secret");
  // The path has no dot, so it must count as a route and get the index page despite its 100,000
  // characters.
  const std::string long_path = "/" + std::string(100000, 'a');
  struct Case {
    std::string target;
    int status;
  };
  // The path is judged after decoding, so "%2e%2e%2f" becomes "../" and its two dots form a
  // segment of their own, which gives 400. A decoded zero byte does not cut the name short:
  // "/secret.txt%00.png" is looked up as a whole and not found.
  const Case cases[] = {
      {"/%2e%2e%2fsecret.txt", 400},
      {"/assets/v1/..%2f..%2fsecret.txt", 400},
      {"/assets/v1/s.k3x9/%2e%2e/x", 400},
      {"/..%5c..%5csecret.txt", 404},         // backslashes are ordinary characters
      {"/%2E%2E/secret.txt", 400},
      {"/%c0%ae%c0%ae/secret.txt", 404},      // overlong dots decode to U+FFFD, not ".."
      {"/secret.txt%00.png", 404},
      {"/%00", 200},                          // dotless: a route inside the web client
      {long_path, 200},
      {"/client.json", 404},                  // files of the data directory are not files of the build
      {"/store/tmp", 200},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters are shown, which keeps the long path from flooding the output.
    SCOPED_TRACE(c.target.substr(0, 80));
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    // Several targets contain the word themselves, so this would also catch a refusal that repeats
    // the path in its body.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(r.body, kBuildFiles.at("index.html"));
    }
  }
}

TEST_F(RoutingTest, ForwardsApiCallsWithOnlyMethodTargetContentTypeAndBody) {
  // The three replies cover an error status with a body, a plain success, and a reply whose
  // content type is empty.
  server_.serve("/api/score", Reply::status(500, R"({"error":"full"})", "application/json"));
  server_.serve("/api/find", Reply::ok("found", "text/plain"));
  server_.serve("/api/raw", Reply::status(201, "raw", ""));
  start();

  auto r = send("POST", "/api/score",
                {{"Content-Type", "application/json"},
                 {"Cookie", "session=1"},
                 {"Authorization", "Bearer t"},
                 {"X-Custom", "1"}},
                R"({"moves":12})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(field(r, "content-type"), "application/json");
  EXPECT_EQ(field(r, "cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"error":"full"})");
  auto sent = server_.requests_for("/api/score");
  // Exactly one request must have arrived, so a 500 is handed back to the page and not tried
  // again. The check also guards the use of sent[0] below it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"moves":12})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("cookie"));
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("x-custom"));

  EXPECT_EQ(send("DELETE", "/api/find?q=a%20b").body, "found");
  ASSERT_EQ(server_.requests_for("/api/find").size(), 1u);
  // The query reaches the server with "%20" still escaped: the target is forwarded as sent, not in
  // its decoded form.
  EXPECT_EQ(server_.requests_for("/api/find")[0].target, "/api/find?q=a%20b");
  EXPECT_EQ(server_.requests_for("/api/find")[0].method, "DELETE");

  // The control character makes the content type unusable as a field value. The call is still
  // made, only without that field, and since the reply has no type either, the answer falls back
  // to a byte stream.
  auto raw = send("PUT", "/api/raw", {{"content-type", "text/plain\x01"}}, "x");
  EXPECT_EQ(raw.status, 201);
  EXPECT_EQ(field(raw, "content-type"), "application/octet-stream");
  EXPECT_FALSE(server_.requests_for("/api/raw")[0].header("content-type"));

  // A method name may not contain a space, so no valid request can be formed. The answer is a 502
  // that gives the reason as its body.
  auto bad = send("BAD METHOD", "/api/score");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, "invalid HTTP method");
}

TEST_F(RoutingTest, VersionDocumentIsPassedThroughAndNamesTheStamp) {
  test::publish_assets(server_, "k3x9", {{"sprites/hero.png", "hero-k3x9"}});
  // The server labels the document as plain text, but the answer must be JSON all the same: the
  // type is set by the router and not copied from the reply.
  server_.serve("/version.json", Reply::ok(R"({"assets":"k3x9","web":"1.2"})", "text/plain"));
  start();
  auto r = get("/version.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field(r, "content-type"), "application/json");
  EXPECT_EQ(field(r, "cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"assets":"k3x9","web":"1.2"})");
  // The stamp is already on disk when the answer has been returned, so a request made straight
  // afterwards can rely on it.
  EXPECT_EQ(test::read_file(data_.path() / "assets" / "stamp.txt"), "k3x9");
  // A stampless asset request now uses the stamp's manifest and server path.
  auto asset = get("/assets/v1/sprites/hero.png");
  EXPECT_EQ(asset.body, "hero-k3x9");
  // The address has no stamp in it, so the same address may mean other content once the stamp
  // changes. It must not be kept as immutable, though the bytes came from a stamped path.
  EXPECT_EQ(field(asset, "cache-control"), "no-cache");

  // A document with an invalid stamp, or one that is not JSON, still reaches the page unchanged.
  // Only the stored stamp is protected: it stays "k3x9" through both replies.
  server_.serve("/version.json", Reply::ok(R"({"assets":"NOT-VALID"})", "application/json"));
  EXPECT_EQ(get("/version.json").body, R"({"assets":"NOT-VALID"})");
  server_.serve("/version.json", Reply::ok("not json at all"));
  EXPECT_EQ(get("/version.json").body, "not json at all");
  EXPECT_EQ(test::read_file(data_.path() / "assets" / "stamp.txt"), "k3x9");

  // The server is reachable here but has no document. The answer is the same 503 as without a
  // connection, and no earlier document is served in its place.
  server_.serve("/version.json", Reply::status(404));
  auto offline = get("/version.json");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body, "offline");
}

TEST_F(RoutingTest, WithoutABuildEveryPageAndFileIsTheOfflinePage) {
  // start() is not used because it would point the program at the running test server, and this
  // test needs an origin that does not answer.
  StartupOptions options;
  options.data_dir = data_.path();
  options.resource_dir = resources_.path();
  options.origin = "http://127.0.0.1:1";  // nothing listens there
  auto shell = startup(runtime_, options);
  ASSERT_TRUE(shell.has_value());
  shell_ = *shell;
  // The page stands in for files as well: "/config.json" and "/js/app.js" also answer 200 with the
  // HTML text. The version document checked after the loop is the exception and reports 503.
  for (const char* target : {"/", "/index.html", "/config.json", "/js/app.js"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, offline_page()) << target;
    EXPECT_EQ(field(r, "content-security-policy"), security_policy(options.origin));
  }
  auto version = get("/version.json");
  EXPECT_EQ(version.status, 503);
  EXPECT_EQ(version.body, "offline");
}

TEST_F(RoutingTest, PageWaitsAtMostThreeSecondsForASlowCheckWhenABuildIsCurrent) {
  test::publish_build(server_, "b1", kBuildFiles);
  start();
  // This makes b1 the current build before the slow reply is set up; the time limit under test
  // applies when there is already a build to show.
  ASSERT_EQ(get("/").body, kBuildFiles.at("index.html"));

  // The server now names a new build, but only after 5 seconds.
  auto next_files = kBuildFiles;
  next_files["index.html"] = "<!doctype html><title>next</title>";
  auto next = test::make_build("b2", next_files);
  // The delay of 5 seconds is longer than the 3 the page may wait, so the page has to be answered
  // while the check is still under way.
  server_.serve("/files.json", Reply::ok(*write_files(next), "application/json").after(5s));
  server_.serve_files({{"/index.html", next_files["index.html"]}});

  auto start_time = Clock::now();
  auto page = get("/");
  auto waited = Clock::now() - start_time;
  EXPECT_EQ(page.body, kBuildFiles.at("index.html"));
  // The lower bound leaves 100 ms for timer inaccuracy below 3 seconds. The upper one allows for a
  // slow machine but stays under 5 seconds, so a page that waited for the server's reply would
  // fail.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 4500ms);

  // The check goes on alone and switches; the next load serves the new build.
  std::this_thread::sleep_for(2500ms);
  // About 3 seconds of waiting and 2.5 of sleep pass the 5-second mark, so the first check has had
  // its reply by now. The delay is taken away so that a check made by the next load is not held up
  // in turn.
  server_.serve("/files.json", Reply::ok(*write_files(next), "application/json"));
  EXPECT_EQ(get("/").body, next_files["index.html"]);
}

}  // namespace
}  // namespace tess
