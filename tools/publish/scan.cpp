/*
 * Turns a directory given by the user into a sorted list of files that may be published, or into
 * one message saying why not. Paths are normalised and directories tested by separate helpers,
 * while the walk takes a check function, so the same loop serves different rule sets. Both rule
 * sets here start with the same test of the name's bytes and then refuse paths that would collide
 * with ones reserved for other uses. The first refusal ends the walk, and no partial list is
 * returned.
 */
#include "scan.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.h"
#include "game/assets.h"
#include "publish.h"

namespace tess::publish {

namespace fs = std::filesystem;

namespace {

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for values below 0x20 without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string_view first_segment(std::string_view path) {
  // Without a slash, find gives npos and substr returns the whole path: "api/x" gives "api", and
  // "api" gives "api" too.
  return path.substr(0, path.find('/'));
}

Expected<void, std::string> check_name(std::string_view path) {
  if (!utf8::is_valid(path)) return unexpected(std::string("the name is not valid UTF-8"));
  if (has_control_character(path)) {
    return unexpected(std::string("the name holds a control character"));
  }
  return {};
}

}  // namespace

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) out = fs::absolute(p).lexically_normal();
  // A path ending in a separator has an empty filename, so "/a/b/" becomes "/a/b"; the root itself
  // is left as it is.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

Expected<std::vector<Source>, std::string> scan(
    const fs::path& root, std::string_view what,
    Expected<void, std::string> (*check)(std::string_view)) {
  std::vector<Source> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  const fs::recursive_directory_iterator end;
  // A failed increment sets ec and ends the loop, so ec must be tested after it, or a listing cut
  // short would look complete.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    std::error_code sec;
    const fs::file_status link = entry.symlink_status(sec);
    // The link's own status is used here, so only real directories are skipped; the iterator
    // descends into them by itself. A directory seen through the followed status below must
    // therefore be a link.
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
    if (auto allowed = check(rel); !allowed) {
      return unexpected(fmt::format("{} path \"{}\" cannot be published: {}", what, printable(rel),
                                    allowed.error()));
    }
    files.push_back({rel, entry.path()});
  }
  if (ec) {
    return unexpected(
        fmt::format("cannot list the {} directory {}: {}", what, quoted(root), ec.message()));
  }
  // Directory iteration has no specified order; sorting by bytes makes the result repeatable.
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

Expected<void, std::string> check_client_path(std::string_view path) {
  if (auto named = check_name(path); !named) return named;
  if (path == "files.json" || path == "version.json") {
    return unexpected(fmt::format("\"/{}\" is a document the publisher writes itself", path));
  }
  // A plain file named "api" passes, as does "apis/x"; only paths below "api/" are refused.
  if (first_segment(path) == "api" && path.find('/') != std::string_view::npos) {
    return unexpected(
        std::string("paths under \"/api/\" belong to the game's backend, never to the build"));
  }
  // The bare name is refused as well, since a file there would take the directory's place. The
  // slash in the prefix lets "assets/v10/x" through.
  if (path == "assets/v1" || path.starts_with("assets/v1/")) {
    return unexpected(
        std::string("paths under \"/assets/v1/\" are the asset area; put assets in the asset "
                    "directory"));
  }
  return {};
}

Expected<void, std::string> check_asset_path(std::string_view path) {
  if (auto named = check_name(path); !named) return named;
  const std::string_view first = first_segment(path);
  if (first == "manifest") {
    return unexpected(std::string("\"manifest\" is the manifest's place under each stamp"));
  }
  // Only the first segment matters, and "s." followed by something that is no valid stamp is
  // allowed.
  if (first.starts_with("s.") && is_valid_stamp(first.substr(2))) {
    return unexpected(fmt::format("a first segment \"{}\" reads as a stamp in asset URLs", first));
  }
  return {};
}

}  // namespace tess::publish
