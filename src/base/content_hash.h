// Content hashes: the names under which the game's files are kept and asked for.
// Plain functions, and a hasher object that one thread uses at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace tess {

// The content hash of `bytes`: the first 16 bytes of their SHA-256 digest as 32 lower-case
// hexadecimal digits. content_hash("") == "e3b0c44298fc1c149afbf4c8996fb924".
std::string content_hash(std::string_view bytes);

// content_hash() of bytes that come in pieces: update() with each piece in order, then finish().
// Not thread-safe; move-only.
class ContentHasher {
 public:
  ContentHasher() = default;
  ContentHasher(ContentHasher&& other) noexcept = default;
  ContentHasher& operator=(ContentHasher&&) = delete;
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(std::string_view bytes);
  // The content hash of every piece given so far.
  // REQUIRES: called once, and update() not after it.
  std::string finish();

 private:
  platform::Sha256 sha256_;
};

// True exactly when `text` is 32 characters, each one of 0-9 or a-f. Upper-case digits,
// surrounding spaces and the 64-digit form are not valid hashes.
bool is_valid_hash(std::string_view text);

}  // namespace tess
