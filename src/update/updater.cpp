#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/disk.h"
#include "base/text.h"
#include "net/net.h"
#include "platform/platform.h"
#include "update/installer_list.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

// libsodium needs one process-wide initialisation before first use.
bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Strict standard Base64 with padding; none unless all of `text` is consumed.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines of a text file, without their "\n" or "\r\n"; a final newline ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::size_t kKeyIdBytes = 8;
using KeyId = std::array<unsigned char, kKeyIdBytes>;

std::string key_id_hex(const KeyId& id) {
  // minisign shows key ids as a little-endian 64-bit number.
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The text of a minisign signature file: an untrusted comment line, the Base64 signature line
// (algorithm "Ed" or "ED", key id, signature), the trusted comment line and the Base64 global
// signature line.
Expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && trim_whitespace(lines.back()).empty()) lines.pop_back();
  constexpr std::string_view kUntrusted = "untrusted comment:";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return unexpected(std::string("malformed signature file"));
  }
  auto sig = base64_decode(trim_whitespace(lines[1]));
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    return unexpected(std::string("malformed signature line"));
  }
  Signature out;
  if (sig->compare(0, 2, "Ed") == 0) {
    out.prehashed = false;
  } else if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else {
    return unexpected(std::string("unsupported signature algorithm"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, kKeyIdBytes);
  std::memcpy(out.signature.data(), sig->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim_whitespace(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return unexpected(std::string("malformed global signature line"));
  }
  std::memcpy(out.global_signature.data(), global->data(), crypto_sign_BYTES);
  return out;
}

// Whether the whitespace-separated words of `comment` include `word`.
bool has_word(std::string_view comment, std::string_view word) {
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == word) return true;
    if (end == std::string_view::npos) return false;
    comment.remove_prefix(end);
  }
  return false;
}

// One number of a dotted version, without leading zeros; none if it is not all digits.
std::optional<std::string_view> version_number(std::string_view part) {
  if (part.empty() || part.size() > 64) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
  return part;
}

std::optional<std::vector<std::string_view>> parse_version(std::string_view v) {
  std::vector<std::string_view> numbers;
  while (true) {
    auto dot = v.find('.');
    auto n = version_number(v.substr(0, dot));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return numbers;
}

// --- endpoint document ---

// Parses JSON, treating a repeated key in any object as invalid.
std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  std::vector<std::unordered_set<std::string>> keys;
  bool repeated = false;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                             nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      keys.pop_back();
    } else if (event == E::key) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  auto doc = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// --- unpacking ---

// The path of an archive entry relative to the destination, with "." and empty components
// dropped; none if it is absolute or has a ".." component.
std::optional<std::string> archive_relative_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return std::nullopt;
  std::string out;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto part = p.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Whether the symbolic link at relative path `link` with target `target` stays inside the
