// The intake window (intake_window.h) of a web view: its probe is a round trip to the view's web
// process that its main thread answers after every message sent to it before.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "intake_window.h"

namespace tess::shell {

// The window of `view`, made at the first call and kept with the view (and by the streams that
// hold it, for as long as they live). None for no view.
std::shared_ptr<IntakeWindow> intake_window_of(WebKitWebView* view);

}  // namespace tess::shell
