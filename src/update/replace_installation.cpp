#include "update/replace_installation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/disk.h"
#include "base/text.h"
#include "platform/platform.h"
#include "update/leftovers.h"
#include "update/unpack.h"

namespace tess {

namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// What one install does, in the order it does it. Paths of files and folders are relative to
// the installation (and to the staging and old folders, which mirror it). In the journal's JSON
// every name is written by encoded().
struct Journal {
  fs::path install_dir, new_root, old_dir;
  std::vector<std::string> replace;      // old and new version both have it; the executable last
  std::vector<std::string> move_in;      // only the new version has it
  std::vector<std::string> move_out;     // only the old version has it
  std::vector<std::string> create_dirs;  // parents first
  std::vector<std::string> remove_dirs;  // the old version's folders the new one does not have
};

fs::path path_of(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A name as the journal writes it: bytes outside printable ASCII, and "%", as "%XX", so that any
// name of the file system (not UTF-8, say) goes into JSON and comes back as it was.
std::string encoded(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (char h : text.substr(i + 1, 2)) {
      value <<= 4;
      if (h >= '0' && h <= '9')
        value |= static_cast<unsigned>(h - '0');
      else if (h >= 'A' && h <= 'F')
        value |= static_cast<unsigned>(h - 'A' + 10);
      else
        return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string journal_text(const Journal& j) {
  auto names = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& name : list) out.push_back(encoded(name));
    return out;
  };
  nlohmann::json doc = {
      {"format", 1},
      {"install", encoded(utf8_of(j.install_dir))},
      {"new", encoded(utf8_of(j.new_root))},
      {"old", encoded(utf8_of(j.old_dir))},
      {"replace", names(j.replace)},
      {"move_in", names(j.move_in)},
      {"move_out", names(j.move_out)},
      {"create_dirs", names(j.create_dirs)},
      {"remove_dirs", names(j.remove_dirs)},
  };
  return doc.dump(1) + "\n";
}

// Every entry must be a plain relative path: a journal that names anything else is not ours.
bool plain_relative(const std::string& rel) {
  return !rel.empty() && archive_relative_path(rel) == rel;
}

std::optional<Journal> parse_journal(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer() || format->get<long>() != 1) {
    return std::nullopt;
  }
  Journal j;
  for (auto [key, path] : {std::pair{"install", &j.install_dir}, std::pair{"new", &j.new_root},
                           std::pair{"old", &j.old_dir}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    auto name = decoded(it->get<std::string>());
    if (!name) return std::nullopt;
    *path = path_of(*name);
    if (!path->is_absolute()) return std::nullopt;
  }
  for (auto [key, list] :
       {std::pair{"replace", &j.replace}, std::pair{"move_in", &j.move_in},
        std::pair{"move_out", &j.move_out}, std::pair{"create_dirs", &j.create_dirs},
        std::pair{"remove_dirs", &j.remove_dirs}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_string()) return std::nullopt;
      auto name = decoded(item.get<std::string>());
      if (!name || !plain_relative(*name)) return std::nullopt;
      list->push_back(std::move(*name));
    }
  }
  return j;
}

bool present(const fs::path& p) {
  return type_of(p).has_value();
}

std::string failed_step(std::string_view what, const fs::path& from, const fs::path& to,
                        std::error_code ec) {
  return fmt::format("cannot {} {} to {}: {}", what, utf8_of(from), utf8_of(to), ec.message());
}

// Creates the folders on the way to `p` that are missing.
std::error_code make_parents(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  return ec;
}

// Whether every file of the new version has left the staging folder: the new version is whole
// in the installation.
bool new_version_placed(const Journal& j) {
  if (type_of(j.new_root) != FileKind::kDirectory) return false;
  for (const auto* list : {&j.move_in, &j.replace}) {
    for (const auto& f : *list) {
      if (present(j.new_root / f)) return false;
    }
  }
  return true;
}

void remove_journal(const fs::path& journal) {
  (void)platform::remove_file(journal);
  (void)platform::sync_folder_of(journal);
}

// The end of an install whose new version is whole in place: flushed, the old version's folders
// the new one has no more removed where empty, the old copy marked, the journal removed.
Expected<void, std::string> finish(const Journal& j, const fs::path& journal) {
  if (auto ec = platform::sync_file_system(j.install_dir)) {
    return unexpected(fmt::format("cannot flush {}: {}", utf8_of(j.install_dir), ec.message()));
  }
  // Deepest first; a folder that still holds something is somebody's and stays.
  for (auto it = j.remove_dirs.rbegin(); it != j.remove_dirs.rend(); ++it) {
    if (type_of(j.install_dir / *it) == FileKind::kDirectory) {
      (void)platform::remove_empty_folder(j.install_dir / *it);
    }
  }
  if (type_of(j.old_dir) == FileKind::kDirectory) {
    if (auto ec = mark_as_leftover(j.old_dir)) {
      return unexpected(fmt::format("cannot mark {}: {}", utf8_of(j.old_dir), ec.message()));
    }
  }
  remove_journal(journal);
  return {};
}

// Puts the old version back from the old copy, step by step in reverse; the new version's files
// go back into the staging folder. Each step looks at the disk first, so that undoing again
// after a crash while undoing does only what is left.
Expected<void, std::string> undo(const Journal& j, const fs::path& journal) {
  const fs::path& install = j.install_dir;
  for (auto it = j.replace.rbegin(); it != j.replace.rend(); ++it) {
    if (present(j.new_root / *it) || !present(j.old_dir / *it)) continue;  // not replaced, or back
    if (auto ec = platform::rename_over(j.old_dir / *it, install / *it)) {
      return unexpected(failed_step("move", j.old_dir / *it, install / *it, ec));
    }
  }
  for (auto it = j.move_in.rbegin(); it != j.move_in.rend(); ++it) {
    if (present(j.new_root / *it) || !present(install / *it)) continue;
    std::error_code ec = make_parents(j.new_root / *it);
    if (!ec) ec = platform::rename_no_replace(install / *it, j.new_root / *it);
    if (ec) return unexpected(failed_step("move", install / *it, j.new_root / *it, ec));
  }
  // The folders the new version made, empty again, before the old files come back: one of them
  // may have the name of an old file.
  for (auto it = j.create_dirs.rbegin(); it != j.create_dirs.rend(); ++it) {
    if (type_of(install / *it) == FileKind::kDirectory) {
      (void)platform::remove_empty_folder(install / *it);
    }
  }
  for (const auto& f : j.move_out) {
    if (!present(j.old_dir / f) || present(install / f)) continue;
    std::error_code ec = make_parents(install / f);
    if (!ec) ec = platform::rename_no_replace(j.old_dir / f, install / f);
    if (ec) return unexpected(failed_step("move", j.old_dir / f, install / f, ec));
  }
  if (auto ec = platform::sync_file_system(install)) {
    return unexpected(fmt::format("cannot flush {}: {}", utf8_of(install), ec.message()));
  }
  if (type_of(j.old_dir) == FileKind::kDirectory) {
    if (auto ec = mark_as_leftover(j.old_dir)) {
      return unexpected(fmt::format("cannot mark {}: {}", utf8_of(j.old_dir), ec.message()));
    }
  }
  remove_journal(journal);
  return {};
}

// A second name for `from` at `to` (a hard link), or where the file system has none, a copy.
std::error_code keep_copy(const fs::path& from, const fs::path& to) {
  if (!platform::hard_link(from, to)) return {};
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::copy_symlinks, ec);
  return ec;
}

