/*
 * Prepares the files of an output tree in a temporary directory beside it, and avoids writing
 * bytes that the tree already holds. On construction the stager indexes an existing tree by
 * content hash; each file is then compared with the one at its own path, looked up in that index,
 * or written to staging, in that order. The resulting list records written and reusable files
 * alike, while unchanged ones are only counted. The staging directory has to exist before files
 * are staged into it.
 */
#include "stage.h"

#include <fmt/core.h>

#include "base/content_hash.h"
#include "base/disk.h"
#include "base/json.h"
#include "game/manifest.h"

namespace tess::publish {

namespace fs = std::filesystem;

Expected<fs::path, std::string> make_staging(const fs::path& target, std::string_view what) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return unexpected(fmt::format("cannot create {}: {}", quoted(parent), ec.message()));
  // The name starts with a dot and sits next to the target: for "/srv/out" and a `what` of "new"
  // it is "/srv/.out.new" plus the process suffix.
  fs::path staging =
      parent / fmt::format(".{}.{}{}", target.filename().string(), what, process_unique_suffix());
  fs::remove_all(staging, ec);
  // create_directory also returns false when the directory is already there, so a leftover that
  // could not be removed stops the run instead of mixing old files into the new ones.
  if (!fs::create_directory(staging, ec)) {
    return unexpected(fmt::format("cannot create {}: {}", quoted(staging), ec.message()));
  }
  return staging;
}

StagingCleanup::~StagingCleanup() {
  for (const auto& dir : dirs_) {
    // The error_code overload keeps a filesystem failure from throwing out of the destructor; a
    // directory that no longer exists is not an error.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

bool TreeWriter::write(const std::string& rel, std::string_view bytes, std::string* error) {
  const auto slash = rel.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = rel.substr(0, slash);
    // insert reports true only for a directory not seen before, so for "a/b/x" and "a/b/y" the
    // directories are created once, by the first.
    if (made_.insert(dir).second) {
      std::error_code ec;
      fs::create_directories(root_ / dir, ec);
      if (ec) {
        *error = fmt::format("cannot create {}: {}", quoted(root_ / dir), ec.message());
        return false;
      }
    }
  }
  return write_new(root_ / rel, bytes, error);
}

namespace {

// Is `dest` a regular file with exactly these bytes?
bool same_bytes_there(const fs::path& dest, std::string_view bytes) {
  std::error_code ec;
  // Comparing sizes first avoids reading a file that cannot match. The test of ec comes last
  // because file_size sets it.
  if (!fs::is_regular_file(dest, ec) || fs::file_size(dest, ec) != bytes.size() || ec) {
    return false;
  }
  std::string ignored;
  const auto there = read_whole(dest, &ignored);
  return there && *there == bytes;
}

}  // namespace

// Files of the existing tree `out` that a new stamp may share, by content hash: the shards of
// every stamp, and the assets of the stamp that "/version.json" names. Unreadable or unexpected
// documents just contribute nothing.
std::unordered_map<std::string, fs::path> shareable_files(const fs::path& out) {
  std::unordered_map<std::string, fs::path> found;
  std::error_code ec;
  const fs::path area = out / "assets" / "v1";
  for (fs::directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("s.") || !is_valid_stamp(std::string_view(name).substr(2))) continue;
    std::error_code sec;
    for (fs::directory_iterator shard(it->path() / "manifest", sec), send; !sec && shard != send;
         shard.increment(sec)) {
      const fs::path& p = shard->path();
      if (p.extension() == ".json" && is_valid_hash(p.stem().string())) {
        // The hash comes from the file's name, not from reading it. emplace keeps the first path
        // found for a hash, so shards indexed here also take precedence over the assets added
        // below.
        found.emplace(p.stem().string(), p);
      }
    }
  }
  std::string ignored;
  const auto version = read_whole(out / "version.json", &ignored);
  // From here on each early return still hands back the shards collected above.
  if (!version) return found;
  // {"assets": stamp}, read as strictly as every record of the program.
  std::string stamp;
  json::StringSink stamp_sink;
  stamp_sink.bind(&stamp);
  const json::ObjectSink::Field fields[] = {{"assets", &stamp_sink, true}};
  json::ObjectSink doc("version", fields);
  if (!json::read(*version, doc)) return found;
  if (!is_valid_stamp(stamp)) return found;
  const fs::path stamped = area / ("s." + stamp);
  const auto index_text = read_whole(stamped / "manifest" / "index.json", &ignored);
  const auto index = index_text ? parse_index(*index_text) : std::nullopt;
  if (!index) return found;
  for (const std::string& name : index->shards) {
    // The name becomes part of a path below, so one that is not a valid hash is skipped before it
    // is used.
    if (!is_valid_hash(name)) continue;
    const auto text = read_whole(stamped / "manifest" / (name + ".json"), &ignored);
    const auto shard = text ? parse_shard(*text) : std::nullopt;
    if (!shard) continue;
    for (const auto& [path, entry] : shard->files) {
      const fs::path file = stamped / path;
      std::error_code sec;
      // A file that is gone, or whose length differs from its manifest entry, is not offered for
      // sharing.
      if (fs::is_regular_file(file, sec) && fs::file_size(file, sec) == entry.size) {
        found.emplace(entry.hash, file);
      }
    }
  }
  return found;
}

// earlier_ is built from the member out_dir_, because the parameter has been moved from by then;
// this relies on out_dir_ being declared before earlier_.
Stager::Stager(fs::path out_dir, bool exists, fs::path staging, Summary& summary)
    : out_dir_(std::move(out_dir)),
      exists_(exists),
      tree_(std::move(staging)),
      summary_(summary),
      earlier_(exists ? shareable_files(out_dir_) : std::unordered_map<std::string, fs::path>{}) {}

bool Stager::stage(std::string rel, std::string_view bytes, const std::string& hash,
                   Staged::Phase phase, std::string* error) {
  if (exists_) {
    // An identical file at the same path gets no entry in staged_, so the list holds only what
    // still has to be put in place.
    if (same_bytes_there(out_dir_ / rel, bytes)) {
      ++summary_.unchanged;
      return true;
    }
    if (phase == Staged::stamped_asset || phase == Staged::shard) {
      if (const auto it = earlier_.find(hash); it != earlier_.end()) {
        // The last field names the earlier file that holds these bytes; entries for files written
        // to staging leave it empty.
        staged_.push_back({std::move(rel), hash, bytes.size(), phase, it->second});
        return true;
      }
    }
  }
  // The write must come before the entry is added: rel is moved into the entry, and a failed write
  // must leave none behind.
  if (!tree_.write(rel, bytes, error)) return false;
  staged_.push_back({std::move(rel), hash, bytes.size(), phase, {}});
  return true;
}

}  // namespace tess::publish
