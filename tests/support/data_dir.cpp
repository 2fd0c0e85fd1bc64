#include "data_dir.h"

#include <chrono>

#include <fmt/core.h>

#include "base/content_hash.h"

namespace tess::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DataDir::DataDir() : dirs_(tmp_.path()) {
  for (const auto& dir : {dirs_.blobs, dirs_.store_tmp, dirs_.shards, dirs_.urlcache}) {
    fs::create_directories(dir);
  }
}

std::string DataDir::blob(std::string content) {
  const std::string hash = content_hash(content);
  write(dirs_.blobs / hash.substr(0, 2) / hash, content);
  return hash;
}

void DataDir::write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
}

void DataDir::young(const fs::path& path) {
  set_modification_time(path, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

fs::path DataDir::url_entry(std::string stamp, std::string path, bool legacy) {
  const fs::path entry = dirs_.urlcache / content_hash(fmt::format("{}|{}", stamp, path));
  if (!legacy) write(urlcache_stamp_record(entry), stamp);
  write(entry, "body of " + path);
  return entry;
}

PublishedManifest DataDir::manifest(std::string stamp,
                                    const std::map<std::string, std::string>& assets) {
  auto published = PublishedManifest::build(std::move(stamp), assets);
  published.write_copies(dirs_.manifests);
  for (const auto& file : fs::recursive_directory_iterator(dirs_.manifests)) {
    if (file.is_regular_file())
      fs::last_write_time(file.path(), fs::file_time_type::clock::now() - 1h);
  }
  return published;
}

}  // namespace tess::test
