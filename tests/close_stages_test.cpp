// The main window's close steps (app/close_stages.h), as both window shells take them: every
// order in which the page's answer, its "settled" message, the end of the wait and further close
// requests can come.
#include "app/close_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tess::window {
namespace {

// One event of a close: "close" (with a page), "close-no-page", "helped", "no-helper",
// "settled", "wait-over".
CloseStep apply(CloseStages& stages, const std::string& event) {
  if (event == "close") return stages.close_requested(true);
  if (event == "close-no-page") return stages.close_requested(false);
  if (event == "helped") return stages.page_answered(true);
  if (event == "no-helper") return stages.page_answered(false);
  if (event == "settled") return stages.storage_settled();
  if (event == "wait-over") return stages.storage_wait_over();
  ADD_FAILURE() << "unknown event " << event;
  return CloseStep::kNone;
}

TEST(CloseStages, EachOrderOfEventsUnloadsOnceAndLetsLaterClosesThrough) {
  using S = CloseStep;
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<CloseStep> steps;
  };
  const std::vector<Case> cases = {
      {"a page that saves, then settles",
       {"close", "helped", "settled", "wait-over", "close"},
       {S::kAskPage, S::kHide, S::kUnload, S::kNone, S::kLetClose}},
      {"a page without the helper",
       {"close", "no-helper", "settled", "wait-over"},
       {S::kAskPage, S::kUnload, S::kNone, S::kNone}},
      {"storage that never settles",
       {"close", "helped", "wait-over", "settled"},
       {S::kAskPage, S::kHide, S::kUnload, S::kNone}},
      {"settled before the page's answer",
       {"close", "settled", "helped"},
       {S::kAskPage, S::kUnload, S::kNone}},
      {"no page in the window", {"close-no-page", "close"}, {S::kUnload, S::kLetClose}},
      {"closed again while waiting",
       {"close", "close", "helped", "settled"},
       {S::kAskPage, S::kLetClose, S::kHide, S::kUnload}},
      {"messages while playing, before any close",
       {"settled", "helped", "wait-over", "close"},
       {S::kNone, S::kNone, S::kNone, S::kAskPage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseStages stages;
    EXPECT_FALSE(stages.closing());
    std::vector<CloseStep> steps;
    for (const auto& event : c.events) steps.push_back(apply(stages, event));
    EXPECT_EQ(steps, c.steps);
    const bool asked = std::any_of(c.events.begin(), c.events.end(),
                                   [](const std::string& e) { return e.starts_with("close"); });
    EXPECT_EQ(stages.closing(), asked);
  }
}

}  // namespace
}  // namespace tess::window
