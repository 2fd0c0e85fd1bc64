// SHA-256 on Windows: the Cryptography API: Next Generation (BCrypt).
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <limits>
#include <utility>

namespace tess::platform {

namespace {

// The algorithm provider, opened once for the process and shared by every hash object (BCrypt
// allows that from any thread).
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      std::abort();
    }
    return opened;
  }();
  return handle;
}

BCRYPT_HASH_HANDLE hash_of(void* state) {
  return static_cast<BCRYPT_HASH_HANDLE>(state);
}

void feed(BCRYPT_HASH_HANDLE hash, std::string_view bytes) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  while (!bytes.empty()) {
    const auto piece = static_cast<ULONG>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, data, piece, 0))) std::abort();
    bytes.remove_prefix(piece);
  }
}

}  // namespace

Sha256::Sha256() : state_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The provider keeps the hash object's memory itself (no buffer of ours: Windows 7 and later).
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  state_ = hash;
}

Sha256::~Sha256() {
  if (state_) BCryptDestroyHash(hash_of(state_));
}

Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

void Sha256::update(std::string_view bytes) {
  feed(hash_of(state_), bytes);
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_of(state_), digest.data(),
                                       static_cast<ULONG>(digest.size()), 0))) {
    std::abort();
  }
  return digest;
}

Sha256::Digest Sha256::of(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace tess::platform
