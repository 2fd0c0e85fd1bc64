/*
 * Keeps the state of the close in three flags, so that a page or storage event after the unload
 * has begun yields kNone.
 */
#include "app/close_stages.h"

namespace tess::window {

CloseStep CloseStages::close_requested(bool has_page) {
  // exchange sets the flag and returns its old value in one step, so just the first request sees
  // false.
  if (closing_.exchange(true)) return CloseStep::kLetClose;
  if (!has_page) return unload();
  waiting_ = true;
  return CloseStep::kAskPage;
}

CloseStep CloseStages::page_answered(bool helped) {
  if (!waiting_) return CloseStep::kNone;
  return helped ? CloseStep::kHide : unload();
}

CloseStep CloseStages::storage_settled() {
  return waiting_ ? unload() : CloseStep::kNone;
}

CloseStep CloseStages::storage_wait_over() {
  return waiting_ ? unload() : CloseStep::kNone;
}

CloseStep CloseStages::unload() {
  if (unloading_) return CloseStep::kNone;
  unloading_ = true;
  waiting_ = false;
  return CloseStep::kUnload;
}

}  // namespace tess::window
