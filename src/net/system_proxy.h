// The proxy of the desktop's settings: which proxy, if any, a request to a URL goes through.
//
// Asks the user's settings through the platform layer (platform::proxy_for_url): on Linux GLib's
// default proxy resolver, which follows the desktop's own settings (GNOME's proxy settings through
// GSettings, KDE's and others through libproxy where that module is installed); on Windows the
// per-user Internet settings.
// A URL for which it names no proxy ("direct") is left to libcurl, which then still follows the
// proxy environment variables (http_proxy, https_proxy, no_proxy, ...), so those keep working
// wherever the desktop has no proxy of its own.
//
// Answers are kept per scheme, host and port for a few seconds: a proxy auto-configuration script
// or an ignore list may give each host its own answer, and a change of the settings is seen soon
// after it is made. Thread-safe. A lookup may block (a proxy auto-configuration script runs out of
// process); asynchronous callers look in the cache first and do a missing lookup on a thread that
// may block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tess::system_proxy {

// The proxy for `url` as libcurl takes it ("http://host:port", "socks5h://host:port", ...), or ""
// when the desktop names none. Blocking on a cache miss.
std::string for_url(std::string_view url);

// The cached answer of for_url() for `url`, if one is fresh; never blocks.
std::optional<std::string> cached_for_url(std::string_view url);

}  // namespace tess::system_proxy
