/*
 * Measures, cleans and checks the cache of one data directory for the command line. Each command
 * first takes the directory's lock through lock_for_command and holds it until it returns, so the
 * files it counts are not being changed by another holder. The info and clean commands turn the
 * seed into a live set and hand it to the collector, one as a dry run unit by unit, the other for
 * real. The verify command needs no seed, as it judges contents and not use.
 */
#include "app/cache_commands.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/text.h"
#include "cache/collect.h"
#include "cache/verify.h"
#include "game/seed.h"
#include "platform/platform.h"
#include "store/data_lock.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

Tally tally_of(const fs::path& dir) {
  Tally tally;
  std::error_code ec;
  // The error-code forms do not throw: a missing directory gives an end iterator and so a zero
  // tally, and a failed step ends the walk with what was counted so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that an entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) tally += Tally{1, it->file_size(type_ec)};
  }
  return tally;
}

std::string line_of(std::string_view what, const Tally& tally) {
  // The longest label, "Store, no longer needed:", has 24 characters, so a width of 26 keeps the
  // sizes in one column.
  return fmt::format("{:<26}{:>10}  {} files\n", what, format_size(tally.bytes), tally.files);
}

Seed read_seed(const fs::path& seed_dir) {
  // A missing or unparsable seed.json is no error: the caller goes on with an empty Seed, and the
  // live set is built without it.
  if (auto text = read_whole_file(seed_dir / "seed.json")) {
    if (auto seed = parse_seed(*text)) return std::move(*seed);
  }
  return {};
}

// Takes the data directory's lock for a command, or prints why not.
std::optional<DataLock> lock_for_command(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    std::fprintf(stderr, "No game data in %s yet.\n", utf8_of(data_dir).c_str());
    return std::nullopt;
  }
  auto lock = DataLock::acquire(data_dir);
  if (!lock) {
    std::fprintf(stderr,
                 "The game is running (or another cache command is) on %s.\n"
                 "Close it and try again.\n",
                 utf8_of(data_dir).c_str());
  }
  return lock;
}

}  // namespace

int cache_info_command(const fs::path& data_dir, const fs::path& seed_dir) {
  auto lock = lock_for_command(data_dir);
  if (!lock) return 1;
  const CacheDirs dirs(data_dir);
  CollectOptions options;
  options.dry_run = true;
  // The same zero as in clean_cache_command, so that the dry run counts what a cleanup would take.
  options.writing_now = std::chrono::milliseconds(0);
  const LiveSet live = live_set(dirs, read_seed(seed_dir));
  const auto began = fs::file_time_type::clock::now();
  // Units directly under dirs.blobs are counted apart because the store has its own two lines in
  // the report; what is removable elsewhere shows up in the last line alone.
  CollectReport store_only, all;
  for (const auto& unit : collection_units(dirs)) {
    collect_unit(dirs, live, unit, options, began,
                 unit.parent_path() == dirs.blobs ? store_only : all);
  }
  // Joined after the loop for the total: 300 MB removable in the store and 20 MB elsewhere are
  // reported as 320 MB to free.
  all.removed += store_only.removed;
  std::string out = fmt::format("Data directory: {}\n", data_dir.string());
  out += line_of("Store, in use:", store_only.kept);
  out += line_of("Store, no longer needed:", store_only.removed);
  out += line_of("URL cache:", tally_of(dirs.urlcache));
  out += line_of("Manifest copies:", tally_of(dirs.manifests));
  out += line_of("Web view data:", tally_of(data_dir / "webview"));
  out += line_of("Log:", tally_of(dirs.log));
  out += fmt::format("A cleanup would free {}.\n", format_size(all.removed.bytes));
  std::fputs(out.c_str(), stdout);
  return 0;
}

int clean_cache_command(const fs::path& data_dir, const fs::path& seed_dir) {
  auto lock = lock_for_command(data_dir);
  if (!lock) return 1;
  const CacheDirs dirs(data_dir);
  // Nothing else writes while the lock is held: nothing is too young to go.
  CollectOptions options;
  options.writing_now = std::chrono::milliseconds(0);
  std::error_code ignored;
  // A failed removal is ignored and the cleanup goes on.
  fs::remove(dirs.due, ignored);
  const LiveSet live = live_set(dirs, read_seed(seed_dir));
  if (auto line = incomplete_line(live)) std::printf("%s\n", line->c_str());
  const auto report = collect_cache(dirs, live, options);
  std::printf("Removed %llu files, freed %s; kept %llu files, %s.\n",
              static_cast<unsigned long long>(report.removed.files),
              format_size(report.removed.bytes).c_str(),
              static_cast<unsigned long long>(report.kept.files),
              format_size(report.kept.bytes).c_str());
  return 0;
}

int verify_cache_command(const fs::path& data_dir) {
  auto lock = lock_for_command(data_dir);
  if (!lock) return 1;
  const bool terminal = platform::standard_output_is_terminal();
  const auto started = std::chrono::steady_clock::now();
  auto progress = [&started](const Tally& done, const Tally& all) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The average since the start in decimal megabytes, so 500,000,000 bytes after 4 seconds show
    // as 125 MB/s; the test avoids a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(done.bytes) / 1e6 / seconds : 0;
    std::fprintf(stdout, "\r%llu of %llu files, %s of %s, %.0f MB/s   ",
                 static_cast<unsigned long long>(done.files),
                 static_cast<unsigned long long>(all.files), format_size(done.bytes).c_str(),
                 format_size(all.bytes).c_str(), rate);
    // The text has no newline, so without the flush a line-buffered terminal could hold it back.
    std::fflush(stdout);
  };
  // hardware_concurrency() may return 0 when the count is unknown; one thread is the least.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const auto report =
      verify_cache(CacheDirs(data_dir), threads, terminal ? std::function(progress) : nullptr);
  // Goes back to the start of the line and erases the progress text, so the report begins on a
  // clear line.
  if (terminal) std::fputs("\r\033[K", stdout);
  std::printf("Checked %llu files (%s): %llu damaged and removed.\n",
              static_cast<unsigned long long>(report.blobs_checked.files),
              format_size(report.blobs_checked.bytes).c_str(),
              static_cast<unsigned long long>(report.blobs_damaged));
  if (report.blobs_unreadable > 0) {
    std::printf("%llu files could not be read and were kept; check the disk and try again.\n",
                static_cast<unsigned long long>(report.blobs_unreadable));
  }
  std::printf("Checked %llu manifest copies and URL-cache files: %llu damaged.\n",
              static_cast<unsigned long long>(report.copies_checked),
              static_cast<unsigned long long>(report.copies_damaged));
  // Unreadable blobs count as a failure too, although they were kept; status 0 needs all three
  // counts to be zero.
  return report.blobs_damaged + report.blobs_unreadable + report.copies_damaged > 0 ? 1 : 0;
}

}  // namespace tess
