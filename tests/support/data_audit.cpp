#include "data_audit.h"

#include <fmt/core.h>

#include <string_view>
#include <system_error>

#include "game/client.h"
#include "cache/collect.h"
#include "base/disk.h"
#include "app/lib.h"
#include "game/data_layout.h"
#include "game/manifest.h"
#include "store/store.h"

namespace tess::test {

namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first, as the subtraction would wrap for a text shorter than the
  // suffix. starts_with needs none, because substr cuts its count to what is there.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The entries of `dir`, or a problem line when it cannot be listed. A missing directory has none.
std::vector<fs::directory_entry> entries_of(const fs::path& dir,
                                            std::vector<std::string>& problems) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    problems.push_back(fmt::format("{}: cannot be listed: {}", dir.string(), ec.message()));
    return out;
  }
  // increment(ec) is used in place of ++ so that an error does not throw. A listing that breaks
  // off is reported after the loop, and the entries read up to then are still returned and
  // audited.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  if (ec) problems.push_back(fmt::format("{}: cannot be listed: {}", dir.string(), ec.message()));
  return out;
}

void audit_blobs(const fs::path& blobs, std::vector<std::string>& problems) {
  for (const auto& fan : entries_of(blobs, problems)) {
    const std::string fan_name = fan.path().filename().string();
    // is_valid_hash judges whole hashes of 32 characters, so the two digits of the folder are
    // filled up with 30 zeros to have them checked by the same rule.
    if (!fan.is_directory() || fan_name.size() != 2 ||
        !is_valid_hash(fan_name + std::string(30, '0'))) {
      problems.push_back(fmt::format("{}: not a fan-out folder", fan.path().string()));
      continue;
    }
    for (const auto& blob : entries_of(fan.path(), problems)) {
      const std::string name = blob.path().filename().string();
      if (!blob.is_regular_file()) {
        problems.push_back(fmt::format("{}: not a regular file", blob.path().string()));
        continue;
      }
      // "<hash>.<process>.<n>": a temporary file beside the blobs (a write across file systems,
      // or a blob the collection moved out of its place); readers never open it.
      if (name.size() > 33 && name[32] == '.' && is_valid_hash(name.substr(0, 32)) &&
          name.find_first_not_of("0123456789.", 33) == std::string::npos) {
        // The hash takes indexes 0 to 31, the dot is at 32, and from 33 on only digits and dots
        // may follow. "<hash>.812.3" is passed over here, while "<hash>.bak" goes on to the next
        // test and is reported.
        continue;
      }
      if (!is_valid_hash(name)) {
        problems.push_back(fmt::format("{}: name is not a content hash", blob.path().string()));
        continue;
      }
      // There is no continue here: the bytes of a misplaced blob are checked as well, so one file
      // can give two lines.
      if (name.substr(0, 2) != fan_name) {
        problems.push_back(fmt::format("{}: in the wrong fan-out folder", blob.path().string()));
      }
      auto bytes = read_whole_file(blob.path());
      if (!bytes) {
        problems.push_back(fmt::format("{}: cannot be read", blob.path().string()));
      } else if (content_hash(*bytes) != name) {
        problems.push_back(fmt::format("{}: content hash is {} ({} bytes)", blob.path().string(),
                                       content_hash(*bytes), bytes->size()));
      }
    }
  }
}

// The order of the tests matters. Temporary files and stamp records have to be recognised before
// the test for a bare hash name, which would report them as foreign.
void audit_urlcache(const fs::path& dir, const std::set<Bytes>& served_bodies,
                    std::vector<std::string>& problems) {
  for (const auto& entry : entries_of(dir, problems)) {
    const std::string name = entry.path().filename().string();
    // "<name>.tmp", "<name>.<process>.<n>.tmp", "<name>.stamp.tmp": files being written.
    if (ends_with(name, ".tmp") && name.size() > 32 && is_valid_hash(name.substr(0, 32))) continue;
    if (ends_with(name, ".stamp.tmp") && is_valid_hash(name.substr(0, name.size() - 10))) continue;
    if (ends_with(name, ".stamp") && is_valid_hash(name.substr(0, name.size() - 6))) {
      auto text = read_whole_file(entry.path());
      // An empty record is accepted, but one that cannot be read is reported like one with a bad
      // stamp.
      if (!text || (!text->empty() && !is_valid_stamp(*text))) {
        problems.push_back(fmt::format("{}: not a stamp record", entry.path().string()));
      }
      continue;
    }
    if (!entry.is_regular_file() || !is_valid_hash(name)) {
      problems.push_back(fmt::format("{}: not a URL-cache file", entry.path().string()));
      continue;
    }
    if (served_bodies.empty()) continue;
    // The whole body is compared, so a file cut short is found although its name is right. The
    // file is not tied to its own URL: equality with any one of the served bodies is enough.
    auto bytes = read_whole_file(entry.path());
    if (!bytes) {
      problems.push_back(fmt::format("{}: cannot be read", entry.path().string()));
    } else if (!served_bodies.contains(*bytes)) {
      problems.push_back(fmt::format("{}: {} bytes that the server never served whole",
                                     entry.path().string(), bytes->size()));
    }
  }
}

