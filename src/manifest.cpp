/*
 * Turns manifest records into JSON and back, and computes the bucket of a path. Each parser binds
 * sinks to the fields of a local record, lets json::read fill them, and returns the record just
 * when the read succeeds. The writers append to one string in a fixed key order and return nothing
 * if an append fails.
 */
#include "manifest.h"

namespace tess {

std::optional<Index> parse_index(std::string_view text, std::string* reason) {
  Index index;
  json::UnsignedSink<std::uint32_t> format;
  json::StringSink stamp;
  json::StringListSink shards;
  format.bind(&index.format);
  stamp.bind(&index.stamp);
  shards.bind(&index.shards);
  const json::ObjectSink::Field fields[] = {
      {"format", &format, true}, {"stamp", &stamp, true}, {"shards", &shards, true}};
  json::ObjectSink record("Index", fields);
  if (!json::read(text, record, reason)) return std::nullopt;
  return index;
}

std::optional<Shard> parse_shard(std::string_view text, std::string* reason) {
  Shard shard;
  shard.files.reserve(entry_count_hint(text));
  json::FileMapSink files;
  files.bind(&shard.files);
  const json::ObjectSink::Field fields[] = {{"files", &files, true}};
  json::ObjectSink record("Shard", fields);
  if (!json::read(text, record, reason)) return std::nullopt;
  return shard;
}

std::optional<std::string> write_index(const Index& index) {
  std::string out = "{\"format\":";
  json::append_unsigned(out, index.format);
  out.append(",\"stamp\":");
  if (!json::append_string(out, index.stamp)) return std::nullopt;
  out.append(",\"shards\":");
  if (!json::append_string_array(out, index.shards)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::optional<std::string> write_shard(const Shard& shard) {
  std::string out;
  out.reserve(16 + shard.files.size() * 80);
  out.append("{\"files\":");
  if (!append_file_map(out, shard.files)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::uint8_t bucket(std::string_view path) {
  std::uint32_t h = 0x811c9dc5u;
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    // Unsigned arithmetic wraps modulo 2^32, as the hash needs. For "a", the low byte goes 0xC5 ^
    // 0x61 = 0xA4, and 0xA4 * 0x93 ends in 0x2C, which is 44.
    h *= 0x01000193u;
  }
  return static_cast<std::uint8_t>(h & 0xFF);
}

bool is_valid_stamp(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text) {
    // Explicit ranges keep the test independent of the locale, and bytes above 0x7F fail it
    // whether char is signed or not.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace tess
