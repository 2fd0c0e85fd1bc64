// The private origin's router (handle_request) on an offline Shell, and percent_decode.
//
// Input: "METHOD\nTARGET\nBODY" (missing lines are empty). The Shell is made once by the real
// startup from a fixture seed folder: a current client build whose files are all in the store,
// a current stamp and a seed table of assets, so that pages, client files, "/config.json" and
// assets are answered from disk. The server origin is a closed port on 127.0.0.1, the fetcher
// never retries and an index that could not be had is remembered for the whole run, so a route
// that would go to the server fails at once instead of waiting.
//
// Properties: percent_decode always gives well-formed UTF-8, leaves a well-formed path without
// '%' unchanged and undoes server_path; every answer has a status from 100 to 999, starts with
// "content-type" and "cache-control", and has header values that are tabs and visible ASCII only;
// a ".." segment is refused with 400 and any other method than GET or HEAD outside "/api/" with
// 405; HEAD is answered exactly like GET.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "game/client.h"
#include "base/disk.h"
#include "fuzz_support.h"
#include "app/lib.h"
#include "game/protocol.h"
#include "base/runtime.h"
#include "game/seed.h"
#include "store/store.h"
#include "base/utf8.h"

namespace {

using namespace std::chrono_literals;

// The client build of the fixture: path -> content.
const std::map<std::string, std::string>& build_files() {
  static const std::map<std::string, std::string> files = {
      {"index.html", "<!doctype html><title>Tessary</title><script src=\"js/app.js\"></script>"},
      {"config.json", R"({"gatewayUrl":"wss://elsewhere/ws","theme":{"dark":true},"n":[1,2.5]})"},
      {"js/app.js", "console.log('tessary');"},
      {"css/site.css", "body{margin:0}"},
      {"assets/logo.png", "\x89PNG\r\n\x1a\n fixture"},
      {"help/about.html", "<p>about</p>"},
      {"img/a b%.svg", "<svg/>"},
      {"fonts/\xc3\xbc.woff2", "wOF2"},
      {"data", "a file without an extension"},
  };
  return files;
}

// The shipped assets of the fixture (the seed table): path -> content.
const std::map<std::string, std::string>& seed_assets() {
  static const std::map<std::string, std::string> assets = {
      {"img/hero.png", "\x89PNG hero"},
      {"sfx/click.ogg", "OggS click"},
      {"data/levels.json", R"({"levels":[1,2,3]})"},
      {"ui/caf\xc3\xa9 menu.css", ".menu{}"},
  };
  return assets;
}

void write_or_die(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  if (auto error = tess::write_whole_file(path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Writes the seed folder <resources>/seed: seed.json and blobs/<hash> of every file it names.
void write_seed_folder(const std::filesystem::path& resources) {
  const auto seed_dir = resources / "seed";
  tess::Seed seed;
  seed.stamp = "k3x9";
  tess::Files client;
  client.build = "fuzz-build-1";
  for (const auto& [path, bytes] : build_files()) {
    auto hash = tess::content_hash(bytes);
    client.files[path] = tess::FileEntry{hash, bytes.size()};
    write_or_die(seed_dir / "blobs" / hash, bytes);
  }
  seed.client = std::move(client);
  for (const auto& [path, bytes] : seed_assets()) {
    auto hash = tess::content_hash(bytes);
    seed.files[path] = hash;
    write_or_die(seed_dir / "blobs" / hash, bytes);
  }
  write_or_die(seed_dir / "seed.json", *tess::write_seed(seed));
}

struct Fixture {
  tess::Runtime runtime{1, 2};
  std::shared_ptr<tess::Shell> shell;

  Fixture() {
    const auto& root = tess::fuzz::scratch_directory("routing");
    write_seed_folder(root / "resources");
    tess::StartupOptions options;
    options.data_dir = root / "data";
    options.resource_dir = root / "resources";
    options.origin = "http://127.0.0.1:1";  // a closed port: refused at once
    options.net.connect_timeout = 250ms;
    options.net.read_timeout = 250ms;
    options.net.total_timeout = 500ms;
    options.net.retry_pauses.clear();
    options.manifest.missing_index_memory = std::chrono::hours(24 * 365);
    auto started = tess::startup(runtime, options);
    if (!started) {
      std::fprintf(stderr, "startup failed: %s\n", started.error().text.c_str());
      std::abort();
    }
    shell = *started;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // never destroyed: request tasks may outlive the last input
  return *f;
}

tess::Response run(const tess::Request& request) {
  tess::Request copy = request;
  return fixture().runtime.block_on(tess::handle_request(fixture().shell, std::move(copy)));
}

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void check_percent_decode(std::string_view text) {
  const std::string decoded = tess::percent_decode(text);
  TESS_FUZZ_REQUIRE(tess::utf8::is_valid(decoded));
  if (tess::utf8::is_valid(text)) {
    if (text.find('%') == std::string_view::npos) TESS_FUZZ_REQUIRE(decoded == text);
    TESS_FUZZ_REQUIRE(tess::percent_decode(tess::server_path(text)) == "/" + std::string(text));
  }
}

// Splits off the text up to the next '\n' (or the end).
std::string_view next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = tess::fuzz::as_text(data, size);
  tess::Request request;
  request.method = std::string(next_line(rest));
  request.target = std::string(next_line(rest));
  request.body = tess::Bytes(rest);
  request.headers = {{"content-type", "application/json"}};

  check_percent_decode(request.target);

  const tess::Response response = run(request);
  TESS_FUZZ_REQUIRE(response.status >= 100 && response.status <= 999);
  TESS_FUZZ_REQUIRE(response.headers.size() >= 2);
  TESS_FUZZ_REQUIRE(response.headers[0].first == "content-type");
  TESS_FUZZ_REQUIRE(response.headers[1].first == "cache-control");
  for (const auto& [name, value] : response.headers) TESS_FUZZ_REQUIRE(visible_ascii(value));

  std::string_view target = request.target;
  const std::string path = tess::percent_decode(target.substr(0, target.find('?')));
  if (has_dot_dot_segment(path)) {
    TESS_FUZZ_REQUIRE(response.status == 400);
    return 0;
  }
  if (path.starts_with("/api/")) return 0;
  if (request.method != "GET" && request.method != "HEAD") {
    TESS_FUZZ_REQUIRE(response.status == 405);
    return 0;
  }
  if (request.method == "HEAD") {
    tess::Request get = request;
    get.method = "GET";
    const tess::Response as_get = run(get);
    TESS_FUZZ_REQUIRE(as_get.status == response.status);
    TESS_FUZZ_REQUIRE(as_get.headers == response.headers);
    TESS_FUZZ_REQUIRE(as_get.body == response.body);
  }
  return 0;
}
