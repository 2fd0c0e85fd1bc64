/*
 * Checks two pure decisions of the window: where a navigation may go, judged from its URL alone,
 * and what guard script a page gets for a given debug flag.
 */
#include "app/window.h"

#include <gtest/gtest.h>

namespace tess::window {
namespace {

TEST(NavigationPolicy, KeepsThePrivateOriginAndSendsOtherWebAddressesToTheBrowser) {
  struct Case {
    const char* url;
    Navigation expected;
  };
  // Schemes and hosts match in any letter case, and the host must match whole: a longer host, a
  // query or the user part before "@" that contains tess.localhost does not count. Of the outside
  // addresses, only http and https ones reach the browser.
  const Case cases[] = {
      {"tess://localhost/", Navigation::kAllow},
      {"tess://localhost/lobby?x=1", Navigation::kAllow},
      {"TESS://localhost/", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"data:text/html,hi", Navigation::kAllow},
      {"blob:tess://localhost/1234", Navigation::kAllow},
      {"https://tess.localhost/", Navigation::kAllow},
      {"http://tess.localhost/any/path", Navigation::kAllow},
      {"http://tess.localhost:8080/x", Navigation::kAllow},  // the port is not looked at
      {"https://TESS.localhost/", Navigation::kAllow},
      {"https://tess.localhost.example.org/", Navigation::kOpenExternal},
      {"https://evil.example/?tess.localhost", Navigation::kOpenExternal},
      {"https://tess.localhost@evil.example/", Navigation::kOpenExternal},
      {"https://example.org/", Navigation::kOpenExternal},
      {"http://example.org/", Navigation::kOpenExternal},
      {"mailto:someone@example.org", Navigation::kDeny},
      {"file:///etc/passwd", Navigation::kDeny},
      {"javascript:alert(1)", Navigation::kDeny},
      {"not a url", Navigation::kDeny},
      {"", Navigation::kDeny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_policy(c.url), c.expected) << c.url;
  }
}

TEST(PageGuard, ReplacesTheDebugTokenAndKeepsTheScriptOtherwiseAsStored) {
  const std::string shipped = page_guard(false);
  EXPECT_EQ(shipped.find("__TESS_DEBUG__"), std::string::npos);
  EXPECT_NE(shipped.find("if (!false) document.addEventListener('contextmenu'"), std::string::npos);
  EXPECT_EQ(shipped.front(), '\n');
  EXPECT_EQ(shipped.back(), '\n');
  // The 14-character token becomes the 5 characters of "false", so the script must be exactly 9
  // shorter than the template. A second token in the template would make it 18 and fail here.
  EXPECT_EQ(shipped.size(), kPageGuardTemplate.size() - std::string_view("__TESS_DEBUG__").size() +
                                std::string_view("false").size());
  EXPECT_NE(page_guard(true).find("if (!true)"), std::string::npos);
}

}  // namespace
}  // namespace tess::window