// destination when its target is resolved by names alone.
bool link_target_inside(std::string_view link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = std::count(link.begin(), link.end(), '/');  // components of the parent
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

bool path_within(const fs::path& p, const fs::path& root) {
  auto [root_end, p_it] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return root_end == root.end();
}

std::string_view special_type_name(unsigned type) {
  switch (type) {
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return "special file";
  }
}

class Unpacker {
 public:
  Unpacker(fs::path dest, std::uint64_t budget) : dest_(std::move(dest)), budget_(budget) {}

  Expected<void, std::string> run(std::string_view package) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                             &archive_read_free);
    if (!a) return unexpected(std::string("cannot create an archive reader"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
      return unexpected(fmt::format("not a tar archive: {}", error_text(a.get())));
    }
    while (true) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN)
        return unexpected(fmt::format("damaged archive: {}", error_text(a.get())));
      auto r = extract(a.get(), entry);
      if (!r) return r;
    }
    return check_links();
  }

 private:
  static std::string error_text(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown error";
  }

  Expected<void, std::string> refuse(std::string_view path, std::string_view why) {
    return unexpected(fmt::format("entry \"{}\": {}", path, why));
  }

  Expected<void, std::string> extract(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string_view raw_path = raw ? raw : "";
    auto rel = archive_relative_path(raw_path);
    if (!rel) return refuse(raw_path, "absolute path or \"..\" component");
    // Every entry costs at least one tar block, so that the budget also bounds the entry count.
    auto r = charge(*rel, 512);
    if (!r) return r;
    const char* hardlink = archive_entry_hardlink(entry);
    const unsigned type = archive_entry_filetype(entry);
    if (rel->empty()) {
      // The archive's root ("./"): the destination itself.
      if (hardlink || type != AE_IFDIR) return refuse(raw_path, "not a directory");
      return {};
    }
    r = make_parents(*rel);
    if (!r) return r;
    if (type == AE_IFDIR && !hardlink) {
      if (dirs_.contains(*rel)) return {};
      r = claim(*rel);
      if (!r) return r;
      const unsigned mode = (archive_entry_perm(entry) & 0777) | 0700;
      if (auto ec = platform::create_directory(dest_ / *rel, mode)) {
        return refuse(*rel, ec.message());
      }
      dirs_.insert(*rel);
      return {};
    }
    r = claim(*rel);
    if (!r) return r;
    if (hardlink) {
      auto target = archive_relative_path(hardlink);
      if (!target || target->empty() || !files_.contains(*target)) {
        return refuse(*rel, "hard link to something other than a regular file of the archive");
      }
      if (auto ec = platform::hard_link(dest_ / *target, dest_ / *rel)) {
        return refuse(*rel, ec.message());
      }
      files_.insert(*rel);
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_target_inside(*rel, target)) {
        return refuse(*rel, "symbolic link pointing outside the package");
      }
      std::error_code ec;
      fs::create_symlink(target, dest_ / *rel, ec);
      if (ec) return refuse(*rel, ec.message());
      links_.push_back(*rel);
      symlinks_.insert(*rel);
      return {};
    }
    if (type != AE_IFREG) return refuse(*rel, special_type_name(type));
    return write_file(a, entry, *rel);
  }

  Expected<void, std::string> write_file(archive* a, archive_entry* entry, const std::string& rel) {
    // A new file only, never through a symbolic link; never set-id or sticky.
    auto file = platform::File::open(
        dest_ / rel, platform::OpenMode::kCreateNew,
        {.no_follow = true,
         .permissions = static_cast<unsigned>(archive_entry_perm(entry) & 0777)});
    if (!file) return refuse(rel, file.error().message());
    std::array<char, 65536> buffer;
    Expected<void, std::string> result;
    while (true) {
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        result = refuse(rel, fmt::format("damaged archive: {}", error_text(a)));
        break;
      }
      auto r = charge(rel, static_cast<std::uint64_t>(n));
      if (!r) {
        result = r;
        break;
      }
      if (auto ec = file->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        result = refuse(rel, ec.message());
        break;
      }
    }
    if (auto ec = file->close(); ec && result) result = refuse(rel, ec.message());
    if (result) files_.insert(rel);
    return result;
  }

  Expected<void, std::string> charge(std::string_view rel, std::uint64_t bytes) {
    if (bytes > budget_) return refuse(rel, "package unpacks to more than the size limit");
    budget_ -= bytes;
    return {};
  }

  // A path is used by one entry only; directories may repeat.
  Expected<void, std::string> claim(const std::string& rel) {
    if (dirs_.contains(rel) || files_.contains(rel) || symlinks_.contains(rel)) {
      return refuse(rel, "named twice in the archive");
    }
    return {};
  }

  // Creates the missing parent directories of `rel`. Refuses a parent that is a file or a
  // symbolic link of the archive: nothing is ever written through a link.
  Expected<void, std::string> make_parents(const std::string& rel) {
    for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      std::string parent = rel.substr(0, slash);
      if (dirs_.contains(parent)) continue;
      if (files_.contains(parent) || symlinks_.contains(parent)) {
        return refuse(rel, "path through a file or symbolic link of the archive");
      }
      if (auto ec = platform::create_directory(dest_ / parent, 0755)) {
        return refuse(rel, ec.message());
      }
      dirs_.insert(parent);
    }
    return {};
  }

  // Links to links can leave the destination although each target stays inside by its names:
  // resolve every link as the system would.
  Expected<void, std::string> check_links() {
    std::error_code ec;
    auto root = fs::canonical(dest_, ec);
    if (ec) return unexpected(fmt::format("{}: {}", dest_.string(), ec.message()));
    for (const auto& rel : links_) {
      auto link = dest_ / rel;
      auto target = fs::read_symlink(link, ec);
      if (ec) return refuse(rel, ec.message());
      auto resolved = fs::weakly_canonical(link.parent_path() / target, ec);
      if (ec || !path_within(resolved, root)) {
        return refuse(rel, "symbolic link pointing outside the package");
      }
    }
    return {};
  }

  fs::path dest_;
  std::uint64_t budget_;
  std::unordered_set<std::string> dirs_, files_, symlinks_;
  std::vector<std::string> links_;
};

