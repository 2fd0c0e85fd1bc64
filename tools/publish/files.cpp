#include "files.h"

#include <fmt/core.h>

#include "base/disk.h"
#include "base/utf8.h"

namespace tess::publish {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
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

std::optional<std::string> read_whole(const fs::path& path, std::string* error) {
  auto bytes = read_file(path);
  if (!bytes) {
    *error = fmt::format("cannot read {}: {}", quoted(path), bytes.error().message());
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool write_new(const fs::path& path, std::string_view bytes, std::string* error) {
  if (const auto failed = write_new_file(path, bytes)) {
    // A file that could not be made is not there; one that was made failed in its writing.
    std::error_code ec;
    const bool made = failed != std::errc::file_exists && fs::exists(path, ec);
    *error = fmt::format("cannot {} {}: {}", made ? "write" : "create", quoted(path),
                         failed.message());
    return false;
  }
  return true;
}

}  // namespace tess::publish
