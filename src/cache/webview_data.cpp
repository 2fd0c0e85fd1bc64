/*
 * Works out two pairs of web view directories, the program's own and the ones the web view chose
 * by itself, and moves page data from the second pair into the first. A fixed table drives the
 * move: each row gives a source base, a name and a target base, and is handled by itself, so one
 * failure does not stop the rest. No state is kept between calls; what is on disk decides what is
 * left to do.
 */
#include "cache/webview_data.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/disk.h"
#include "base/logger.h"
#include "platform/platform.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

enum class Base { kData, kCache };

// One name the web view writes in a base directory, and where it belongs now.
struct Entry {
  // Names a side, not a path: base_of resolves it in the legacy pair for `from` and in the target
  // pair for `to`.
  Base from;
  std::string_view name;
  Base to;
};

// What WebKitGTK writes under its two base directories. HSTS moved from the data to the cache
// directory once the program named both.
constexpr std::array kEntries = {
    Entry{Base::kData, "localstorage", Base::kData},
    Entry{Base::kData, "databases", Base::kData},
    Entry{Base::kData, "storage", Base::kData},
    Entry{Base::kData, "mediakeys", Base::kData},
    Entry{Base::kData, "deviceidhashsalts", Base::kData},
    Entry{Base::kData, "itp", Base::kData},
    Entry{Base::kData, "serviceworkers", Base::kData},
    Entry{Base::kData, "hsts-storage.sqlite", Base::kCache},
    Entry{Base::kData, "hsts-storage.sqlite-wal", Base::kCache},
    Entry{Base::kData, "hsts-storage.sqlite-shm", Base::kCache},
    Entry{Base::kCache, "hsts-storage.sqlite", Base::kCache},
    Entry{Base::kCache, "hsts-storage.sqlite-wal", Base::kCache},
    Entry{Base::kCache, "hsts-storage.sqlite-shm", Base::kCache},
    Entry{Base::kCache, "WebKitCache", Base::kCache},
    Entry{Base::kCache, "CacheStorage", Base::kCache},
    Entry{Base::kCache, "applications", Base::kCache},
};

const fs::path& base_of(const WebViewDirectories& dirs, Base base) {
  return base == Base::kData ? dirs.data : dirs.cache;
}

// A dangling link counts as present, because the link itself is looked at. So does a path whose
// status cannot be read: as a target it is left alone, as a source its move is still tried.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Moves `from` to the absent `to`, making `to`'s folder first; across file systems through a
// whole copy beside `to` (move_into_place).
std::error_code move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // An existing folder is no error here, so each entry can ask for it again.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return ec;
  return move_into_place(from, to, to.parent_path() / (to.filename().string() + ".moving"));
}

std::string env(const char* name) {
  return platform::environment(name).value_or("");
}

}  // namespace

WebViewDirectories webview_directories(const fs::path& data_dir) {
  return {data_dir / "webview", data_dir / "webview" / "cache"};
}

std::optional<WebViewDirectories> legacy_webview_directories(const std::string& executable_name,
                                                             const std::string& xdg_data_home,
                                                             const std::string& xdg_cache_home,
                                                             const std::string& home) {
  // The name becomes one path component below each base. A slash could lead elsewhere, and "." or
  // ".." would mean the base itself or its parent.
  if (executable_name.empty() || executable_name == "." || executable_name == ".." ||
      executable_name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  auto base = [&](const std::string& xdg, const char* fallback) -> std::optional<fs::path> {
    // A relative value counts as unset: "share" with the home "/home/u" gives /home/u/.local/share
    // as the data base.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (!home.empty() && fs::path(home).is_absolute()) return fs::path(home) / fallback;
    return std::nullopt;
  };
  auto data = base(xdg_data_home, ".local/share");
  auto cache = base(xdg_cache_home, ".cache");
  if (!data || !cache) return std::nullopt;
  return WebViewDirectories{*data / executable_name, *cache / executable_name};
}

std::optional<WebViewDirectories> legacy_webview_directories() {
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  const auto home = platform::home_folder();
  return legacy_webview_directories(exe->filename().string(), env("XDG_DATA_HOME"),
                                    env("XDG_CACHE_HOME"), home ? home->string() : "");
}

void move_legacy_webview_data(const WebViewDirectories& legacy, const WebViewDirectories& target) {
  std::vector<std::string> moved, failed;
  // Row order matters for the HSTS names, which have a data row and a cache row with the same
  // target. The data row comes first; once its file has moved, the cache row finds the target
  // taken and its file stays.
  for (const Entry& entry : kEntries) {
    const fs::path from = base_of(legacy, entry.from) / entry.name;
    const fs::path to = base_of(target, entry.to) / entry.name;
    if (from == to || !exists_no_follow(from) || exists_no_follow(to)) continue;
    if (auto ec = move_entry(from, to)) {
      failed.push_back(fmt::format("{} ({})", from.string(), ec.message()));
    } else {
      moved.push_back(from.string());
    }
  }
  if (!moved.empty()) {
    for (const fs::path& dir : {legacy.data, legacy.cache}) {
      std::error_code ignored;
      fs::remove(dir, ignored);  // only if empty
    }
    logger::info(logger::kLib, "moved the web view's data to {}: {}", target.data.string(),
                 fmt::join(moved, ", "));
  }
  if (!failed.empty()) {
    logger::warn(logger::kLib, "cannot move the web view's data to {}, left where it was: {}",
                 target.data.string(), fmt::join(failed, "; "));
  }
}

}  // namespace tess