// The journal written and flushed through a temporary file, which stays open and locked for the
// whole install: the lock tells a recovering process that this one still runs.
Expected<platform::File, std::string> write_journal(const Journal& j, const fs::path& journal) {
  const fs::path tmp = journal.string() + ".new";
  auto failed = [&](std::error_code ec) {
    (void)platform::remove_file(tmp);
    return unexpected(fmt::format("cannot write {}: {}", utf8_of(journal), ec.message()));
  };
  auto file = platform::File::open(tmp, platform::OpenMode::kCreateOrTruncate,
                                   {.no_follow = true, .permissions = 0644});
  if (!file) return failed(file.error());
  auto locked = file->try_lock();
  if (!locked) return failed(locked.error());
  if (!*locked) return failed(std::make_error_code(std::errc::device_or_resource_busy));
  if (auto ec = file->write_all(journal_text(j))) return failed(ec);
  if (auto ec = file->sync()) return failed(ec);
  if (auto ec = platform::rename_no_replace(tmp, journal)) return failed(ec);
  if (auto ec = platform::sync_folder_of(journal)) return failed(ec);
  return std::move(*file);
}

// The moves of the file-by-file way; on error, what was done is undone.
Expected<void, std::string> replace_file_by_file(const ReplaceRequest& r, Journal j) {
  const fs::path journal = update_journal_path(r.install_dir);
  auto held = write_journal(j, journal);
  if (!held) return unexpected(held.error());
  auto fail = [&](std::string error) -> Expected<void, std::string> {
    auto undone = undo(j, journal);
    if (!undone) {
      error +=
          fmt::format("; undoing it failed too ({}), the next start finishes that", undone.error());
    }
    return unexpected(std::move(error));
  };
  if (auto ec = platform::create_directory(r.old_dir, 0755)) {
    return fail(fmt::format("cannot create {}: {}", utf8_of(r.old_dir), ec.message()));
  }
  for (const auto& f : j.replace) {
    std::error_code ec = make_parents(r.old_dir / f);
    if (!ec) ec = keep_copy(r.install_dir / f, r.old_dir / f);
    if (ec) return fail(failed_step("keep", r.install_dir / f, r.old_dir / f, ec));
  }
  for (const auto& f : j.move_out) {
    std::error_code ec = make_parents(r.old_dir / f);
    if (!ec) ec = platform::rename_no_replace(r.install_dir / f, r.old_dir / f);
    if (ec) return fail(failed_step("move", r.install_dir / f, r.old_dir / f, ec));
  }
  for (const auto& d : j.create_dirs) {
    const auto p = r.install_dir / d;
    auto made = platform::link_status(r.new_root / d);
    std::error_code mode_ec;
    const unsigned mode =
        made ? static_cast<unsigned>(fs::symlink_status(r.new_root / d, mode_ec).permissions()) &
                   0777
             : 0755;
    if (auto ec = platform::create_directory(p, mode)) {
      return fail(fmt::format("cannot create {}: {}", utf8_of(p), ec.message()));
    }
  }
  // The old copy is whole and durable before any name of the old version is given to a new file.
  if (auto ec = platform::sync_file_system(r.install_dir)) {
    return fail(fmt::format("cannot flush {}: {}", utf8_of(r.install_dir), ec.message()));
  }
  for (const auto& f : j.move_in) {
    if (auto ec = platform::rename_no_replace(r.new_root / f, r.install_dir / f)) {
      return fail(failed_step("move", r.new_root / f, r.install_dir / f, ec));
    }
  }
  for (const auto& f : j.replace) {
    if (auto ec = platform::rename_over(r.new_root / f, r.install_dir / f)) {
      return fail(failed_step("move", r.new_root / f, r.install_dir / f, ec));
    }
  }
  // The new version is in place. Should its end fail here, the journal stays, and the next start
  // finishes it.
  (void)finish(j, journal);
  return {};
}

