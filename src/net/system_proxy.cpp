#include "net/system_proxy.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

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
  std::string proxy = platform::proxy_for_url(url);
  std::lock_guard lk(g_mu);
  g_answers.insert_or_assign(std::string(origin_of(url)), Answer{proxy, Clock::now()});
  return proxy;
}

}  // namespace tess::system_proxy
