/*
 * Turns the bytes of a UTF-16 little-endian file list into path entries, or into a text saying why
 * it cannot. The reader loads the file and hands its bytes to the parser, which decodes and splits
 * them into lines in one pass; each line that is neither empty nor a "#" comment is then checked
 * and split into path parts. The first fault rejects the whole list, so a caller never gets part
 * of one.
 */
#include "update/installer_list.h"

#include <fmt/core.h>

#include "base/disk.h"
#include "base/text.h"

namespace tess {

namespace {

// The caller has already joined surrogate pairs and refused lone ones, so four bytes are enough
// for any `c`. U+00E9 becomes C3 A9.
void append_utf8(std::u8string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char8_t>(c);
  } else if (c < 0x800) {
    out += static_cast<char8_t>(0xC0 | (c >> 6));
    out += static_cast<char8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char8_t>(0xE0 | (c >> 12));
    out += static_cast<char8_t>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char8_t>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char8_t>(0xF0 | (c >> 18));
    out += static_cast<char8_t>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char8_t>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char8_t>(0x80 | (c & 0x3F));
  }
}

// The line `line` (without its CRLF) as an entry, or why it cannot be one.
Expected<InstallerEntry, std::string> entry_of(const std::u32string& line) {
  InstallerEntry entry;
  std::u32string body = line;
  // Only one closing separator is taken off: "seed\" is the folder "seed", while "seed\\" leaves
  // an empty last part and is refused.
  if (!body.empty() && (body.back() == U'\\' || body.back() == U'/')) {
    entry.folder = true;
    body.pop_back();
  }
  std::u8string part;
  char32_t previous = U'\\';
  auto end_part = [&]() -> Expected<void, std::string> {
    // This also refuses a leading separator, so no entry is rooted.
    if (part.empty()) return unexpected(std::string("an empty part"));
    // `previous` still holds the part's last character here, because the loop updates it after
    // this call. The check rules out "." and ".." as parts too.
    if (previous == U'.' || previous == U' ') {
      return unexpected(std::string("a part that ends in \".\" or \" \""));
    }
    entry.path /= std::filesystem::path(part);
    part.clear();
    return {};
  };
  for (char32_t c : body) {
    if (c == U':') return unexpected(std::string("a \":\""));
    if (c == U'\\' || c == U'/') {
      if (auto ended = end_part(); !ended) return unexpected(ended.error());
    } else {
      append_utf8(part, c);
    }
    previous = c;
  }
  if (auto ended = end_part(); !ended) return unexpected(ended.error());
  return entry;
}

}  // namespace

Expected<std::vector<InstallerEntry>, std::string> parse_installer_list(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return unexpected(std::string("an odd number of bytes"));
  auto unit = [&](std::size_t i) -> char16_t {
    // Without the unsigned casts, a byte from 0x80 up could sign-extend and spoil the other half
    // of the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  const std::size_t units = bytes.size() / 2;
  if (units == 0 || unit(0) != u'\xfeff') return unexpected(std::string("no byte order mark"));
  std::vector<InstallerEntry> entries;
  std::u32string line;
  for (std::size_t i = 1; i < units; ++i) {
    const char16_t u = unit(i);
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{unit(i + 1)} - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return unexpected(fmt::format("a lone surrogate on line {}", entries.size() + 1));
    }
    if (c == U'\r') {
      if (i + 1 >= units || unit(i + 1) != u'\n') {
        return unexpected(std::string("a line not ended by CRLF"));
      }
      ++i;
      if (!line.empty() && line.front() != U'#') {
        auto entry = entry_of(line);
        if (!entry) {
          return unexpected(fmt::format("an entry with {}", entry.error()));
        }
        entries.push_back(std::move(*entry));
      }
      line.clear();
      continue;
    }
    // A line feed without its carriage return ends up here, as does a tab, even inside a comment
    // line.
    if (c < 0x20 || c == 0x7F) return unexpected(std::string("a control character"));
    line += c;
  }
  // Catches a list cut off in the middle of a line.
  if (!line.empty()) return unexpected(std::string("a last line not ended by CRLF"));
  if (entries.empty()) return unexpected(std::string("no entry"));
  return entries;
}

Expected<std::vector<InstallerEntry>, std::string> read_installer_list(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return unexpected(fmt::format("{} cannot be read", utf8_of(path)));
  auto entries = parse_installer_list(*bytes);
  if (!entries)
    return unexpected(fmt::format("{} is damaged ({})", utf8_of(path), entries.error()));
  return entries;
}

}  // namespace tess
