/*
 * Lays out the cache's paths under one data directory and keeps the small files that carry a
 * collection request from one run to another. A build or stamp switch saves what it replaces and
 * then writes the due marker. begin_due_collection turns that marker into the running one, and
 * collection_due reports either. read_stamp_file is the strict reader for a stamp: whatever it
 * cannot accept whole comes back as none.
 */
#include "game/data_layout.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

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
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xe  ? 3
                      : (b0 >> 3) == 0x1e ? 4
                                          : 0;
    // Refuses a stray continuation byte and a sequence cut off by the end of the text, so the loop
    // below stays within bounds.
    if (len == 0 || i + len > text.size()) return std::nullopt;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Smallest code point allowed for each length, indexed by len. The bytes C0 80 decode to 0,
    // below 0x80, and are refused as an overlong form.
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

// Members are initialised in the order the class declares them, not the order written here: data
// must be declared ahead of the paths built from it, and manifests ahead of shards.
CacheDirs::CacheDirs(fs::path data_dir)
    : data(std::move(data_dir)),
      blobs(data / "store" / "blobs"),
      store_tmp(data / "store" / "tmp"),
      manifests(data / "assets" / "manifests"),
      shards(manifests / "shards"),
      urlcache(data / "assets" / "urlcache"),
      client_json(data / "client.json"),
      previous_build(data / "client-previous.json"),
      stamp_file(data / "assets" / "stamp.txt"),
      previous_stamp(data / "assets" / "stamp-previous.txt"),
      urlcache_since(data / "assets" / "urlcache-since.txt"),
      due(data / "collect-due"),
      running(data / "collect-running"),
      log(data / "desktop.log") {}

// Undoes the stamp_file layout: "d/assets/stamp.txt" gives "d".
CacheDirs CacheDirs::of_stamp_file(const fs::path& stamp_file) {
  return CacheDirs(stamp_file.parent_path().parent_path());
}

// The record goes to disk ahead of the due marker, so a collection started by this marker does not
// run before the attempt to save the build.
void record_build_switch(const CacheDirs& dirs, const Files& previous) {
  if (auto text = write_files(previous)) (void)replace_whole_file(dirs.previous_build, *text);
  (void)replace_whole_file(dirs.due, "");
}

void record_stamp_switch(const CacheDirs& dirs, const std::optional<std::string>& previous) {
  (void)replace_whole_file(dirs.previous_stamp, previous.value_or(""));
  (void)replace_whole_file(dirs.due, "");
}

// Appending with += extends the file name without adding a separator, so the download stays in the
// entry's own directory.
fs::path urlcache_download_path(const fs::path& entry) {
  fs::path path = entry;
  path += process_unique_suffix();
  path += kTemporarySuffix;
  return path;
}

fs::path urlcache_stamp_record(const fs::path& entry) {
  fs::path record = entry;
  record += kUrlcacheStampSuffix;
  return record;
}

void note_urlcache_layout(const CacheDirs& dirs, const std::optional<std::string>& current_stamp) {
  std::error_code ec;
  // The first record stays: later calls return here. A failed look also returns, rather than risk
  // replacing a record that exists.
  if (fs::exists(dirs.urlcache_since, ec) || ec) return;
  (void)replace_whole_file(dirs.urlcache_since, current_stamp.value_or(""));
}

bool collection_due(const CacheDirs& dirs) {
  std::error_code ec;
  return fs::exists(dirs.due, ec) || fs::exists(dirs.running, ec);
}

// A due marker is taken first; without one, a leftover running marker is enough to start again.
// Because the due marker is renamed away at the start, a switch made during the collection writes
// a new one, which remains for the next.
bool begin_due_collection(const CacheDirs& dirs) {
  std::error_code ec;
  if (fs::exists(dirs.due, ec)) {
    return !platform::rename_over(dirs.due, dirs.running);
  }
  return fs::exists(dirs.running, ec);
}

std::optional<std::string> read_stamp_file(const std::filesystem::path& stamp_file) {
  std::ifstream in(stamp_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto text = decode_utf8(content.str());
  if (!text) return std::nullopt;
  // Trimming works on code points, so a space of several bytes, such as U+00A0, goes as a whole.
  // Whitespace inside the text stays and makes is_stamp refuse it.
  std::u32string_view view = *text;
  while (!view.empty() && is_whitespace(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_whitespace(view.back())) view.remove_suffix(1);
  std::string stamp;
  for (char32_t c : view) {
    // Needed before the narrowing cast: U+0161 would otherwise be cut to 0x61, the letter "a", and
    // pass is_stamp.
    if (c >= 0x80) return std::nullopt;
    stamp.push_back(static_cast<char>(c));
  }
  if (!is_stamp(stamp)) return std::nullopt;
  return stamp;
}

}  // namespace tess
