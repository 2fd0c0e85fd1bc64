/*
 * Turns bytes, given whole or in pieces, into the text form of a shortened SHA-256 digest, and
 * checks whether a text has that form. Both ways of hashing share one formatter.
 */
#include "base/content_hash.h"

namespace tess {

namespace {

// The first 16 bytes of a digest as 32 lower-case hexadecimal digits.
std::string hex_of_digest(const unsigned char* digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (int i = 0; i < 16; ++i) {
    // The high half of the byte comes first: 0xe3 gives 'e', then '3'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string content_hash(std::string_view bytes) {
  return hex_of_digest(platform::Sha256::of(bytes).data());
}

void ContentHasher::update(std::string_view bytes) {
  sha256_.update(bytes);
}

std::string ContentHasher::finish() {
  return hex_of_digest(sha256_.finish().data());
}

bool is_valid_hash(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tess
