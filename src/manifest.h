// The asset manifest: the records that map, for one stamp (one version of the asset set), each
// asset path to its content hash, and the rules that locate a path in them.
//
// A manifest is an `Index` ("/assets/v1/s.{stamp}/manifest/index.json") naming up to 256 shards by
// their content hash, and the `Shard` documents themselves; shard i lists the paths whose bucket is
// i. Records are plain values; once cached they are shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"

namespace tess {

struct Index {
  // Layout version; only 1 is usable.
  std::uint32_t format = 0;
  // The stamp this manifest is for.
  std::string stamp;
  // Entry i names the shard of bucket i, or is empty when no path falls into bucket i. Exactly
  // 256 entries when usable.
  std::vector<std::string> shards;

  friend bool operator==(const Index&, const Index&) = default;
};

struct Shard {
  // Asset path -> content hash and size.
  FileMap files;

  friend bool operator==(const Shard&, const Shard&) = default;
};

// Reads an index document: "format" (an integer from 0 to 2^32-1), "stamp" (a string) and
// "shards" (an array of strings), all required, under the strict rules of json.h. The index is not
// checked for usability here. None for an invalid document, with the reason in *reason when given.
std::optional<Index> parse_index(std::string_view text, std::string* reason = nullptr);

// Reads a shard document: "files", required, an object of path -> [hash, size] as in Files; a path
// given twice keeps the later entry. None for an invalid document.
std::optional<Shard> parse_shard(std::string_view text, std::string* reason = nullptr);

// Compact JSON forms ("format", "stamp", "shards"; "files", its entries in byte order of their
// paths, so that a shard's name depends only on its content). None when a text is not well-formed
// UTF-8.
std::optional<std::string> write_index(const Index& index);
std::optional<std::string> write_shard(const Shard& shard);

// The bucket (0-255) of an asset path: the low 8 bits of the 32-bit FNV-1a hash of its bytes,
// exactly as given. "a" gives 44, "" gives 197.
std::uint8_t bucket(std::string_view path);

// True for a stamp: 1 to 16 characters, each a digit 0-9 or a lower-case letter a-z.
bool is_valid_stamp(std::string_view text);

}  // namespace tess
