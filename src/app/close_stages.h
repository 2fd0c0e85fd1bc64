// The close of the main window, the same in every window shell: which step comes next, decided
// here; the window session (window_session.h) carries each step out through the shell's toolkit
// (timers, the page, the window).
//
// The first close request is cancelled: the page's close listeners run (window.__tessClose() of
// the close helper, kCloseCall in page_scripts.h) while a wait of at most kCloseStorageWaitMs
// starts; a page whose helper will post "settled" is hidden meanwhile (it sees itself hidden); on
// "settled", or when the wait is over, or at once for a page without the helper, the page is
// unloaded: the wait stops, the page is blanked ("about:blank") and the window destroyed
// kCloseDelayMs later. The unload happens once. Any close request after the first goes through
// at once.
//
// Used on the UI thread; only closing() may be asked from another thread.
#pragma once

#include <atomic>

namespace tess::window {

// What the shell does next.
enum class CloseStep {
  kNone,      // nothing
  kLetClose,  // let this close request through: the window goes now
  kAskPage,   // cancel this close request, evaluate kCloseCall, start the storage wait
  kHide,      // hide the window; the wait goes on
  kUnload,    // stop the storage wait, blank the page, destroy the window kCloseDelayMs later
};

class CloseStages {
 public:
  CloseStages() = default;
  CloseStages(const CloseStages&) = delete;
  CloseStages& operator=(const CloseStages&) = delete;

  // A close request of the main window. `has_page`: the window still shows its web view (without
  // it there is no page to ask). The first gives kAskPage (or kUnload without a page), every later
  // one kLetClose.
  CloseStep close_requested(bool has_page);
  // The page's answer to kCloseCall: `helped` when its close helper will post "settled". kHide,
  // or kUnload when there is nothing to wait for; kNone unless the storage wait runs.
  CloseStep page_answered(bool helped);
  // The helper's "settled" message: kUnload while the storage wait runs, else kNone.
  CloseStep storage_settled();
  // The storage wait's time is up: kUnload while the wait runs, else kNone.
  CloseStep storage_wait_over();

  // True from the first close request on.
  bool closing() const { return closing_; }

 private:
  CloseStep unload();

  std::atomic<bool> closing_{false};
  bool waiting_ = false;
  bool unloading_ = false;
};

}  // namespace tess::window