// Makes the directory entries and file contents below `dir` durable.
void sync_tree(const fs::path& dir) {
  (void)platform::sync_file_system(dir);
}

// --- the installation's own files ---

// What an installation consists of, as paths relative to its folder ("seed/seed.json"):
// everything but directories in `files`, directories in `dirs`.
struct FileList {
  std::set<std::string> files;
  std::set<std::string> dirs;
};

// Adds the parent directories of `rel` to `list`.
void add_parents(FileList& list, std::string_view rel) {
  for (auto slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    list.dirs.insert(std::string(rel.substr(0, slash)));
  }
}

std::string list_text(const FileList& list) {
  std::vector<std::string> lines;
  for (const auto& d : list.dirs) lines.push_back(d + "/");
  for (const auto& f : list.files) lines.push_back(f);
  if (!list.files.contains(std::string(kInstalledFilesName))) {
    lines.emplace_back(kInstalledFilesName);  // the list is one of the installation's files
  }
  std::sort(lines.begin(), lines.end());
  std::string text(kInstalledFilesHeader);
  text += '\n';
  for (const auto& l : lines) text += l + '\n';
  return text;
}

// Parses the text of an installation's file list; none if a line is not a plain relative path.
std::optional<FileList> parse_list(std::string_view text) {
  FileList list;
  for (auto line : split_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    const bool dir = line.back() == '/';
    if (dir) line.remove_suffix(1);
    auto rel = archive_relative_path(line);
    if (!rel || rel->empty() || *rel != line) return std::nullopt;
    (dir ? list.dirs : list.files).insert(*rel);
    add_parents(list, *rel);
  }
  return list;
}

// Everything below `root`, without following symbolic links; the file list itself and the
// leftover marker at the top are not part of it.
Expected<FileList, std::string> list_tree(const fs::path& root) {
  FileList list;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (rel == kInstalledFilesName || rel == kUpdateLeftoverMarker) continue;
    if (rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) {
      return unexpected(fmt::format("a name holds a line break: \"{}\"", rel));
    }
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      list.dirs.insert(rel);
    } else {
      list.files.insert(rel);
    }
  }
  if (ec) return unexpected(fmt::format("{}: {}", root.string(), ec.message()));
  return list;
}

// The files an installation laid out before installations recorded their own: the executable,
// the seed folder with all it holds and, for `app_id`, the desktop entry and icons.
FileList legacy_list(const fs::path& install_dir, const UpdaterOptions& options) {
  FileList list;
  list.files.insert(options.executable_name);
  std::error_code ec;
  if (fs::symlink_status(install_dir / "seed", ec).type() == fs::file_type::directory) {
    if (auto seed = list_tree(install_dir / "seed")) {
      for (const auto& d : seed->dirs) list.dirs.insert("seed/" + d);
      for (const auto& f : seed->files) list.files.insert("seed/" + f);
    }
    list.dirs.insert("seed");
  }
  if (!options.app_id.empty()) {
    for (std::string rel :
         {fmt::format("share/applications/{}.desktop", options.app_id),
          fmt::format("share/icons/hicolor/128x128/apps/{}.png", options.app_id),
          fmt::format("share/icons/hicolor/256x256/apps/{}.png", options.app_id)}) {
      add_parents(list, rel);
      list.files.insert(std::move(rel));
    }
  }
  return list;
}

// The installation's own files: its file list, or the earlier layout when it has none. The list
// counts as one of the installation's files.
Expected<FileList, std::string> installed_list(const fs::path& install_dir,
                                               const UpdaterOptions& options) {
  const auto path = install_dir / kInstalledFilesName;
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return legacy_list(install_dir, options);
  if (type != fs::file_type::regular) {
    return unexpected(fmt::format("{} is not a file list", path.string()));
  }
  auto file = platform::File::open(path, platform::OpenMode::kRead, {.no_follow = true});
  if (!file) return unexpected(fmt::format("{}: {}", path.string(), file.error().message()));
  std::string text;
  std::array<char, 65536> buffer;
  while (text.size() < (64u << 20)) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return unexpected(fmt::format("{}: {}", path.string(), n.error().message()));
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  auto list = parse_list(text);
  if (!list) return unexpected(fmt::format("{} is damaged", path.string()));
  list->files.insert(std::string(kInstalledFilesName));
  return *list;
}

