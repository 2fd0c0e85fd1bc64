/*
 * Converts a Seed to and from JSON. parse_seed binds one sink per key to a member and lets
 * json::read drive them, while write_seed appends the keys in a fixed order and gives up at the
 * first text that cannot be written.
 */
#include "seed.h"

namespace tess {

std::optional<Seed> parse_seed(std::string_view text, std::string* reason) {
  Seed seed;
  json::NullableSink<std::string, json::StringSink> stamp;
  json::NullableSink<Files, json::FilesSink> client;
  json::StringMapSink files;
  json::StringListSink prefetch;
  // The sinks fill the local seed directly, so a document that fails partway may leave it half
  // filled; it is then dropped, not returned.
  stamp.bind(&seed.stamp);
  client.bind(&seed.client);
  files.bind(&seed.files);
  prefetch.bind(&seed.prefetch);
  const json::ObjectSink::Field fields[] = {{"stamp", &stamp, false},
                                            {"client", &client, false},
                                            {"files", &files, false},
                                            {"prefetch", &prefetch, false}};
  json::ObjectSink record("Seed", fields);
  if (!json::read(text, record, reason)) return std::nullopt;
  return seed;
}

std::optional<std::string> write_seed(const Seed& seed) {
  std::string out = "{\"stamp\":";
  if (!seed.stamp) {
    out.append("null");
  } else if (!json::append_string(out, *seed.stamp)) {
    return std::nullopt;
  }
  out.append(",\"client\":");
  if (!seed.client) {
    out.append("null");
  } else {
    auto client = write_files(*seed.client);
    if (!client) return std::nullopt;
    out.append(*client);
  }
  out.append(",\"files\":{");
  bool first = true;
  // The map iterates in path order, so equal seeds give identical text.
  for (const auto& [path, hash] : seed.files) {
    if (!first) out.push_back(',');
    first = false;
    if (!json::append_string(out, path)) return std::nullopt;
    out.push_back(':');
    if (!json::append_string(out, hash)) return std::nullopt;
  }
  out.append("},\"prefetch\":");
  if (!json::append_string_array(out, seed.prefetch)) return std::nullopt;
  out.push_back('}');
  return out;
}

}  // namespace tess
