#include "publish.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "game/client.h"
#include "game/manifest.h"
#include "game/seed.h"
#include "store/store.h"
#include "base/utf8.h"

namespace tess::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProgressEvery = 1000;

// A file found below an input directory.
struct Source {
  std::string rel;  // relative path, '/' between segments
  fs::path path;
};

// A file written into the staging tree, and where it goes in the output.
struct Staged {
  // The order in which files are moved into an existing tree: whatever a document names is in
  // place before the document.
  enum Phase { stamped_asset, shard, index, client_file, unstamped_asset, files_doc, version_doc };
  std::string rel;  // relative to the tree's root
  std::string hash;
  std::uint64_t size = 0;
  Phase phase = stamped_asset;
  // When set, a file of the existing tree with the same bytes, to link to; nothing is staged.
  fs::path link_from;
};

std::string errno_text() {
  return std::strerror(errno);
}

std::string quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// Reads the file whole; none with the reason in *error.
std::optional<std::string> read_whole(const fs::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = fmt::format("cannot read {}: {}", quoted(path), errno_text());
    return std::nullopt;
  }
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = fmt::format("cannot read {}: {}", quoted(path), errno_text());
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Creates the file (which must not exist) with exactly `bytes`.
bool write_new(const fs::path& path, std::string_view bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = fmt::format("cannot create {}: {}", quoted(path), errno_text());
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = fmt::format("cannot write {}: {}", quoted(path), errno_text());
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    *error = fmt::format("cannot write {}: {}", quoted(path), errno_text());
    return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string_view first_segment(std::string_view path) {
  return path.substr(0, path.find('/'));
}

// `path` as it may be shown in a message: well-formed UTF-8 and no raw control characters.
std::string printable(std::string_view path) {
  std::string out;
  for (const char c : utf8::repair(path)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> name_problem(std::string_view path) {
  if (!utf8::is_valid(path)) return "the name is not valid UTF-8";
  if (has_control_character(path)) return "the name holds a control character";
  return std::nullopt;
}

// True when `inner` is `outer` or lies below it. Both absolute and normalised.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The absolute, normalised form of a directory given on the command line, without a trailing
// separator, symbolic links resolved where they exist.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) out = fs::absolute(p).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

// A staging directory beside `target`, empty; the name holds the process id so that concurrent
// runs on different outputs never meet.
Expected<fs::path, std::string> make_staging(const fs::path& target, std::string_view what) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return unexpected(fmt::format("cannot create {}: {}", quoted(parent), ec.message()));
  fs::path staging =
      parent / fmt::format(".{}.{}-{}", target.filename().string(), what, ::getpid());
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec)) {
    return unexpected(fmt::format("cannot create {}: {}", quoted(staging), ec.message()));
  }
  return staging;
}

// Removes the staging directories it holds when it goes away (on every path out of publish()).
class StagingCleanup {
 public:
  StagingCleanup() = default;
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    for (const auto& dir : dirs_) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  void add(fs::path dir) { dirs_.push_back(std::move(dir)); }

 private:
  std::vector<fs::path> dirs_;
};

// Every regular file below `root`, sorted by relative path, each checked with `problem`.
Expected<std::vector<Source>, std::string> scan(
    const fs::path& root, std::string_view what,
    std::optional<std::string> (*problem)(std::string_view)) {
  std::vector<Source> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    std::error_code sec;
    const fs::file_status link = entry.symlink_status(sec);
    if (fs::is_directory(link)) continue;
    const fs::file_status target = entry.status(sec);
    if (fs::is_directory(target)) {
      return unexpected(
          fmt::format("{} path \"{}\" is a symbolic link to a directory, which is not "
                      "followed; copy the directory in its place",
                      what, printable(rel)));
    }
    if (!fs::is_regular_file(target)) {
      return unexpected(fmt::format("{} path \"{}\" is not a regular file{}", what, printable(rel),
                                    fs::is_symlink(link) ? " (a broken symbolic link?)" : ""));
    }
    if (auto why = problem(rel)) {
      return unexpected(
          fmt::format("{} path \"{}\" cannot be published: {}", what, printable(rel), *why));
    }
    files.push_back({rel, entry.path()});
  }
  if (ec) {
    return unexpected(
        fmt::format("cannot list the {} directory {}: {}", what, quoted(root), ec.message()));
  }
  std::sort(files.begin(), files.end(),
            [](const Source& a, const Source& b) { return a.rel < b.rel; });
  return files;
}

