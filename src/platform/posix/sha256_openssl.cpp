// SHA-256 on Linux: OpenSSL's libcrypto (EVP).
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace tess::platform {

namespace {

// Fetched once: naming the digest on every call would look it up again each time.
const EVP_MD* sha256() {
  // Set up on the first call, once even if threads race for it, and kept until the process ends,
  // so nobody frees it.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch fails, the built-in digest serves instead.
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* context(void* state) {
  return static_cast<EVP_MD_CTX*>(state);
}

}  // namespace

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {
  if (!state_ || EVP_DigestInit_ex(context(state_), sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
  // A moved-from object holds null here, which OpenSSL's free accepts.
  EVP_MD_CTX_free(context(state_));
}

Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context(state_), bytes.data(), bytes.size()) != 1) std::abort();
}

// Ends the calculation: the context is not started again, so no update or second finish may
// follow.
Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context(state_), digest.data(), &length) != 1 || length != digest.size()) {
    std::abort();
  }
  return digest;
}

Sha256::Digest Sha256::of(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  // Hashes in one call, without a Sha256 object; the length must fill the digest exactly.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace tess::platform
