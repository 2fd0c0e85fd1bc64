/*
 * Turns an asset list file into paths for the seed and reduces the client build's path and hash
 * pairs to one identifier.
 */
#include "documents.h"

#include <string_view>
#include <unordered_set>

#include <fmt/core.h>

#include "base/content_hash.h"

namespace tess::publish {

namespace fs = std::filesystem;

Expected<std::vector<std::string>, std::string> read_prefetch_list(
    const fs::path& list, const std::vector<Source>& assets) {
  std::string error;
  const auto text = read_whole(list, &error);
  if (!text) return unexpected("prefetch list: " + error);
  // Views into `assets`, which outlives this set; the returned paths are copies because `text`
  // ends with the call.
  std::unordered_set<std::string_view> known;
  for (const Source& a : assets) known.insert(a.rel);
  std::vector<std::string> paths;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    // A last line without LF ends at the text's size, so `start` passes it and the loop stops.
    start = end + 1;
    // Empty lines count too, so a message gives the line's real place in the file.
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
    // The NUL keeps path and hash apart: without it ("a", "bc") and ("ab", "c") would give the
    // same listing.
    listing.push_back('\0');
    listing.append(hash);
    listing.push_back('\n');
  }
  return content_hash(listing);
}

}  // namespace tess::publish