// Whether everything below `install_dir` belongs to the installation (a leftover marker at the
// top aside).
bool holds_only(const fs::path& install_dir, const FileList& own) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(install_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(install_dir).generic_string();
    if (rel == kUpdateLeftoverMarker) continue;
    std::error_code type_ec;
    const bool dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    if (dir ? !own.dirs.contains(rel) : !own.files.contains(rel)) return false;
  }
  return !ec;
}

// Writes `text` to `path`, replacing a file there but never through a symbolic link.
Expected<void, std::string> write_small_file(const fs::path& path, std::string_view text) {
  auto failed = [&path](std::error_code ec) {
    return unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  };
  auto file = platform::File::open(path, platform::OpenMode::kCreateOrTruncate,
                                   {.no_follow = true, .permissions = 0644});
  if (!file) return failed(file.error());
  if (auto ec = file->write_all(text)) return failed(ec);
  if (auto ec = file->close()) return failed(ec);
  return {};
}

constexpr std::string_view kMarkerText =
    "This folder was made by the program's updater for one update; it deletes it at its next "
    "start.\n";

// Creates `dir`, a folder of this update, with the marker that lets remove_update_leftovers()
// delete it.
Expected<void, std::string> make_update_folder(const fs::path& dir) {
  if (auto ec = platform::create_directory(dir, 0755)) {
    return unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  }
  auto marked = write_small_file(dir / kUpdateLeftoverMarker, kMarkerText);
  if (!marked) (void)platform::remove_empty_folder(dir);
  return marked;
}

using platform::FileKind;

// No system the program runs on gives a process a larger identifier (Linux's are 32-bit numbers,
// Windows' far smaller): a folder named with one is not a leftover of an update.
constexpr long kLargestProcessId = std::numeric_limits<std::int32_t>::max();

// The type of `p` itself (a link is not followed), or none when it does not exist (or cannot be
// looked at).
std::optional<FileKind> type_of(const fs::path& p) {
  auto st = platform::link_status(p);
  if (!st) return std::nullopt;
  return st->kind;
}

// Whether every folder on the way from `root` to `rel` is a real folder, not a link.
bool real_parents(const fs::path& root, std::string_view rel) {
  for (auto slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (type_of(root / std::string(rel.substr(0, slash))) != FileKind::kDirectory) return false;
  }
  return true;
}

