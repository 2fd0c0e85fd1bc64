#include "platform/system_proxy.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace tess::system_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// How long an answer is used without asking the resolver again.
constexpr auto kFresh = std::chrono::seconds(10);

struct Answer {
  std::string proxy;
  Clock::time_point at;
};

std::mutex g_mu;
std::unordered_map<std::string, Answer> g_answers;  // guarded by g_mu; keyed by origin_of()

// "scheme://host:port" of a URL: what a proxy decision depends on here.
std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

// The first of the resolver's answers that libcurl can use; "" for a direct connection.
std::string usable(gchar** proxies) {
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

std::optional<std::string> cached_for_url(std::string_view url) {
  const std::string key(origin_of(url));
  std::lock_guard lk(g_mu);
  auto it = g_answers.find(key);
  if (it == g_answers.end() || Clock::now() - it->second.at > kFresh) return std::nullopt;
  return it->second.proxy;
}

std::string for_url(std::string_view url) {
  if (auto cached = cached_for_url(url)) return *cached;
  const std::string text(url);
  GError* error = nullptr;
  gchar** proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), text.c_str(), nullptr, &error);
  // A resolver that cannot tell leaves the choice to libcurl.
  std::string proxy = usable(proxies);
  g_strfreev(proxies);
  if (error) g_error_free(error);
  std::lock_guard lk(g_mu);
  g_answers.insert_or_assign(std::string(origin_of(url)), Answer{proxy, Clock::now()});
  return proxy;
}

}  // namespace tess::system_proxy
