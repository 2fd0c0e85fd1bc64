// What the main window shows and allows, independent of the window toolkit: its settings, the
// page guard script injected into the game page, and the navigation policy.
#pragma once

#include <string>
#include <string_view>

namespace tess::window {

inline constexpr std::string_view kLabel = "main";
// WebKitGTK reaches the private scheme as tess://localhost/; WebView2, which serves only http(s)
// URLs from the program, as https://tess.localhost/.
inline constexpr std::string_view kStartUrl = "tess://localhost/";
inline constexpr std::string_view kWebView2StartUrl = "https://tess.localhost/";
inline constexpr int kWidth = 1280, kHeight = 800;
inline constexpr int kMinWidth = 960, kMinHeight = 600;
// Between blanking the page and destroying the window at close.
inline constexpr int kCloseDelayMs = 400;

// Injected into the main frame before any page script runs: keeps window.open and outside links
// inside the navigation policy and suppresses the context menu.

// The script exactly as stored; it contains the token __TESS_DEBUG__ once.
inline constexpr std::string_view kPageGuardTemplate = R"JS(
(() => {
  const go = (href) => { try { location.href = new URL(href, location.href).href; } catch {} };
  window.open = (href) => { if (href) go(href); return null; };
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (a && (a.target === '_blank' || !/^(tess:|https:\/\/tess\.localhost)/.test(a.href))) { e.preventDefault(); go(a.href); }
  }, true);
  if (!__TESS_DEBUG__) document.addEventListener('contextmenu', (e) => e.preventDefault(), true);
})();
)JS";

// The script as injected: every __TESS_DEBUG__ replaced by "true" or "false". The shipped
// program always passes false.
std::string page_guard(bool debug);

enum class Navigation {
  kAllow,         // stays in the window
  kOpenExternal,  // denied; handed to the desktop's default browser
  kDeny,          // denied; nothing else happens
};

// The policy for a top-level navigation (or new-window request) to `url`: tess:, about:, data:
// and blob: URLs and http(s) URLs whose host is exactly tess.localhost stay in the window (the
// port is not looked at); other http(s) URLs open in the browser; everything else is denied.
// A URL that does not parse is denied.
Navigation navigation_policy(std::string_view url);

}  // namespace tess::window
