/*
 * Fills in the page guard script and decides what happens to a top-level navigation.
 * navigation_policy() judges a URL by its scheme first and looks at the host only for http and
 * https, so text without a well-formed scheme falls through to the denial. The functions share no
 * state and can be called in any order.
 */
#include "app/window.h"

#include <algorithm>
#include <cctype>

namespace tess::window {

namespace {

std::string lower(std::string_view s) {
  // Through unsigned char, because std::tolower is undefined for negative values other than EOF.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme of an absolute URL (RFC 3986: a letter, then letters, digits, '+', '-', '.'),
// lower-cased; empty if `url` has none.
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(url.substr(0, colon));
}

// The host of a hierarchical URL "scheme://[userinfo@]host[:port]/...", lower-cased.
std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  auto authority = url.substr(start + 3);
  // Cut before the searches below, so that an '@' or ':' in a path or query is not taken for part
  // of the authority.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    // A bracketed IPv6 host holds colons itself: "[::1]:80" gives "[::1]", where a cut at the
    // first colon would leave "[".
    auto close = authority.find(']');
    return lower(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

}  // namespace

std::string page_guard(bool debug) {
  std::string script(kPageGuardTemplate);
  constexpr std::string_view kToken = "__TESS_DEBUG__";
  const std::string_view value = debug ? "true" : "false";
  // The search resumes behind the inserted value, so replaced text is not scanned again.
  for (auto pos = script.find(kToken); pos != std::string::npos;
       pos = script.find(kToken, pos + value.size())) {
    script.replace(pos, kToken.size(), value);
  }
  return script;
}

Navigation navigation_policy(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "tess" || scheme == "about" || scheme == "data" || scheme == "blob") {
    return Navigation::kAllow;
  }
  if (scheme == "https" || scheme == "http") {
    return host_of(url) == "tess.localhost" ? Navigation::kAllow : Navigation::kOpenExternal;
  }
  return Navigation::kDeny;
}

}  // namespace tess::window
