#include "base/utf8.h"

#include <cstdint>

namespace tess::utf8 {
namespace {

// How one step of decoding went at some position: `length` bytes form either a well-formed
// sequence (`valid`) or the maximal subpart of an ill-formed one (at least one byte).
struct Step {
  std::size_t length;
  bool valid;
};

Step step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  // Bounds of the second byte; the later continuation bytes are always 0x80..0xBF. The narrowed
  // second-byte ranges are what exclude overlong forms, surrogates and code points past U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

std::size_t ascii_prefix(std::string_view s, std::size_t i) {
  while (i < s.size() && static_cast<std::uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t i = ascii_prefix(text, 0);
  while (i < text.size()) {
    const Step st = step(text, i);
    if (!st.valid) return false;
    i = ascii_prefix(text, i + st.length);
  }
  return true;
}

std::string repair(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const Step st = step(text, i);
    if (st.valid) {
      out.append(text.substr(i, st.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += st.length;
  }
  return out;
}

}  // namespace tess::utf8