// Replaces the installation's own files in `install_dir`, which also holds files of others, by
// those below `new_root`, moving each replaced or removed file into `old_dir` (an update folder)
// under its relative path. Refuses, before anything is moved, when a path the new version needs is
// taken by something that is not the installation's. Folders the installation no longer needs
// are removed when they are empty. On error everything is moved back.
Expected<void, std::string> replace_own_files(const fs::path& install_dir, const fs::path& new_root,
                                              const FileList& fresh, const FileList& own,
                                              const fs::path& old_dir) {
  auto ours = [&](const std::string& rel) {
    auto type = type_of(install_dir / rel);
    return type && *type != FileKind::kDirectory && own.files.contains(rel) &&
           real_parents(install_dir, rel);
  };
  auto taken = [&](const fs::path& p) {
    return unexpected(fmt::format(
        "{} is not a file of this installation, and the new version has one of that name; it is "
        "left as it is",
        p.string()));
  };
  auto new_files = fresh.files;
  new_files.insert(std::string(kInstalledFilesName));
  for (const auto& d : fresh.dirs) {
    auto type = type_of(install_dir / d);
    if (type && *type != FileKind::kDirectory && !ours(d)) return taken(install_dir / d);
  }
  for (const auto& f : new_files) {
    if (type_of(install_dir / f) && !ours(f)) return taken(install_dir / f);
  }

  std::vector<std::string> moved, placed;
  std::vector<fs::path> created;
  auto undo = [&](std::string error) -> Expected<void, std::string> {
    bool whole = true;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (platform::rename_over(install_dir / *it, new_root / *it)) whole = false;
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      (void)platform::remove_empty_folder(*it);
    }
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (platform::rename_no_replace(old_dir / *it, install_dir / *it)) whole = false;
    }
    if (!whole) {
      error += fmt::format("; files of the previous installation are left in {}", old_dir.string());
    }
    return unexpected(std::move(error));
  };

  for (const auto& f : own.files) {
    if (!ours(f)) continue;
    std::error_code ec;
    fs::create_directories((old_dir / f).parent_path(), ec);
    if (!ec) ec = platform::rename_no_replace(install_dir / f, old_dir / f);
    if (ec) {
      return undo(fmt::format("cannot move {} to {}: {}", (install_dir / f).string(),
                              (old_dir / f).string(), ec.message()));
    }
    moved.push_back(f);
  }
  for (const auto& d : fresh.dirs) {  // parents before their children
    const auto p = install_dir / d;
    if (type_of(p) == FileKind::kDirectory) continue;
    std::error_code mode_ec;
    const auto made = fs::symlink_status(new_root / d, mode_ec);
    const unsigned mode =
        fs::exists(made) ? static_cast<unsigned>(made.permissions()) & 0777 : 0755;
    if (auto ec = platform::create_directory(p, mode)) {
      return undo(fmt::format("cannot create {}: {}", p.string(), ec.message()));
    }
    created.push_back(p);
  }
  for (const auto& f : new_files) {
    if (auto ec = platform::rename_no_replace(new_root / f, install_dir / f)) {
      return undo(fmt::format("cannot move {} to {}: {}", (new_root / f).string(),
                              (install_dir / f).string(), ec.message()));
    }
    placed.push_back(f);
  }
  // Deepest first; a folder that still holds something is somebody's and stays.
  for (auto it = own.dirs.rbegin(); it != own.dirs.rend(); ++it) {
    if (!fresh.dirs.contains(*it) && type_of(install_dir / *it) == FileKind::kDirectory) {
      (void)platform::remove_empty_folder(install_dir / *it);
    }
  }
  return {};
}

// The root of an unpacked package: the one folder it holds when that folder has a file list (the
// package unpacks into a folder of its own), else the unpacked content itself.
fs::path package_root(const fs::path& unpacked) {
  std::error_code ec;
  fs::directory_iterator it(unpacked, ec);
  if (ec || it == fs::directory_iterator()) return unpacked;
  const auto first = it->path();
  if (it.increment(ec); ec || it != fs::directory_iterator()) return unpacked;
  if (type_of(first) == FileKind::kDirectory &&
      type_of(first / kInstalledFilesName) == FileKind::kRegular) {
    return first;
  }
  return unpacked;
}

}  // namespace

struct Updater::PublicKey {
  KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

namespace {

// The key line of a minisign public key file: Base64 of "Ed", the key id and the Ed25519 key.
std::optional<std::string> decode_key_line(std::string_view line) {
  auto raw = base64_decode(trim_whitespace(line));
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      raw->compare(0, 2, "Ed") != 0) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace

Expected<std::shared_ptr<const Updater>, std::string> Updater::create(
    std::string endpoint_url, std::string_view pubkey_base64, std::string current_version,
    std::filesystem::path install_dir, UpdaterOptions options) {
  if (!init_sodium()) return unexpected(std::string("cannot initialise libsodium"));
  auto text = trim_whitespace(pubkey_base64);
  if (text.empty()) return unexpected(std::string("no updater public key"));
  auto raw = decode_key_line(text);
  if (!raw) {
    // The Base64 text of a whole public key file: a comment line, then the key line.
    auto file = base64_decode(text);
    if (file) {
      auto lines = split_lines(*file);
      if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) {
        raw = decode_key_line(lines[1]);
      }
    }
  }
  if (!raw) return unexpected(std::string("malformed updater public key"));
  auto key = std::make_unique<PublicKey>();
  std::memcpy(key->id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key->key.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);

