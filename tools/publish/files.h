// What the publisher's steps share: the files it found and staged, and how it names them in its
// messages. Internal to tools/publish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tess::publish {

// A file found below an input directory.
struct Source {
  std::string rel;  // relative path, '/' between segments
  std::filesystem::path path;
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
  std::filesystem::path link_from;
};

// `p` in double quotes, for messages.
std::string quoted(const std::filesystem::path& p);

// `path` as it may be shown in a message: well-formed UTF-8 and no raw control characters.
std::string printable(std::string_view path);

// The bytes of the file; none with "cannot read \"{path}\": {reason}" in *error.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::string* error);

// Creates the file (which must not exist) with exactly `bytes`; false with the reason in *error.
bool write_new(const std::filesystem::path& path, std::string_view bytes, std::string* error);

}  // namespace tess::publish