// The whole folder in one step; none when the file system cannot swap names.
std::optional<Expected<void, std::string>> swap_whole(const ReplaceRequest& r) {
  auto ec = platform::exchange_paths(r.new_root, r.install_dir);
  if (ec && platform::exchange_unsupported(ec)) return std::nullopt;
  if (ec) {
    return unexpected(fmt::format("cannot swap {} and {}: {}", utf8_of(r.new_root),
                                  utf8_of(r.install_dir), ec.message()));
  }
  // The new version is in place. The replaced one lies in the staging folder, which is marked:
  // from here on a crash leaves it to remove_update_leftovers(). It gets its own mark and name.
  (void)platform::sync_folder_of(r.install_dir);
  (void)platform::sync_folder_of(r.new_root);
  if (!mark_as_leftover(r.new_root)) (void)platform::rename_no_replace(r.new_root, r.old_dir);
  (void)platform::sync_folder_of(r.old_dir);
  return Expected<void, std::string>();
}

}  // namespace

fs::path update_journal_path(const fs::path& install_dir) {
  return install_dir.parent_path() / path_of(utf8_of(install_dir.filename()) + ".update-journal");
}

Expected<void, std::string> replace_installation(const ReplaceRequest& r) {
  const fs::path& install = r.install_dir;
  if (present(update_journal_path(install))) {
    return unexpected(fmt::format("an earlier install of {} is unfinished ({})", utf8_of(install),
                                  utf8_of(update_journal_path(install))));
  }
  auto ours = [&](const std::string& rel) {
    auto type = type_of(install / rel);
    return type && *type != FileKind::kDirectory && r.own.files.contains(rel) &&
           real_parents(install, rel);
  };
  auto taken = [&](const fs::path& p) {
    return unexpected(fmt::format(
        "{} is not a file of this installation, and the new version has one of that name; it is "
        "left as it is",
        utf8_of(p)));
  };
  auto new_files = r.fresh.files;
  new_files.insert(std::string(kInstalledFilesName));
  for (const auto& d : r.fresh.dirs) {
    auto type = type_of(install / d);
    if (type && *type != FileKind::kDirectory && !ours(d)) return taken(install / d);
  }
  for (const auto& f : new_files) {
    if (present(install / f) && !ours(f)) return taken(install / f);
  }

  if (present(r.old_dir)) {
    return unexpected(
        failed_step("move", install, r.old_dir, std::make_error_code(std::errc::file_exists)));
  }

  if (holds_only(install, r.own)) {
    if (auto swapped = swap_whole(r)) return std::move(*swapped);
  }

  Journal j{install, r.new_root, r.old_dir, {}, {}, {}, {}, {}};
  for (const auto& f : new_files) (ours(f) ? j.replace : j.move_in).push_back(f);
  for (const auto& f : r.own.files) {
    if (!new_files.contains(f) && ours(f)) j.move_out.push_back(f);
  }
  // The file list just before the executable, the executable last: until the last step the
  // folder starts as the old version, which undoes the install.
  auto last = [&](const std::string& name) {
    auto it = std::find(j.replace.begin(), j.replace.end(), name);
    if (it != j.replace.end()) std::rotate(it, it + 1, j.replace.end());
  };
  last(std::string(kInstalledFilesName));
  last(r.executable_name);
  for (const auto& d : r.fresh.dirs) {  // parents before their children
    if (type_of(install / d) != FileKind::kDirectory) j.create_dirs.push_back(d);
  }
  for (const auto& d : r.own.dirs) {
    if (!r.fresh.dirs.contains(d) && type_of(install / d) == FileKind::kDirectory) {
      j.remove_dirs.push_back(d);
    }
  }
  return replace_file_by_file(r, std::move(j));
}

