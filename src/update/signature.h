// Signatures of update packages, in minisign's format: Ed25519 over the package (pure) or over
// its BLAKE2b-512 hash (prehashed), with a trusted comment that a second signature covers. The
// trusted comment must name the release the package belongs to, as the whitespace-separated
// words "version:<version>" and "platform:<platform>", so that a signed package of an old
// release, or of another platform, cannot be served again under a newer version number.
// Plain functions of their arguments; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tess {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct UpdateKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// Reads a public key given either as its Base64 key line ("RW…", 56 characters) or as the Base64
// text of the whole public key file (152 characters). An error text when it is empty, malformed
// or libsodium cannot start.
Expected<UpdateKey, std::string> parse_update_key(std::string_view pubkey_base64);

// Whether `signature` is the text of a minisign signature file at all (an error text if not):
// what can be refused before anything is downloaded.
Expected<void, std::string> check_signature_form(std::string_view signature);

// Verifies `package` against the minisign signature file text `signature`: made with `key`,
// matching the package, its trusted comment verified and naming `version` and `platform`.
// An error text, beginning "signature: ", saying which of these fails.
Expected<void, std::string> verify_package(const UpdateKey& key, std::string_view signature,
                                           std::string_view package, std::string_view version,
                                           std::string_view platform);

}  // namespace tess