void audit_client_json(const fs::path& data_dir, std::vector<std::string>& problems) {
  const fs::path path = data_dir / "client.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto text = read_whole_file(path);
  if (!text) {
    problems.push_back(fmt::format("{}: cannot be read", path.string()));
    return;
  }
  std::string reason;
  auto files = parse_files(*text, &reason);
  if (!files) {
    problems.push_back(fmt::format("{}: does not parse ({})", path.string(), reason));
    return;
  }
  const fs::path blobs = data_dir / "store" / "blobs";
  for (const auto& [relative, entry] : files->files) {
    // The hash is validated before it becomes part of a path; a valid one starting with 3f is
    // looked for in blobs/3f. Only its presence is tested here, since audit_blobs compares the
    // bytes with the name.
    if (!is_valid_hash(entry.hash) ||
        !fs::is_regular_file(blobs / entry.hash.substr(0, 2) / entry.hash, ec)) {
      problems.push_back(fmt::format("{}: lists {} ({}) which is not stored", path.string(),
                                     relative, entry.hash));
    }
  }
}

void audit_stamp(const fs::path& stamp_file, std::vector<std::string>& problems) {
  std::error_code ec;
  if (!fs::exists(stamp_file, ec)) return;
  if (!read_stamp_file(stamp_file)) {
    problems.push_back(fmt::format("{}: does not hold a valid stamp", stamp_file.string()));
  }
}

void audit_manifests(const fs::path& dir, std::vector<std::string>& problems) {
  for (const auto& entry : entries_of(dir, problems)) {
    const std::string name = entry.path().filename().string();
    // The shards folder is expected here and gets its own pass below.
    if (entry.is_directory() && name == "shards") continue;
    if (ends_with(name, ".tmp")) continue;  // a copy being written or removed; readers never open it
    if (!entry.is_regular_file() || !starts_with(name, "index-") || !ends_with(name, ".json")) {
      problems.push_back(
          fmt::format("{}: unexpected in the manifests folder", entry.path().string()));
      continue;
    }
    // Takes off "index-" (6) and ".json" (5): "index-42.json" has 13 characters, which leaves 2
    // from position 6, "42". The prefix ends in '-' and the suffix starts with '.', so they cannot
    // overlap and the length cannot drop below zero.
    const std::string stamp = name.substr(6, name.size() - 6 - 5);
    auto text = read_whole_file(entry.path());
    std::string reason;
    // An unreadable file and one that does not parse both end up as an empty index; the message
    // below tells them apart by text.
    auto index = text ? parse_index(*text, &reason) : std::nullopt;
    if (!index) {
      problems.push_back(fmt::format("{}: does not parse ({})", entry.path().string(),
                                     text ? reason : "unreadable"));
    } else if (index->stamp != stamp) {
      problems.push_back(
          fmt::format("{}: is the index of stamp {}", entry.path().string(), index->stamp));
    }
  }
  for (const auto& entry : entries_of(dir / "shards", problems)) {
    const std::string name = entry.path().filename().string();
    if (ends_with(name, ".tmp")) continue;
    // The suffix is tested before the 5 is subtracted, so the length cannot wrap. A name that
    // passes is 32 digits plus ".json", which lets the code below take the first 32 characters as
    // the whole hash.
    if (!entry.is_regular_file() || !ends_with(name, ".json") ||
        !is_valid_hash(name.substr(0, name.size() - 5))) {
      problems.push_back(fmt::format("{}: unexpected in the shards folder", entry.path().string()));
      continue;
    }
    auto text = read_whole_file(entry.path());
    if (!text) {
      problems.push_back(fmt::format("{}: cannot be read", entry.path().string()));
      continue;
    }
    if (content_hash(*text) != name.substr(0, 32)) {
      problems.push_back(
          fmt::format("{}: content hash is {}", entry.path().string(), content_hash(*text)));
    }
    std::string reason;
    // Parsed even when the hash did not match, so a damaged shard can give two lines.
    if (!parse_shard(*text, &reason)) {
      problems.push_back(fmt::format("{}: does not parse ({})", entry.path().string(), reason));
    }
  }
}

}  // namespace

std::vector<std::string> audit_data_directory(const std::filesystem::path& data_dir,
                                              const std::set<Bytes>& served_bodies) {
  std::vector<std::string> problems;
  audit_blobs(data_dir / "store" / "blobs", problems);
  audit_client_json(data_dir, problems);
  audit_urlcache(data_dir / "assets" / "urlcache", served_bodies, problems);
  audit_stamp(data_dir / "assets" / "stamp.txt", problems);
  audit_manifests(data_dir / "assets" / "manifests", problems);
  return problems;
}

std::set<std::string> stored_blobs(const std::filesystem::path& data_dir) {
  std::set<std::string> hashes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir / "store" / "blobs", ec), end;
       !ec && it != end; it.increment(ec)) {
    // File names are taken as they are, so those of temporary files beside the blobs are included.
    // A missing store sets ec and gives an empty set.
    if (it->is_regular_file()) hashes.insert(it->path().filename().string());
  }
  return hashes;
}

std::vector<std::string> missing_live_files(const std::filesystem::path& data_dir,
                                            const std::set<std::string>& stored_before) {
  std::vector<std::string> problems;
  const CacheDirs dirs(data_dir);
  // The live set is worked out from the directory as it is at this call, so the collection must
  // have finished before.
  const LiveSet live = live_set(dirs, Seed{});
  const auto now = stored_blobs(data_dir);
  for (const auto& hash : stored_before) {
    // With a, b and c stored before, a, b and d live, and only a stored now, just b is reported: c
    // was free to go, and d is not looked at because it was not there before.
    if (live.blobs.contains(hash) && !now.contains(hash)) {
      problems.push_back(fmt::format("blob {}: live, stored before and missing now", hash));
    }
  }
  return problems;
}

}  // namespace tess::test