  if (!endpoint_url.starts_with("https://") && !endpoint_url.starts_with("http://")) {
    return unexpected(fmt::format("update endpoint is not an http(s) URL: {}", endpoint_url));
  }
  if (!parse_version(current_version)) {
    return unexpected(fmt::format("invalid running version \"{}\"", current_version));
  }
  std::error_code ec;
  install_dir = fs::absolute(install_dir, ec).lexically_normal();
  if (ec) return unexpected(fmt::format("installation directory: {}", ec.message()));
  if (!install_dir.has_filename()) install_dir = install_dir.parent_path();
  if (!install_dir.has_filename() || install_dir == install_dir.root_path()) {
    return unexpected(fmt::format("unusable installation directory {}", install_dir.string()));
  }
  auto http = BlockingHttpClient::create({fmt::format("TessDesktop/{}", current_version),
                                          options.connect_timeout, options.read_timeout, ""});
  if (!http) return unexpected(fmt::format("cannot create an HTTP client: {}", http.error()));
  return std::shared_ptr<const Updater>(
      new Updater(std::move(endpoint_url), std::move(key), std::move(current_version),
                  std::move(install_dir), std::move(options), std::move(*http)));
}

Updater::Updater(std::string endpoint_url, std::unique_ptr<PublicKey> key,
                 std::string current_version, std::filesystem::path install_dir,
                 UpdaterOptions options, std::unique_ptr<BlockingHttpClient> http)
    : endpoint_url_(std::move(endpoint_url)),
      key_(std::move(key)),
      current_version_(std::move(current_version)),
      install_dir_(std::move(install_dir)),
      options_(std::move(options)),
      http_(std::move(http)) {}

Updater::~Updater() = default;

Expected<Bytes, std::string> Updater::get(const std::string& url, std::size_t max_bytes) const {
  auto body = http_->get(url, max_bytes, options_.total_timeout, options_.stop);
  if (!body) return unexpected(fmt::format("{}: {}", url, body.error().text()));
  return std::move(*body);
}

Expected<std::optional<Update>, std::string> Updater::check() const {
  auto body = get(endpoint_url_, options_.max_document_bytes);
  if (!body) return unexpected(body.error());
  auto bad = [this](std::string_view why) {
    return unexpected(fmt::format("{}: {}", endpoint_url_, why));
  };
  auto doc = parse_json_strict(*body);
  if (!doc || !doc->is_object()) return bad("not a JSON object");
  auto* version = member(*doc, "version");
  if (!version || !version->is_string()) return bad("no \"version\" string");
  auto order = compare_versions(version->get<std::string>(), current_version_);
  if (!order) return bad(fmt::format("invalid version \"{}\"", version->get<std::string>()));
  auto* platforms = member(*doc, "platforms");
  if (!platforms || !platforms->is_object()) return bad("no \"platforms\" object");
  if (*order <= 0) return std::optional<Update>();
  auto* platform = member(*platforms, std::string(kUpdatePlatform).c_str());
  if (!platform) return bad(fmt::format("no package for {}", kUpdatePlatform));
  auto* url = member(*platform, "url");
  auto* signature = member(*platform, "signature");
  if (!url || !url->is_string() || !signature || !signature->is_string()) {
    return bad(fmt::format("no \"url\" and \"signature\" strings for {}", kUpdatePlatform));
  }
  return std::optional<Update>(
      Update{version->get<std::string>(), url->get<std::string>(), signature->get<std::string>()});
}

Expected<void, std::string> Updater::verify(const Update& update, std::string_view package) const {
  auto sig = parse_signature(update.signature);
  if (!sig) return unexpected("signature: " + sig.error());
  if (sig->key_id != key_->id) {
    return unexpected(fmt::format("signature: made with another key (key id {}, expected {})",
                                  key_id_hex(sig->key_id), key_id_hex(key_->id)));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  const auto* message = reinterpret_cast<const unsigned char*>(package.data());
  std::size_t message_len = package.size();
  if (sig->prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), message, message_len, key_->key.data()) !=
      0) {
    return unexpected(std::string("signature: does not match the package"));
  }
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key_->key.data()) != 0) {
    return unexpected(std::string("signature: trusted comment does not verify"));
  }
  if (!has_word(sig->trusted_comment, "version:" + update.version) ||
      !has_word(sig->trusted_comment, fmt::format("platform:{}", kUpdatePlatform))) {
    return unexpected(
        fmt::format("signature: trusted comment \"{}\" does not name version {} for platform {}",
                    sig->trusted_comment, update.version, kUpdatePlatform));
  }
  return {};
}

