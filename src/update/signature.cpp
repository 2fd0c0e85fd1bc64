/*
 * Parses minisign public keys and signature texts and checks a package held in memory against them
 * with libsodium. Both kinds of text go through one strict Base64 decoder, and their decoded bytes
 * are copied into fixed-size arrays only after an exact length check. Parsing a signature proves
 * nothing by itself: verify_package compares the key ids, checks the signature of the package,
 * then the second signature over the trusted comment, and only after that looks for the version
 * and platform in the comment. Nothing is kept between calls except the result of starting
 * libsodium.
 */
#include "update/signature.h"

#include <sodium.h>

#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "base/text.h"

namespace tess {

namespace {

// The header writes the key size as a plain number, without sodium.h. The copy in parse_update_key
// and both verify calls rely on the two sizes being equal.
static_assert(sizeof(UpdateKey::key) == crypto_sign_PUBLICKEYBYTES);

// libsodium needs one process-wide initialisation before first use.
bool init_sodium() {
  // A static local is initialised once even when threads arrive together, and a failure is
  // remembered as well. sodium_init() returns 1 when the library was already started, hence the
  // `>= 0`.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Strict standard Base64 with padding; none unless all of `text` is consumed.
std::optional<std::string> base64_decode(std::string_view text) {
  // Room for every full group of four characters plus one spare group: the 56 characters of a key
  // line get 45 bytes and fill 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and may still
  // report success, so the comparison with the end of `text` is what refuses trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

constexpr std::size_t kKeyIdBytes = 8;
using KeyId = std::array<unsigned char, kKeyIdBytes>;

std::string key_id_hex(const KeyId& id) {
  // minisign shows key ids as a little-endian 64-bit number.
  std::string out;
  // Goes from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

struct Signature {
  // Set for "ED": `signature` then covers the hash of the package instead of the package.
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The text of a minisign signature file: an untrusted comment line, the Base64 signature line
// (algorithm "Ed" or "ED", key id, signature), the trusted comment line and the Base64 global
// signature line.
Expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && trim_whitespace(lines.back()).empty()) lines.pop_back();
  constexpr std::string_view kUntrusted = "untrusted comment:";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return unexpected(std::string("malformed signature file"));
  }
  auto sig = base64_decode(trim_whitespace(lines[1]));
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74. The copies below have fixed
  // lengths and depend on this check.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    return unexpected(std::string("malformed signature line"));
  }
  Signature out;
  if (sig->compare(0, 2, "Ed") == 0) {
    out.prehashed = false;
  } else if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else {
    return unexpected(std::string("unsupported signature algorithm"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, kKeyIdBytes);
  std::memcpy(out.signature.data(), sig->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Not trimmed, unlike the Base64 lines: the global signature covers these exact bytes, so
  // dropping a space would make it fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim_whitespace(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return unexpected(std::string("malformed global signature line"));
  }
  std::memcpy(out.global_signature.data(), global->data(), crypto_sign_BYTES);
  return out;
}

// Whether the whitespace-separated words of `comment` include `word`.
bool has_word(std::string_view comment, std::string_view word) {
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    // Whole words are compared, so "version:1.2" is not found in "version:1.2.3". For the last
    // word `end` is npos and substr() takes the rest.
    if (comment.substr(0, end) == word) return true;
    if (end == std::string_view::npos) return false;
    comment.remove_prefix(end);
  }
  return false;
}

// The key line of a minisign public key file: Base64 of "Ed", the key id and the Ed25519 key.
std::optional<std::string> decode_key_line(std::string_view line) {
  auto raw = base64_decode(trim_whitespace(line));
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      raw->compare(0, 2, "Ed") != 0) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace

Expected<UpdateKey, std::string> parse_update_key(std::string_view pubkey_base64) {
  if (!init_sodium()) return unexpected(std::string("cannot initialise libsodium"));
  auto text = trim_whitespace(pubkey_base64);
  if (text.empty()) return unexpected(std::string("no updater public key"));
  // The text of a whole key file is also valid Base64 but does not decode to the 42 bytes of a key
  // line, so it fails here and is tried as a file next.
  auto raw = decode_key_line(text);
  if (!raw) {
    // The Base64 text of a whole public key file: a comment line, then the key line.
    auto file = base64_decode(text);
    if (file) {
      auto lines = split_lines(*file);
      if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) {
        raw = decode_key_line(lines[1]);
      }
    }
  }
  if (!raw) return unexpected(std::string("malformed updater public key"));
  UpdateKey key;
  std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return key;
}

Expected<void, std::string> check_signature_form(std::string_view signature) {
  // Looks at the form only, without a key: a text accepted here can still fail in verify_package.
  auto sig = parse_signature(signature);
  if (!sig) return unexpected("signature: " + sig.error());
  return {};
}

Expected<void, std::string> verify_package(const UpdateKey& key, std::string_view signature,
                                           std::string_view package, std::string_view version,
                                           std::string_view platform) {
  if (!init_sodium()) return unexpected(std::string("signature: cannot initialise libsodium"));
  auto sig = parse_signature(signature);
  if (!sig) return unexpected("signature: " + sig.error());
  // The id is just a label that allows a clearer error; the signature check below is what ties the
  // package to the key.
  if (sig->key_id != key.id) {
    return unexpected(fmt::format("signature: made with another key (key id {}, expected {})",
                                  key_id_hex(sig->key_id), key_id_hex(key.id)));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  const auto* message = reinterpret_cast<const unsigned char*>(package.data());
  std::size_t message_len = package.size();
  if (sig->prehashed) {
    // `message` points into `digest` afterwards, so `digest` has to be declared outside this
    // block.
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), message, message_len, key.key.data()) !=
      0) {
    return unexpected(std::string("signature: does not match the package"));
  }
  // The second signature covers the 64 signature bytes followed by the comment, which binds the
  // comment to this one package signature: it cannot be moved under another.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return unexpected(std::string("signature: trusted comment does not verify"));
  }
  // Read only now that the comment is verified. Both words must be present, in either order and
  // among any others.
  if (!has_word(sig->trusted_comment, fmt::format("version:{}", version)) ||
      !has_word(sig->trusted_comment, fmt::format("platform:{}", platform))) {
    return unexpected(
        fmt::format("signature: trusted comment \"{}\" does not name version {} for platform {}",
                    sig->trusted_comment, version, platform));
  }
  return {};
}

}  // namespace tess
