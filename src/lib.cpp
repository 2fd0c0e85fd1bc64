/*
 * Finds the per-user data directory and the executable's directory, reads the strictly checked
 * asset stamp, and runs the startup sequence that ends in a shared Shell. Each startup step builds
 * on earlier ones: the network object and the store exist before the client and the assets that
 * take them. The first failure returns at once with a text for the caller, and directories or a
 * log file made by then stay on disk. The seed import has ended before the background tasks are
 * spawned.
 */
#include "lib.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "assets.h"
#include "client.h"
#include "config.h"
#include "disk.h"
#include "logger.h"
#include "memory_release.h"
#include "seed.h"
#include "store.h"

namespace tess {

namespace {

// Compares against explicit ASCII ranges, so the result does not depend on the locale: "2a"
// passes, "2A" and "1.2" fail.
bool is_stamp(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Decodes `text` as UTF-8 into code points; none if it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the sequence length. A stray continuation byte (0x80
    // to 0xbf) or a byte from 0xf8 up gives 0, which the next check rejects along with a sequence
    // cut off by the end of the text.
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xe  ? 3
                      : (b0 >> 3) == 0x1e ? 4
                                          : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    // Keeps the payload bits of the first byte; each continuation byte then adds six more. For
    // 0xc3 0xa9 this starts at 3 and ends at (3 << 6) | 0x29 = 0xe9.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3f);
    }
    // The smallest code point allowed for each length, indexed by length. This rejects overlong
    // forms: 0xc0 0x80 decodes to 0, below the 0x80 that two bytes must reach. Surrogates are
    // refused as well.
    constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Unicode White_Space.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::optional<std::filesystem::path> data_directory() {
  const std::filesystem::path app_id(config::kAppId);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value falls through to the home directory; used as it is, it would depend on the
  // current working directory.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg / app_id;
  const char* home = std::getenv("HOME");
  std::string home_dir = home && *home ? home : "";
  if (home_dir.empty()) {
    // Consulted only when HOME is unset or empty. The record belongs to the C library and later
    // calls may overwrite it, so the path is copied out at once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
  }
  if (home_dir.empty()) return std::nullopt;
  return std::filesystem::path(home_dir) / ".local" / "share" / app_id;
}

std::optional<std::filesystem::path> executable_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::string> read_stamp_file(const std::filesystem::path& stamp_file) {
  std::ifstream in(stamp_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto text = decode_utf8(content.str());
  if (!text) return std::nullopt;
  // Trimming works on code points, so a trailing no-break space, two bytes in UTF-8, is removed
  // too.
  std::u32string_view view = *text;
  while (!view.empty() && is_whitespace(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_whitespace(view.back())) view.remove_suffix(1);
  std::string stamp;
  for (char32_t c : view) {
    // Must come before the narrowing cast: U+0161 would otherwise turn into 0x61, an acceptable
    // 'a'.
    if (c >= 0x80) return std::nullopt;
    stamp.push_back(static_cast<char>(c));
  }
  if (!is_stamp(stamp)) return std::nullopt;
  return stamp;
}

namespace {

// Creates `dir` with its parents; the error text names the directory.
std::optional<std::string> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format("cannot create {}: {}", dir.string(), ec.message());
  return std::nullopt;
}

// Leaves http_client false; in startup only a failed Net::create sets it.
StartupFailure failure(std::string text) {
  return StartupFailure{false, std::move(text)};
}

}  // namespace

Expected<std::shared_ptr<Shell>, StartupFailure> startup(Runtime& runtime,
                                                         const StartupOptions& options) {
  if (!options.data_dir) {
    return unexpected(failure("cannot determine the local application-data folder"));
  }
  const std::filesystem::path& data = *options.data_dir;

  tune_allocator();
  raise_open_file_limit();
  // Must precede the first record, since vlog drops records while no logger is installed and no
  // Capture is active.
  logger::install(data);
  logger::info(logger::kLib, "Tessary desktop {} starting; server {}", config::kVersion,
               options.origin);
  if (options.legacy_webview) {
    move_legacy_webview_data(*options.legacy_webview, webview_directories(data));
  }

  auto net = Net::create(options.origin, options.net);
  if (!net) return unexpected(StartupFailure{true, net.error()});

  auto store = Store::open(data / "store", runtime.blocking());
  if (!store) {
    return unexpected(failure(fmt::format("cannot open the store in {}: {}",
                                          (data / "store").string(), store.error().message())));
  }

  auto client = std::make_shared<Client>(data / "client.json", *net, *store);

  const auto assets_dir = data / "assets";
  if (auto error = make_directories(assets_dir / "urlcache")) return unexpected(failure(*error));
  auto stamp = read_stamp_file(assets_dir / "stamp.txt");
  // Uses the stamp, so it has to stand before the Assets construction moves it away.
  note_urlcache_layout(CacheDirs(data), stamp);
  if (auto error = make_directories(assets_dir / "manifests" / "shards")) {
    return unexpected(failure(*error));
  }
  auto assets = std::make_shared<Assets>(
      AssetsPaths{assets_dir / "manifests", assets_dir / "stamp.txt", assets_dir / "urlcache"},
      std::move(stamp), *net, *store, runtime.blocking(), options.manifest);

  auto shell = std::make_shared<Shell>(Shell{*net, *store, std::move(client), std::move(assets)});
  shell->page_scripts = options.page_scripts;

  if (!options.resource_dir) {
    return unexpected(failure("cannot determine the directory of the executable"));
  }
  const auto seed_dir = *options.resource_dir / "seed";
  // A missing or unparsable seed.json does not fail startup; the default-constructed Seed is used
  // instead.
  Seed seed;
  if (auto text = read_whole_file(seed_dir / "seed.json")) {
    if (auto parsed = parse_seed(*text)) seed = std::move(*parsed);
  }
  // The prefetch list goes to its own task. A moved-from vector has no specified content, so
  // clear() makes sure that neither the imported seed nor the upkeep copy carries entries.
  std::vector<std::string> prefetch = std::move(seed.prefetch);
  seed.prefetch.clear();
  // Copied here because the import below takes `seed` by move.
  Seed kept_by_upkeep = seed;
  // Blocks until the import has ended, so the tasks spawned below start after it.
  runtime.block_on(import_seed(shell, seed_dir, std::move(seed)));
  runtime.spawn(prefetch_assets(shell, std::move(prefetch), options.prefetch));
  runtime.spawn(upkeep_task(shell, data, std::move(kept_by_upkeep), options.upkeep));
  runtime.spawn(MemoryRelease::process().run(runtime.blocking()));
  return shell;
}

}  // namespace tess
