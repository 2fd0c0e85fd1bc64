/*
 * Unpacks a tar archive from memory into a folder, entry by entry, and stops at the first entry it
 * refuses. Each entry's path is normalised, charged against a size budget, given its parent
 * directories and checked against the paths already made, and then created according to its type.
 * The sets of directories, files and symbolic links made so far are what keeps later entries from
 * reusing a path or writing through a link. Symbolic links are judged twice: by their names when
 * created, and on the disk once all entries are out.
 */
#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/platform.h"

namespace tess {

namespace fs = std::filesystem;

// Gives each path a single spelling, which the sets of the unpacker need to recognise repeats:
// "./a//b/" becomes "a/b". A ".." is refused rather than resolved, so even "a/../b" gives none.
// "./" gives an empty string, while an empty input gives none.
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

namespace {

// Whether the symbolic link at relative path `link` with target `target` stays inside the
// destination when its target is resolved by names alone.
bool link_target_inside(std::string_view link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // `depth` is how far below the destination the walk stands. For the link "a/b/c" it starts at 2:
  // "../../x" goes 1, 0, 1 and is accepted, "../../../x" would go below 0 and is refused, even if
  // later components led back inside.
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

// Holds the state of unpacking one archive, used for a single run(): the budget and the sets only
// ever describe that archive.
class Unpacker {
 public:
  Unpacker(fs::path dest, std::uint64_t budget) : dest_(std::move(dest)), budget_(budget) {}

  Expected<void, std::string> run(std::string_view package) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                             &archive_read_free);
    if (!a) return unexpected(std::string("cannot create an archive reader"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // The reader works on the caller's memory without copying it, so `package` must stay valid
    // until the loop below is done.
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
      return unexpected(fmt::format("not a tar archive: {}", error_text(a.get())));
    }
    while (true) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // A warning still delivers a usable entry; only results worse than that end the unpacking.
      // Asking for the next header also skips any data of the previous entry that was not read.
      if (rc < ARCHIVE_WARN)
        return unexpected(fmt::format("damaged archive: {}", error_text(a.get())));
      auto r = extract(a.get(), entry);
      if (!r) return r;
    }
    // Left to the end because a link may point to an entry that comes later in the archive.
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

  // Creates one entry. The order matters: the path is validated before it is joined to `dest_`,
  // and the parents are made and checked before anything is created below them. A path is entered
  // in its set only after the disk operation succeeded.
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
      // A directory made earlier, by its own entry or as a parent, is accepted and keeps the mode
      // it got then.
      if (dirs_.contains(*rel)) return {};
      r = claim(*rel);
      if (!r) return r;
      // The owner's bits are forced on so that later entries can be created inside: 0555 becomes
      // 0755.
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
      // The target is a path from the archive's top, not from the link's folder, and must have
      // been unpacked already. Symbolic links and directories are not in `files_` and are refused.
      if (!target || target->empty() || !files_.contains(*target)) {
        return refuse(*rel, "hard link to something other than a regular file of the archive");
      }
      if (auto ec = platform::hard_link(dest_ / *target, dest_ / *rel)) {
        return refuse(*rel, ec.message());
      }
      // The new name counts as a regular file, so a later hard link may name it as its target.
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
      // Holes of a sparse file arrive as zeros, so they are charged at full size like other data.
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        result = refuse(rel, fmt::format("damaged archive: {}", error_text(a)));
        break;
      }
      // Charged before writing: the block that would exceed the limit never reaches the disk.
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
    // The file is closed after a failure too, but an error from closing is reported only when
    // there is no earlier one to hide.
    if (auto ec = file->close(); ec && result) result = refuse(rel, ec.message());
    if (result) files_.insert(rel);
    return result;
  }

  Expected<void, std::string> charge(std::string_view rel, std::uint64_t bytes) {
    // Comparing first keeps the unsigned subtraction from wrapping. Using up the budget exactly is
    // allowed.
    if (bytes > budget_) return refuse(rel, "package unpacks to more than the size limit");
    budget_ -= bytes;
    return {};
  }

  // A path is used by one entry only; directories may repeat.
  Expected<void, std::string> claim(const std::string& rel) {
    // Only checks; the caller records the path once it exists.
    if (dirs_.contains(rel) || files_.contains(rel) || symlinks_.contains(rel)) {
      return refuse(rel, "named twice in the archive");
    }
    return {};
  }

  // Creates the missing parent directories of `rel`. Refuses a parent that is a file or a
  // symbolic link of the archive: nothing is ever written through a link.
  Expected<void, std::string> make_parents(const std::string& rel) {
    // For "a/b/c" this visits "a" and then "a/b"; the last component is left to the caller.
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
    // The destination may itself be reached through symbolic links, so it is resolved before
    // resolved targets are compared with it.
    auto root = fs::canonical(dest_, ec);
    if (ec) return unexpected(fmt::format("{}: {}", dest_.string(), ec.message()));
    for (const auto& rel : links_) {
      auto link = dest_ / rel;
      auto target = fs::read_symlink(link, ec);
      if (ec) return refuse(rel, ec.message());
      // A target that does not exist is allowed: the existing part is resolved on the disk and the
      // rest by names. With "d/s" pointing to "..", a link to "d/s/.." passes the check by names
      // but resolves to the parent of the destination, and is refused here.
      auto resolved = fs::weakly_canonical(link.parent_path() / target, ec);
      if (ec || !path_is_within(resolved, root)) {
        return refuse(rel, "symbolic link pointing outside the package");
      }
    }
    return {};
  }

  fs::path dest_;
  // What may still be unpacked, in bytes; it only goes down.
  std::uint64_t budget_;
  // Normalised paths relative to `dest_`. A path is in at most one of the three.
  std::unordered_set<std::string> dirs_, files_, symlinks_;
  // The same paths as in `symlinks_`, in archive order, for check_links().
  std::vector<std::string> links_;
};

}  // namespace

// The sets start empty and know only what this archive creates, so the folder has to be empty for
// their checks to match the disk.
Expected<void, std::string> unpack_package(std::string_view package,
                                           const std::filesystem::path& dest_dir,
                                           std::uint64_t max_unpacked_bytes) {
  return Unpacker(dest_dir, max_unpacked_bytes).run(package);
}

}  // namespace tess