Expected<Bytes, std::string> Updater::download(const Update& update) const {
  // A signature that cannot be ours fails before anything is downloaded.
  auto sig = parse_signature(update.signature);
  if (!sig) return unexpected("signature: " + sig.error());
  auto body = get(update.url, options_.max_package_bytes);
  if (!body) return body;
  auto verified = verify(update, *body);
  if (!verified) return unexpected(verified.error());
  return body;
}

Expected<void, std::string> Updater::check_installable() const {
  if constexpr (kPackageIsInstaller) {
    if (type_of(install_dir_ / kInstalledFilesName) != FileKind::kRegular) {
      return unexpected(fmt::format("{} was not installed by the installer (it holds no {})",
                                    utf8_of(install_dir_), kInstalledFilesName));
    }
    // The installer goes by the list: one it cannot trust leaves nothing it could update.
    if (auto list = read_installer_list(install_dir_ / kInstalledFilesName); !list) {
      return unexpected(list.error());
    }
    if (auto ec = platform::check_write_access(install_dir_)) {
      return unexpected(fmt::format("{}: {}", utf8_of(install_dir_), ec.message()));
    }
    return {};
  }
  for (const fs::path& dir : {install_dir_.parent_path(), install_dir_}) {
    if (auto ec = platform::check_write_access(dir)) {
      return unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    }
  }
  return {};
}

Expected<void, std::string> Updater::install(const Update& update, std::string_view package,
                                             AfterInstall after) const {
  auto verified = verify(update, package);
  if (!verified) return verified;
  if constexpr (kPackageIsInstaller) return start_installer(update, package, after);
  return unpack_over_installation(package);
}

