// UTF-8 well-formedness as Unicode defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF. Plain functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tess::utf8 {

// True when `text` is entirely well-formed UTF-8 (the empty text is).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal subpart
// (the longest prefix of a well-formed sequence found at that point, or else a single byte), the
// practice the Unicode standard recommends. Well-formed text comes back unchanged.
std::string repair(std::string_view text);

}  // namespace tess::utf8