Expected<void, std::string> check_input_dir(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (!fs::exists(st)) {
    return unexpected(fmt::format("the {} directory {} does not exist", what, quoted(dir)));
  }
  if (!fs::is_directory(st)) {
    return unexpected(fmt::format("the {} directory {} is not a directory", what, quoted(dir)));
  }
  return {};
}

// Writes files into one staging tree, creating each parent directory once.
class TreeWriter {
 public:
  explicit TreeWriter(fs::path root) : root_(std::move(root)) {}

  bool write(const std::string& rel, std::string_view bytes, std::string* error) {
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos) {
      const std::string dir = rel.substr(0, slash);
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

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::unordered_set<std::string> made_;
};

// Is `dest` a regular file with exactly these bytes?
bool same_bytes_there(const fs::path& dest, std::string_view bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(dest, ec) || fs::file_size(dest, ec) != bytes.size() || ec) {
    return false;
  }
  std::string ignored;
  const auto there = read_whole(dest, &ignored);
  return there && *there == bytes;
}

// Checks that every staged file can be renamed into `out`: no directory where a file goes, no
// file where a directory must be.
Expected<void, std::string> check_merge(const fs::path& out, const std::vector<Staged>& files) {
  std::unordered_set<std::string> checked_dirs;
  for (const Staged& file : files) {
    std::size_t slash = 0;
    while ((slash = file.rel.find('/', slash)) != std::string::npos) {
      const std::string dir = file.rel.substr(0, slash++);
      if (!checked_dirs.insert(dir).second) continue;
      std::error_code ec;
      const auto st = fs::status(out / dir, ec);
      if (fs::exists(st) && !fs::is_directory(st)) {
        return unexpected(fmt::format(
            "cannot publish \"{}\" into {}: \"{}\" is a file there (of an earlier publish), "
            "not a directory",
            printable(file.rel), quoted(out), printable(dir)));
      }
    }
    std::error_code ec;
    const auto st = fs::status(out / file.rel, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) {
      return unexpected(fmt::format(
          "cannot publish \"{}\" into {}: something other than a file (a directory of an earlier "
          "publish?) is there",
          printable(file.rel), quoted(out)));
    }
  }
  return {};
}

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
        found.emplace(p.stem().string(), p);
      }
    }
  }
  std::string ignored;
  const auto version = read_whole(out / "version.json", &ignored);
  if (!version) return found;
  const auto doc = nlohmann::json::parse(*version, nullptr, false);
  if (!doc.is_object() || !doc.contains("assets") || !doc["assets"].is_string()) return found;
  const std::string stamp = doc["assets"].get<std::string>();
  if (!is_valid_stamp(stamp)) return found;
  const fs::path stamped = area / ("s." + stamp);
  const auto index_text = read_whole(stamped / "manifest" / "index.json", &ignored);
  const auto index = index_text ? parse_index(*index_text) : std::nullopt;
  if (!index) return found;
  for (const std::string& name : index->shards) {
    if (!is_valid_hash(name)) continue;
    const auto text = read_whole(stamped / "manifest" / (name + ".json"), &ignored);
    const auto shard = text ? parse_shard(*text) : std::nullopt;
    if (!shard) continue;
    for (const auto& [path, entry] : shard->files) {
      const fs::path file = stamped / path;
      std::error_code sec;
      if (fs::is_regular_file(file, sec) && fs::file_size(file, sec) == entry.size) {
        found.emplace(entry.hash, file);
      }
    }
  }
  return found;
}