Expected<void, std::string> Updater::start_installer(const Update& update, std::string_view package,
                                                     AfterInstall after) const {
  const fs::path& dir = options_.installer_dir;
  if (dir.empty()) return unexpected(std::string("no folder to write the installer to"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(fmt::format("cannot create {}: {}", utf8_of(dir), ec.message()));
  const fs::path installer = dir / installer_name(update.version);
  if (auto failed = replace_whole_file(installer, package)) {
    return unexpected(fmt::format("cannot write {}: {}", utf8_of(installer), failed.message()));
  }
  std::vector<std::string> arguments{utf8_of(installer), "/PASSIVE",
                                     "/INSTDIR=" + utf8_of(install_dir_)};
  if (after == AfterInstall::kRestart) arguments.push_back("/RUN");
  if (auto failed = platform::start_detached(installer, arguments)) {
    return unexpected(fmt::format("cannot start {}: {}", utf8_of(installer), failed.message()));
  }
  return {};
}

Expected<void, std::string> Updater::unpack_over_installation(std::string_view package) const {
  std::error_code ec;
  if (type_of(install_dir_) != FileKind::kDirectory) {
    return unexpected(fmt::format("{} is not a directory", install_dir_.string()));
  }
  auto own = installed_list(install_dir_, options_);
  if (!own) return unexpected(own.error());
  auto name = install_dir_.filename().string();
  const long pid = platform::current_process_id();
  auto staging = install_dir_.parent_path() / fmt::format("{}.staging-{}", name, pid);
  auto old = install_dir_.parent_path() / fmt::format("{}.old-{}", name, pid);
  auto made = make_update_folder(staging);
  if (!made) return made;
  auto fail = [&](std::string error) {
    fs::remove_all(staging, ec);
    return unexpected(std::move(error));
  };
  const auto unpacked = staging / "package";
  if (auto made_ec = platform::create_directory(unpacked, 0755)) {
    return fail(fmt::format("cannot create {}: {}", unpacked.string(), made_ec.message()));
  }
  auto result = unpack_package(package, unpacked, options_.max_unpacked_bytes);
  if (!result) return fail("unpack: " + result.error());
  const auto root = package_root(unpacked);
  auto fresh = list_tree(root);
  if (!fresh) return fail("unpack: " + fresh.error());
  // The list names what this installation holds, whatever the package says of itself.
  auto listed = write_small_file(root / kInstalledFilesName, list_text(*fresh));
  if (!listed) return fail(listed.error());
  sync_tree(staging);

  if (holds_only(install_dir_, *own)) {
    // The folder is the installation's alone: the new one takes its place whole.
    auto marked = write_small_file(install_dir_ / kUpdateLeftoverMarker, kMarkerText);
    if (!marked) return fail(marked.error());
    auto swapped = replace_directory(install_dir_, root, old);
    if (!swapped) {
      (void)platform::remove_file(install_dir_ / kUpdateLeftoverMarker);
      return fail(swapped.error());
    }
  } else {
    // The folder also holds what is not the installation's: only its own files are replaced.
    made = make_update_folder(old);
    if (!made) return fail(made.error());
    auto replaced = replace_own_files(install_dir_, root, *fresh, *own, old);
    if (!replaced) {
      if (replaced.error().find(old.string()) == std::string::npos) fs::remove_all(old, ec);
      return fail(replaced.error());
    }
    sync_tree(install_dir_);
  }
  fs::remove_all(staging, ec);
  (void)platform::sync_folder_of(install_dir_);
  return {};
}

int remove_update_leftovers(const std::filesystem::path& install_dir) {
  const std::string name = install_dir.filename().string();
  const long own_pid = platform::current_process_id();
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::string_view rest;
    for (std::string_view kind : {".old-", ".staging-"}) {
      if (entry.size() > name.size() + kind.size() && entry.starts_with(name) &&
          std::string_view(entry).substr(name.size()).starts_with(kind)) {
        rest = std::string_view(entry).substr(name.size() + kind.size());
      }
    }
    long pid = 0;
    auto [end_of_number, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (rest.empty() || parsed != std::errc{} || end_of_number != rest.data() + rest.size() ||
        pid <= 0 || pid > kLargestProcessId) {
      continue;
    }
    const bool gone = pid == own_pid || !platform::process_exists(pid);
    std::error_code type_ec;
    // Only a folder this program made for an update: one merely named like it is not ours.
    if (gone && it->symlink_status(type_ec).type() == fs::file_type::directory &&
        type_of(it->path() / kUpdateLeftoverMarker) == FileKind::kRegular) {
      leftovers.push_back(it->path());
    }
  }
  int removed = 0;
  for (const auto& dir : leftovers) {
    std::error_code remove_ec;
    fs::remove_all(dir, remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

std::string installer_name(std::string_view version) {
  return fmt::format("tessary-{}-{}-setup.exe", version, kUpdatePlatform);
}

int remove_installers(const std::filesystem::path& installer_dir) {
  if (installer_dir.empty()) return 0;
  auto entries = platform::list_directory(installer_dir);
  if (!entries) return 0;
  const std::string prefix = "tessary-", suffix = fmt::format("-{}-setup.exe", kUpdatePlatform);
  int removed = 0;
  for (const auto& entry : *entries) {
    const std::string name = utf8_of(entry.name);
    if (entry.status.kind != FileKind::kRegular || name.size() <= prefix.size() + suffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(suffix) ||
        !compare_versions(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()),
                          "0")) {
      continue;
    }
    if (!platform::remove_file(installer_dir / entry.name)) ++removed;
  }
  return removed;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  std::size_t n = std::max(va->size(), vb->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view x = i < va->size() ? (*va)[i] : "0";
    std::string_view y = i < vb->size() ? (*vb)[i] : "0";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Expected<void, std::string> unpack_package(std::string_view package,
                                           const std::filesystem::path& dest_dir,
                                           std::uint64_t max_unpacked_bytes) {
  return Unpacker(dest_dir, max_unpacked_bytes).run(package);
}

Expected<void, std::string> replace_directory(const std::filesystem::path& install_dir,
                                              const std::filesystem::path& staging_dir,
                                              const std::filesystem::path& old_dir) {
  if (auto ec = platform::rename_no_replace(install_dir, old_dir)) {
    return unexpected(fmt::format("cannot move {} to {}: {}", install_dir.string(),
                                  old_dir.string(), ec.message()));
  }
  if (auto ec = platform::rename_no_replace(staging_dir, install_dir)) {
    if (auto back = platform::rename_no_replace(old_dir, install_dir)) {
      return unexpected(
          fmt::format("cannot move {} to {}: {}; the previous installation is left at {}: {}",
                      staging_dir.string(), install_dir.string(), ec.message(), old_dir.string(),
                      back.message()));
    }
    return unexpected(fmt::format("cannot move {} to {}: {}", staging_dir.string(),
                                  install_dir.string(), ec.message()));
  }
  return {};
}

}  // namespace tess
