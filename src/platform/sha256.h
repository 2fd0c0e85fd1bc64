// SHA-256 as the platform's own cryptography provides it: OpenSSL's libcrypto on Linux (which
// uses the processor's SHA instructions where there are any), the Cryptography API: Next
// Generation (BCrypt) on Windows (which does the same). Part of the platform layer (platform.h).
//
// One Sha256 object hashes one message, fed in pieces; objects are independent, so any number
// may be used at once from different threads. A failure of the provider (which only a broken
// system can produce) aborts: no hash could name the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tess::platform {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of every piece given so far. REQUIRES: called once, and update() not after it.
  Digest finish();

  // The digest of `bytes` in one call.
  static Digest of(std::string_view bytes);

 private:
  void* state_;  // the provider's own hash object
};

}  // namespace tess::platform
