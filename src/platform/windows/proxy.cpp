// The user's proxy on Win32: the per-user Internet settings, read through WinHTTP.
//
// Those settings hold up to three things, tried in this order, as browsers do: automatic
// detection (WPAD) and an automatic configuration script's address, both answered by
// WinHttpGetProxyForUrl, which runs the script; then a fixed proxy list with a list of hosts that
// bypass it. A script that cannot be found or run leaves the fixed list to decide.
#include "platform/platform.h"

// <windows.h> (through win32.h) before the headers that build on it.
#include "platform/windows/win32.h"

#include <winhttp.h>

#include <algorithm>
#include <cctype>

namespace tess::platform {

namespace {

using win32::narrow;
using win32::widen;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The words of a settings list, which separates them by semicolons or white space.
std::vector<std::string> words_of(std::string_view list) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < list.size()) {
    const auto end = list.find_first_of("; \t\r\n", start);
    const auto word = list.substr(start, end == std::string_view::npos ? end : end - start);
    if (!word.empty()) words.emplace_back(word);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return words;
}

// What a proxy decision depends on in a URL: its scheme, host and port, lower case.
struct Target {
  std::string scheme;
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // "" when the URL names none
};

std::optional<Target> target_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Target t;
  t.scheme = lower(url.substr(0, scheme_end));
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = lower(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) t.port = authority.substr(1);
  } else {
    const auto colon = authority.find(':');
    t.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  return t;
}

std::string default_port(std::string_view scheme) {
  return scheme == "https" ? "443" : "80";
}

// Whether `text` matches `pattern`, where "*" stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

// Whether the bypass list sends `t` past the proxy. Its entries are host patterns with "*", each
// optionally with a scheme before it ("https://") and a port after it (":8080"); "<local>" names
// every host without a dot. Loopback addresses always bypass unless the list says "<-loopback>".
bool bypasses(std::string_view list, const Target& t) {
  const auto entries = words_of(lower(list));
  const bool loopback = std::find(entries.begin(), entries.end(), "<-loopback>") == entries.end();
  if (loopback && is_loopback(t.host)) return true;
  const std::string port = t.port.empty() ? default_port(t.scheme) : t.port;
  for (std::string_view entry : entries) {
    if (entry == "<local>") {
      if (t.host.find_first_of(".:") == std::string::npos) return true;
      continue;
    }
    if (const auto scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
      if (entry.substr(0, scheme_end) != t.scheme) continue;
      entry.remove_prefix(scheme_end + 3);
    }
    std::string_view host = entry;
    std::string_view entry_port;
    if (entry.starts_with('[')) {
      const auto close = entry.find(']');
      host = entry.substr(1, close == std::string_view::npos ? close : close - 1);
      if (close != std::string_view::npos && entry.substr(close + 1).starts_with(':')) {
        entry_port = entry.substr(close + 2);
      }
    } else if (const auto colon = entry.rfind(':');
               colon != std::string_view::npos && entry.find(':') == colon) {
      host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (wildcard_match(host, t.host)) return true;
  }
  return false;
}

// One proxy of a settings list as libcurl names it. A proxy written without a scheme speaks
// HTTP, or SOCKS 4 for the "socks=" entry (the settings' SOCKS is version 4); one without a port
// listens on 80, the settings' default (libcurl's own would be 1080).
std::string proxy_url(std::string_view proxy, std::string_view scheme) {
  std::string out;
  if (const auto scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
    out = lower(proxy.substr(0, scheme_end)) + "://";
    proxy.remove_prefix(scheme_end + 3);
  } else {
    out = std::string(scheme) + "://";
  }
  while (proxy.ends_with('/')) proxy.remove_suffix(1);
  if (proxy.empty()) return "";
  out += proxy;
  const auto close = proxy.rfind(']');
  const auto colon = proxy.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (!has_port && scheme == "http") out += ":80";
  return out;
}

// The proxy a settings list names for `scheme`: "http=a:1;https=b:2;socks=c:3" gives each scheme
// its own, with "socks=" for the schemes not named; a bare "a:1" serves every scheme.
std::string proxy_for_scheme(std::string_view list, std::string_view scheme) {
  std::string every, socks;
  for (const std::string& word : words_of(list)) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) {
      if (every.empty()) every = word;
      continue;
    }
    const std::string key = lower(std::string_view(word).substr(0, equals));
    const std::string_view value = std::string_view(word).substr(equals + 1);
    if (value.empty()) continue;
    if (key == scheme) return proxy_url(value, "http");
    if (key == "socks" && socks.empty()) socks = value;
  }
  if (!every.empty()) return proxy_url(every, "http");
  if (!socks.empty()) return proxy_url(socks, "socks4");
  return "";
}

// Strings that WinHTTP allocates for its answers, freed with GlobalFree.
struct GlobalString {
  LPWSTR text = nullptr;
  ~GlobalString() {
    if (text) ::GlobalFree(text);
  }
  std::string utf8() const { return text ? narrow(text) : std::string(); }
};

// The answer of the automatic configuration for `url`: a proxy, "" for a direct connection, or
// none when no script could be found or run.
std::optional<std::string> automatic_proxy(const std::wstring& url, bool detect, LPWSTR script_url,
                                           std::string_view scheme) {
  HINTERNET session = ::WinHttpOpen(L"tess", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (script_url) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const bool found = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  ::WinHttpCloseHandle(session);
  if (!found) return std::nullopt;
  const GlobalString proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return "";
  return proxy_for_scheme(proxy.utf8(), scheme);
}

}  // namespace

std::string proxy_for_url(std::string_view url) {
  const auto target = target_of(url);
  if (!target) return "";
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return "";
  const GlobalString script{settings.lpszAutoConfigUrl}, list{settings.lpszProxy},
      bypass{settings.lpszProxyBypass};
  if (settings.fAutoDetect || script.text) {
    if (auto answer =
            automatic_proxy(widen(url), settings.fAutoDetect, script.text, target->scheme)) {
      return *answer;
    }
  }
  if (!list.text || bypasses(bypass.utf8(), *target)) return "";
  return proxy_for_scheme(list.utf8(), target->scheme);
}

}  // namespace tess::platform
