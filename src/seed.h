// The seed: the game content shipped next to the executable, described by seed/seed.json.
//
// A `Seed` names the asset stamp and the client build the program was packaged with, the shipped
// assets by path, and the assets to prefetch after startup. Plain values; safe to copy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"

namespace tess {

struct Seed {
  // The stamp of the shipped assets; not validated when read.
  std::optional<std::string> stamp;
  // The client build that ships with the program.
  std::optional<Files> client;
  // Asset path -> content hash of the shipped assets.
  std::map<std::string, std::string> files;
  // Asset paths to download in the background, in this order.
  std::vector<std::string> prefetch;

  friend bool operator==(const Seed&, const Seed&) = default;
};

// Reads seed.json: an object whose keys are all optional: "stamp" (a string or null), "client" (a
// Files object or null), "files" (an object of strings; a path given twice keeps the later value)
// and "prefetch" (an array of strings); an absent key leaves its member empty. Strict rules of
// json.h: a key given twice makes the document invalid ("duplicate field `stamp`"). None for an
// invalid document, with the reason in *reason when given.
std::optional<Seed> parse_seed(std::string_view text, std::string* reason = nullptr);

// The compact JSON form of `seed`, with all four keys (null for an absent stamp or client). None
// when a text is not well-formed UTF-8.
std::optional<std::string> write_seed(const Seed& seed);

}  // namespace tess
