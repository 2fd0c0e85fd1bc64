#include "cache/verify.h"

#include <atomic>
#include <thread>

#include "base/disk.h"
#include "game/assets.h"
#include "game/manifest.h"
#include "store/store.h"

namespace tess {

namespace fs = std::filesystem;

VerifyReport verify_cache(const CacheDirs& dirs, unsigned threads,
                          const std::function<void(const Tally&, const Tally&)>& progress) {
  VerifyReport report;
  std::vector<CollectedFile> blobs;
  Tally all;
  for (const auto& unit : collection_units(dirs)) {
    if (unit.parent_path() != dirs.blobs) continue;
    for (auto& file : files_of_folder(unit)) {
      if (!is_valid_hash(file.path.filename().string())) continue;  // not a blob
      all += Tally{1, file.size};
      blobs.push_back(std::move(file));
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done_files{0}, done_bytes{0}, damaged{0}, unreadable{0};
  auto work = [&] {
    for (std::size_t i = next++; i < blobs.size(); i = next++) {
      const fs::path& path = blobs[i].path;
      const std::string name = path.filename().string();
      std::uint64_t read = 0;
      switch (Store::check_blob_file(path, name, &read)) {
        case BlobCheck::kSound:
          break;
        case BlobCheck::kDamaged:
          std::fprintf(stderr, "store: %s is damaged or was modified; dropping it\n",
                       name.c_str());
          ++damaged;
          break;
        case BlobCheck::kUnreadable:
          // Perhaps only for now (a disk error, a file taken away for a moment): kept.
          std::fprintf(stderr, "store: %s cannot be read; kept\n", name.c_str());
          ++unreadable;
          break;
      }
      ++done_files;
      done_bytes += read;
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) workers.emplace_back(work);
  if (progress) {
    while (done_files.load() < blobs.size()) {
      progress(Tally{done_files.load(), done_bytes.load()}, all);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  for (auto& worker : workers) worker.join();
  report.blobs_checked = Tally{done_files.load(), done_bytes.load()};
  report.blobs_damaged = damaged.load();
  report.blobs_unreadable = unreadable.load();

  // Manifest copies: an index copy must be an index of its own stamp, a shard copy must hash to
  // its name. The program ignores such a copy and fetches it again, so it is dropped here too.
  auto drop = [&report](const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    ++report.copies_damaged;
  };
  for (const auto& file : files_of_folder(dirs.manifests)) {
    const std::string name = file.path.filename().string();
    if (!name.starts_with("index-") || !name.ends_with(".json")) continue;
    ++report.copies_checked;
    auto text = read_whole_file(file.path);
    auto index = text ? parse_index(*text) : std::nullopt;
    if (!index || index->stamp != name.substr(6, name.size() - 11)) drop(file.path);
  }
  for (const auto& file : files_of_folder(dirs.shards)) {
    const std::string name = file.path.filename().string();
    if (!name.ends_with(".json")) continue;
    ++report.copies_checked;
    auto text = read_whole_file(file.path);
    if (!text || !Store::is_blob(*text, name.substr(0, name.size() - 5))) drop(file.path);
  }
  // URL-cache entries carry no hash; what can be checked is that each is readable and that its
  // stamp record names a stamp.
  for (const auto& file : files_of_folder(dirs.urlcache)) {
    const std::string name = file.path.filename().string();
    if (is_valid_hash(name)) {
      ++report.copies_checked;
      if (!read_whole_file(file.path)) ++report.copies_damaged;
    } else if (name.ends_with(kUrlcacheStampSuffix)) {
      ++report.copies_checked;
      if (!read_stamp_record(file.path)) {
        // Without a readable record the entry's stamp is unknown: drop both.
        std::error_code ignored;
        fs::remove(
            file.path.parent_path() / name.substr(0, name.size() - kUrlcacheStampSuffix.size()),
            ignored);
        drop(file.path);
      }
    }
  }
  return report;
}

}  // namespace tess