// Moves the staged files into the existing tree `out`, in phase order, or links them to the
// earlier file they name. Counts what it wrote and linked.
Expected<void, std::string> merge(const fs::path& staging, const fs::path& out,
                                  std::vector<Staged> files, Summary& summary) {
  std::stable_sort(files.begin(), files.end(),
                   [](const Staged& a, const Staged& b) { return a.phase < b.phase; });
  if (auto ok = check_merge(out, files); !ok) return ok;
  std::unordered_set<std::string> made;
  for (const Staged& file : files) {
    const fs::path dest = out / file.rel;
    const std::string parent = fs::path(file.rel).parent_path().string();
    if (!parent.empty() && made.insert(parent).second) {
      std::error_code ec;
      fs::create_directories(out / parent, ec);
      if (ec) {
        return unexpected(fmt::format("cannot create {}: {}", quoted(out / parent), ec.message()));
      }
    }
    std::error_code ec;
    if (!file.link_from.empty()) {
      // Made under a temporary name and renamed into place, as every file is; where the file
      // system refuses hard links, a copy.
      const fs::path link = staging / (file.rel + ".link");
      fs::create_directories(link.parent_path(), ec);
      fs::create_hard_link(file.link_from, link, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(file.link_from, link, ec);
      }
      if (!ec) fs::rename(link, dest, ec);
      if (ec) {
        return unexpected(fmt::format("cannot link {} to {}: {}", quoted(dest),
                                      quoted(file.link_from), ec.message()));
      }
      ++summary.linked;
      continue;
    }
    if (file.phase == Staged::shard) ++summary.new_shards;
    fs::rename(staging / file.rel, dest, ec);
    if (ec) {
      return unexpected(fmt::format("cannot move {} into place: {}", quoted(dest), ec.message()));
    }
    ++summary.written;
  }
  return {};
}

Expected<std::vector<std::string>, std::string> read_prefetch_list(
    const fs::path& list, const std::vector<Source>& assets) {
  std::string error;
  const auto text = read_whole(list, &error);
  if (!text) return unexpected("prefetch list: " + error);
  std::unordered_set<std::string_view> known;
  for (const Source& a : assets) known.insert(a.rel);
  std::vector<std::string> paths;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!known.contains(line)) {
      return unexpected(fmt::format("prefetch list {} line {}: \"{}\" is not an asset of {}",
                                    quoted(list), line_number, printable(line), "this publish"));
    }
    paths.emplace_back(line);
  }
  return paths;
}

std::string derived_build_id(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string listing;
  for (const auto& [path, hash] : entries) {
    listing.append(path);
    listing.push_back('\0');
    listing.append(hash);
    listing.push_back('\n');
  }
  return content_hash(listing);
}

// Replaces the directory `target` (missing, or holding an earlier seed) by `staging`.
Expected<void, std::string> replace_dir(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  fs::path old;
  if (fs::exists(target, ec)) {
    old = target.parent_path() / fmt::format(".{}.old-{}", target.filename().string(), ::getpid());
    fs::remove_all(old, ec);
    fs::rename(target, old, ec);
    if (ec) {
      return unexpected(
          fmt::format("cannot move the old seed {} aside: {}", quoted(target), ec.message()));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code back;
    if (!old.empty()) fs::rename(old, target, back);
    return unexpected(
        fmt::format("cannot move the seed into {}: {}", quoted(target), ec.message()));
  }
  if (!old.empty()) fs::remove_all(old, ec);
  return {};
}

}  // namespace

