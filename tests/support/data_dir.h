// A data directory laid out by hand for the cache collection's tests: blobs named by their
// content, records, manifest copies and URL-cache entries, every file an hour old unless a test
// says otherwise. Removed with its folder when destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "game/data_layout.h"
#include "published_manifest.h"
#include "test_support.h"

namespace tess::test {

class DataDir {
 public:
  DataDir();
  const CacheDirs& dirs() const { return dirs_; }

  // Stores `content` as a blob and returns its hash.
  std::string blob(std::string content);
  // Writes `content` at `path` (making its folders), an hour old.
  void write(const std::filesystem::path& path, std::string_view content);
  // Makes the file at `path` as new as now, to the file system's full precision (libstdc++ on
  // Windows sets whole seconds only).
  void young(const std::filesystem::path& path);
  // An URL-cache entry of (stamp, path), with a stamp record unless `legacy`.
  std::filesystem::path url_entry(std::string stamp, std::string path, bool legacy = false);
  // The manifest copies of `stamp` listing `assets` (path -> hash).
  PublishedManifest manifest(std::string stamp, const std::map<std::string, std::string>& assets);

 private:
  TempDir tmp_;
  CacheDirs dirs_;
};

}  // namespace tess::test