RecoveryResult recover_interrupted_install(const fs::path& given_dir) {
  std::error_code absolute_ec;
  fs::path install_dir = fs::absolute(given_dir, absolute_ec).lexically_normal();
  if (!install_dir.has_filename()) install_dir = install_dir.parent_path();
  if (absolute_ec || !install_dir.has_filename()) return {};
  const fs::path journal = update_journal_path(install_dir);
  const fs::path tmp = journal.string() + ".new";
  auto failed = [](std::string error) {
    return RecoveryResult{Recovery::kFailed, std::move(error)};
  };
  if (!present(journal)) {
    // A journal cut short before it was complete: nothing was changed after it.
    if (present(tmp)) {
      if (auto file = platform::File::open(tmp, platform::OpenMode::kRead, {.no_follow = true})) {
        if (auto locked = file->try_lock(); locked && *locked) (void)platform::remove_file(tmp);
      }
    }
    return {};
  }
  auto file = platform::File::open(journal, platform::OpenMode::kRead, {.no_follow = true});
  if (!file) return failed(fmt::format("{}: {}", utf8_of(journal), file.error().message()));
  auto locked = file->try_lock();
  if (!locked) return failed(fmt::format("{}: {}", utf8_of(journal), locked.error().message()));
  if (!*locked) return RecoveryResult{Recovery::kBusy, {}};
  std::string text;
  std::array<char, 65536> buffer;
  while (text.size() < (64u << 20)) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return failed(fmt::format("{}: {}", utf8_of(journal), n.error().message()));
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  auto j = parse_journal(text);
  if (!j || j->install_dir != install_dir) {
    return failed(fmt::format("{} is damaged or not of this installation", utf8_of(journal)));
  }
  if (new_version_placed(*j)) {
    auto done = finish(*j, journal);
    if (!done) return failed(done.error());
    return RecoveryResult{Recovery::kCompleted, {}};
  }
  auto done = undo(*j, journal);
  if (!done) return failed(done.error());
  return RecoveryResult{Recovery::kUndone, {}};
}

}  // namespace tess