std::optional<std::string> client_path_problem(std::string_view path) {
  if (auto why = name_problem(path)) return why;
  if (path == "files.json" || path == "version.json") {
    return fmt::format("\"/{}\" is a document the publisher writes itself", path);
  }
  if (first_segment(path) == "api" && path.find('/') != std::string_view::npos) {
    return std::string("paths under \"/api/\" belong to the game's backend, never to the build");
  }
  if (path == "assets/v1" || path.starts_with("assets/v1/")) {
    return std::string(
        "paths under \"/assets/v1/\" are the asset area; put assets in the asset "
        "directory");
  }
  return std::nullopt;
}

std::optional<std::string> asset_path_problem(std::string_view path) {
  if (auto why = name_problem(path)) return why;
  const std::string_view first = first_segment(path);
  if (first == "manifest") {
    return std::string("\"manifest\" is the manifest's place under each stamp");
  }
  if (first.starts_with("s.") && is_valid_stamp(first.substr(2))) {
    return fmt::format("a first segment \"{}\" reads as a stamp in asset URLs", first);
  }
  return std::nullopt;
}

Expected<Summary, std::string> publish(const Options& options) {
  const auto say = [&](const std::string& line) {
    if (options.progress) options.progress(line);
  };

  // Everything that can be checked before anything is written.
  if (!is_valid_stamp(options.stamp)) {
    return unexpected(
        fmt::format("invalid stamp \"{}\": a stamp is 1 to 16 characters, each 0-9 or a-z",
                    printable(options.stamp)));
  }
  if (!options.build.empty() && !utf8::is_valid(options.build)) {
    return unexpected(std::string("the build identifier is not valid UTF-8"));
  }
  if (auto ok = check_input_dir(options.client_dir, "client"); !ok) return unexpected(ok.error());
  if (auto ok = check_input_dir(options.assets_dir, "asset"); !ok) return unexpected(ok.error());
  const fs::path client_dir = resolved(options.client_dir);
  const fs::path assets_dir = resolved(options.assets_dir);
  const fs::path out_dir = resolved(options.out_dir);
  std::error_code ec;
  const bool out_exists = fs::exists(out_dir, ec);
  if (out_exists && !fs::is_directory(out_dir, ec)) {
    return unexpected(fmt::format("the output {} is not a directory", quoted(out_dir)));
  }
  std::vector<std::pair<fs::path, std::string>> outputs = {{out_dir, "output"}};
  std::optional<fs::path> seed_dir;
  if (options.seed_dir) {
    seed_dir = resolved(*options.seed_dir);
    outputs.emplace_back(*seed_dir, "seed");
    if (fs::exists(*seed_dir, ec)) {
      if (!fs::is_directory(*seed_dir, ec)) {
        return unexpected(fmt::format("the seed {} is not a directory", quoted(*seed_dir)));
      }
      if (!fs::is_empty(*seed_dir, ec) && !fs::exists(*seed_dir / "seed.json", ec)) {
        return unexpected(fmt::format(
            "the seed directory {} is not empty and holds no seed.json; refusing to replace it",
            quoted(*seed_dir)));
      }
    }
  } else if (options.prefetch != Prefetch::none) {
    return unexpected(std::string("a prefetch list needs a seed directory"));
  }
  for (const auto& [dir, what] : outputs) {
    for (const auto& [input, input_what] :
         {std::pair{client_dir, "client"}, std::pair{assets_dir, "asset"}}) {
      if (is_within(dir, input) || is_within(input, dir)) {
        return unexpected(fmt::format("the {} directory {} and the {} directory {} overlap", what,
                                      quoted(dir), input_what, quoted(input)));
      }
    }
  }
  if (seed_dir && (is_within(*seed_dir, out_dir) || is_within(out_dir, *seed_dir))) {
    return unexpected(fmt::format("the seed directory {} and the output {} overlap",
                                  quoted(*seed_dir), quoted(out_dir)));
  }

  auto client = scan(client_dir, "client", client_path_problem);
  if (!client) return unexpected(client.error());
  if (!std::binary_search(client->begin(), client->end(), Source{"index.html", {}},
                          [](const Source& a, const Source& b) { return a.rel < b.rel; })) {
    return unexpected(fmt::format("the client directory {} has no index.html", quoted(client_dir)));
  }
  auto assets = scan(assets_dir, "asset", asset_path_problem);
  if (!assets) return unexpected(assets.error());
  std::vector<std::string> prefetch;
  if (options.prefetch == Prefetch::all) {
    for (const Source& a : *assets) prefetch.push_back(a.rel);
  } else if (options.prefetch == Prefetch::list) {
    auto list = read_prefetch_list(options.prefetch_list, *assets);
    if (!list) return unexpected(list.error());
    prefetch = std::move(*list);
  }

  // Read, hash and stage every file.
  StagingCleanup cleanup;
  auto out_staging = make_staging(out_dir, "publish");
  if (!out_staging) return unexpected(out_staging.error());
  cleanup.add(*out_staging);
  std::optional<TreeWriter> seed_writer;
  if (seed_dir) {
    auto seed_staging = make_staging(*seed_dir, "publish");
    if (!seed_staging) return unexpected(seed_staging.error());
    cleanup.add(*seed_staging);
    seed_writer.emplace(*seed_staging);
  }
  TreeWriter tree(*out_staging);
  std::unordered_set<std::string> seed_blobs;
  std::vector<Staged> staged;
  staged.reserve(client->size() + 2 * assets->size() + 260);
  Summary summary;
  std::string error;
  const std::size_t total = client->size() + assets->size();
  std::size_t done = 0;

  const std::string stamped = "assets/v1/s." + options.stamp + "/";
  std::vector<std::pair<std::string, std::string>> client_entries;
  Files files;
  files.files.reserve(client->size());
  std::array<Shard, 256> shards;
  Seed seed;

  // Into an existing tree, a file already there with the same bytes is left alone, and a stamped
  // asset or a shard whose bytes an earlier stamp has is linked to that file; the rest is staged.
  const auto earlier =
      out_exists ? shareable_files(out_dir) : std::unordered_map<std::string, fs::path>{};
  const auto stage = [&](std::string rel, std::string_view bytes, const std::string& hash,
                         Staged::Phase phase) -> bool {
    if (out_exists) {
      if (same_bytes_there(out_dir / rel, bytes)) {
        ++summary.unchanged;
        return true;
      }
      if (phase == Staged::stamped_asset || phase == Staged::shard) {
        if (const auto it = earlier.find(hash); it != earlier.end()) {
          staged.push_back({std::move(rel), hash, bytes.size(), phase, it->second});
          return true;
        }
      }
    }
    if (!tree.write(rel, bytes, &error)) return false;
    staged.push_back({std::move(rel), hash, bytes.size(), phase, {}});
    return true;
  };
  const auto stage_one = [&](const Source& source, bool is_asset) -> bool {
    auto bytes = read_whole(source.path, &error);
    if (!bytes) return false;
    const std::string hash = content_hash(*bytes);
    const std::uint64_t size = bytes->size();
    if (is_asset) {
      if (!stage(stamped + source.rel, *bytes, hash, Staged::stamped_asset)) return false;
      if (!stage("assets/v1/" + source.rel, *bytes, hash, Staged::unstamped_asset)) return false;
      shards[bucket(source.rel)].files.emplace(source.rel, FileEntry{hash, size});
      seed.files.emplace(source.rel, hash);
    } else {
      if (!stage(source.rel, *bytes, hash, Staged::client_file)) return false;
      files.files.emplace(source.rel, FileEntry{hash, size});
      client_entries.emplace_back(source.rel, hash);
    }
    if (seed_writer && seed_blobs.insert(hash).second) {
      if (!seed_writer->write("blobs/" + hash, *bytes, &error)) return false;
    }
    summary.bytes += size;
    if (++done % kProgressEvery == 0) {
      say(fmt::format("{}/{} files read ({:.1f} MB)", done, total,
                      static_cast<double>(summary.bytes) / 1e6));
    }
    return true;
  };
  for (const Source& source : *client) {
    if (!stage_one(source, false)) return unexpected(error);
  }
  for (const Source& source : *assets) {
    if (!stage_one(source, true)) return unexpected(error);
  }
  summary.client_files = client->size();
  summary.assets = assets->size();

  // The documents. Texts were checked for UTF-8 above, so the writers cannot refuse them.
  const auto stage_doc = [&](const std::string& rel, const std::optional<std::string>& bytes,
                             Staged::Phase phase) -> bool {
    if (!bytes) {
      error = fmt::format("cannot write \"{}\" as JSON", rel);
      return false;
    }
    return stage(rel, *bytes, content_hash(*bytes), phase);
  };
  say(fmt::format("writing the manifest of stamp {}", options.stamp));
  Index index{1, options.stamp, std::vector<std::string>(256)};
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].files.empty()) continue;
    const auto doc = write_shard(shards[i]);
    if (!doc) return unexpected(fmt::format("cannot write the shard of bucket {} as JSON", i));
    index.shards[i] = content_hash(*doc);
    if (!stage_doc(stamped + "manifest/" + index.shards[i] + ".json", doc, Staged::shard)) {
      return unexpected(error);
    }
    ++summary.shards;
  }
  const auto index_doc = write_index(index);
  if (!stage_doc(stamped + "manifest/index.json", index_doc, Staged::index)) {
    return unexpected(error);
  }
  files.build = options.build.empty() ? derived_build_id(client_entries) : options.build;
  summary.build = files.build;
  const auto files_doc = write_files(files);
  if (!stage_doc("files.json", files_doc, Staged::files_doc)) return unexpected(error);
  if (!stage_doc("version.json", "{\"assets\":\"" + options.stamp + "\"}", Staged::version_doc)) {
    return unexpected(error);
  }
  if (seed_writer) {
    seed.stamp = options.stamp;
    seed.client = std::move(files);
    seed.prefetch = std::move(prefetch);
    const auto seed_doc = write_seed(seed);
    if (!seed_doc) return unexpected(std::string("cannot write seed.json as JSON"));
    if (!seed_writer->write("seed.json", *seed_doc, &error)) return unexpected(error);
    summary.seed_blobs = seed_blobs.size();
  }

  // A stamp's URLs are cached for good, so a stamp is published once: again with the same
  // content (a no-op), never with other content.
  const fs::path existing_index = out_dir / stamped / "manifest" / "index.json";
  if (out_exists && fs::exists(existing_index, ec)) {
    std::string ignored;
    const auto there = read_whole(existing_index, &ignored);
    if (!there || *there != *index_doc) {
      return unexpected(fmt::format(
          "stamp {} is already published in {} with other assets; clients cache stamped URLs "
          "for good, so publish the changed assets under a new stamp",
          options.stamp, quoted(out_dir)));
    }
  }

  say(out_exists ? fmt::format("merging into {}", quoted(out_dir))
                 : fmt::format("moving the tree to {}", quoted(out_dir)));
  if (out_exists) {
    if (auto ok = merge(*out_staging, out_dir, std::move(staged), summary); !ok) {
      return unexpected(ok.error());
    }
  } else {
    fs::rename(*out_staging, out_dir, ec);
    if (ec) {
      return unexpected(
          fmt::format("cannot move the tree to {}: {}", quoted(out_dir), ec.message()));
    }
    summary.written = staged.size();
    summary.new_shards = summary.shards;  // nothing was there to share
  }
  if (seed_writer) {
    if (auto ok = replace_dir(seed_writer->root(), *seed_dir); !ok) return unexpected(ok.error());
  }
  return summary;
}

}  // namespace tess::publish
