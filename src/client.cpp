/*
 * Reads and writes the JSON form of a build record, and percent-encodes paths for the server. For
 * reading, json::read drives a chain of sinks: FilesSink passes the file map to FileMapSink, which
 * hands each path's value to one reused FileEntrySink, and the values land directly in the bound
 * Files. Writing appends to a single string and gives up at the first text that cannot be written.
 */
#include "client.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace tess {
namespace json {

// One sink reads every entry of a map, so the count must start over with each array.
Sink* FileEntrySink::begin_array(Failure&) {
  count_ = 0;
  return this;
}

Sink* FileEntrySink::element(Failure& f) {
  switch (count_++) {
    case 0:
      hash_.bind(&out_->hash);
      return &hash_;
    case 1:
      size_.bind(&out_->size);
      return &size_;
    default:
      return f.fail(fmt::format("invalid length, expected {}", expected())), nullptr;
  }
}

bool FileEntrySink::end_array(Failure& f) {
  // Catches arrays of 0 or 1 elements; a third element has already failed in element().
  if (count_ == 2) return true;
  return f.fail(fmt::format("invalid length {}, expected {}", count_, expected()));
}

Sink* FileMapSink::begin_object(Failure&) {
  return this;
}

Sink* FileMapSink::member(Failure&, const std::string& path) {
  // For a repeated path try_emplace returns the existing entry, whose hash and size the second
  // array then overwrites.
  entry_.bind(&out_->try_emplace(path).first->second);
  return &entry_;
}

FilesSink::FilesSink()
    : fields_{{"build", &build_, true}, {"files", &files_, true}}, record_("Files", fields_) {}

Sink* FilesSink::begin_object(Failure& f) {
  // The constructor cannot do this: the target is known only after bind().
  build_.bind(&out_->build);
  files_.bind(&out_->files);
  return record_.begin_object(f);
}

}  // namespace json

std::optional<Files> parse_files(std::string_view text, std::string* reason) {
  Files files;
  files.files.reserve(entry_count_hint(text));
  json::FilesSink sink;
  sink.bind(&files);
  if (!json::read(text, sink, reason)) return std::nullopt;
  return files;
}

bool append_file_map(std::string& out, const FileMap& files) {
  std::vector<const FileMap::value_type*> sorted;
  sorted.reserve(files.size());
  for (const auto& item : files) sorted.push_back(&item);
  // Sorts pointers into the map, so no path or entry is copied.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  out.push_back('{');
  bool first = true;
  for (const auto* item : sorted) {
    const auto& [path, entry] = *item;
    if (!first) out.push_back(',');
    first = false;
    // On failure `out` keeps what was already appended; the caller must drop it, as write_files
    // does.
    if (!json::append_string(out, path)) return false;
    out.append(":[");
    if (!json::append_string(out, entry.hash)) return false;
    out.push_back(',');
    json::append_unsigned(out, entry.size);
    out.push_back(']');
  }
  out.push_back('}');
  return true;
}

std::optional<std::string> write_files(const Files& files) {
  std::string out;
  out.reserve(32 + files.files.size() * 80);
  out.append("{\"build\":");
  if (!json::append_string(out, files.build)) return std::nullopt;
  out.append(",\"files\":");
  if (!append_file_map(out, files.files)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::string encode_path(std::string_view relative_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(relative_path.size());
  for (const char ch : relative_path) {
    // A plain char may be signed, and a negative value would index outside kHex. Byte 0xC3 gives
    // 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    // '%' is not kept, so an already encoded "%20" would become "%2520"; pass raw paths.
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string server_path(std::string_view relative_path) {
  return "/" + encode_path(relative_path);
}

}  // namespace tess
