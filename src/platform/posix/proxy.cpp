// The user's proxy on Linux: the desktop's settings, read through GIO's proxy resolver.
#include "platform/platform.h"

#include <gio/gio.h>

namespace tess::platform {

namespace {

// The first of the resolver's answers that libcurl can use; "" for a direct connection.
std::string usable_proxy(gchar** proxies) {
  for (gchar** p = proxies; p && *p; ++p) {
    std::string_view proxy = *p;
    if (proxy.starts_with("direct://")) return "";
    const auto scheme_end = proxy.find("://");
    if (scheme_end == std::string_view::npos) continue;
    const auto scheme = proxy.substr(0, scheme_end);
    const auto rest = proxy.substr(scheme_end + 3);
    // GLib's socks5 leaves the host name to the proxy, which libcurl calls socks5h.
    if (scheme == "socks5") return "socks5h://" + std::string(rest);
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") {
      return std::string(proxy);
    }
  }
  return "";
}

}  // namespace

std::string proxy_for_url(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  gchar** proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), text.c_str(), nullptr, &error);
  // A resolver that cannot tell leaves the choice to libcurl.
  std::string proxy = usable_proxy(proxies);
  g_strfreev(proxies);
  if (error) g_error_free(error);
  return proxy;
}

}  // namespace tess::platform
