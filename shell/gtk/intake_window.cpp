#include "intake_window.h"

#include <algorithm>

namespace tess::shell {

// The child source a stream's reader waits on.
struct IntakeWindow::Ready {
  GSource source;
  std::shared_ptr<IntakeWindow>* window;  // null when the stream is not held back
  bool waiting;                           // in window->waiting_
  bool woken;                             // given room by wake() and not dispatched yet
};

namespace {

// Calls the closure set on the source as its callback, as GLib's own sources do. The pollable
// source that wraps this one sets a dummy closure on it; without this, GLib refuses that closure
// with a critical warning and leaks it, once per wait.
gboolean ready_closure_callback(gpointer data) {
  GValue result = G_VALUE_INIT;
  g_value_init(&result, G_TYPE_BOOLEAN);
  g_closure_invoke(static_cast<GClosure*>(data), &result, 0, nullptr, nullptr);
  const gboolean keep = g_value_get_boolean(&result);
  g_value_unset(&result);
  return keep;
}

}  // namespace

IntakeWindow::IntakeWindow(Probe probe) : probe_(std::move(probe)) {}

IntakeWindow::~IntakeWindow() {
  // Every waiting source owns the window, so none waits any more.
  if (stuck_timer_) {
    g_source_destroy(stuck_timer_);
    g_source_unref(stuck_timer_);
  }
}

void IntakeWindow::handed(std::size_t bytes) {
  if (bytes == 0) return;
  handed_ += bytes;
  if (probes_.empty() || handed_ - probed_ >= kProbeEvery) send_probe();
}

void IntakeWindow::send_probe() {
  probed_ = handed_;
  probes_.push_back(Sent{handed_, Clock::now()});
  watch_stuck();
  std::weak_ptr<IntakeWindow> weak = weak_from_this();
  const std::uint64_t mark = handed_;
  // The answer may come at once, inside this call: answered() copes with that.
  probe_([weak, mark] {
    if (auto self = weak.lock()) self->answered(mark);
  });
}

void IntakeWindow::answered(std::uint64_t mark) {
  if (mark <= taken_) return;  // counted as answered already
  taken_ = mark;
  while (!probes_.empty() && probes_.front().mark <= taken_) probes_.pop_front();
  // What was handed over after the last probe needs one of its own.
  if (probes_.empty() && handed_ > taken_) send_probe();
  wake();
  watch_stuck();
}

void IntakeWindow::wake() {
  while (!waiting_.empty() && untaken() + promised_ < kWindow) {
    Ready* ready = waiting_.front();
    waiting_.pop_front();
    ready->waiting = false;
    // A source whose read was cancelled reads nothing: it is finalised soon without room.
    if (g_source_is_destroyed(&ready->source)) continue;
    ready->woken = true;
    promised_ += kPiece;
    g_source_set_ready_time(&ready->source, 0);
  }
}

void IntakeWindow::watch_stuck() {
  if (stuck_timer_ || waiting_.empty() || probes_.empty()) return;
  const auto due = probes_.front().at + kStuck - Clock::now();
  const auto ms =
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(due).count());
  stuck_timer_ = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(stuck_timer_, on_stuck, this, nullptr);
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(stuck_timer_, context);
  g_main_context_unref(context);
}

gboolean IntakeWindow::on_stuck(gpointer data) {
  auto* self = static_cast<IntakeWindow*>(data);
  g_source_unref(self->stuck_timer_);
  self->stuck_timer_ = nullptr;
  if (!self->waiting_.empty() && !self->probes_.empty() &&
      Clock::now() - self->probes_.front().at >= kStuck) {
    // Counted as answered: the streams go on without waiting for this web process any longer.
    self->answered(self->probes_.back().mark);
    return G_SOURCE_REMOVE;
  }
  self->watch_stuck();
  return G_SOURCE_REMOVE;
}

void IntakeWindow::wait(Ready* ready) {
  ready->waiting = true;
  waiting_.push_back(ready);
  watch_stuck();
}

void IntakeWindow::dispatched(Ready* ready) {
  ready->woken = false;
  promised_ -= std::min(promised_, kPiece);
}

void IntakeWindow::finalized(Ready* ready) {
  if (ready->waiting) std::erase(waiting_, ready);
  if (ready->woken) {
    // Woken but never dispatched: its room goes to the next one.
    dispatched(ready);
    wake();
  }
}

GSource* IntakeWindow::ready_source(const std::shared_ptr<IntakeWindow>& window) {
  static GSourceFuncs funcs = {
      nullptr, nullptr, on_ready_dispatch, on_ready_finalize, ready_closure_callback, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(Ready));
  auto* ready = reinterpret_cast<Ready*>(source);
  ready->window = window ? new std::shared_ptr<IntakeWindow>(window) : nullptr;
  ready->waiting = false;
  ready->woken = false;
  if (!window || window->open()) {
    g_source_set_ready_time(source, 0);
  } else {
    window->wait(ready);
  }
  return source;
}

gboolean IntakeWindow::on_ready_dispatch(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  auto* ready = reinterpret_cast<Ready*>(source);
  if (ready->woken) (*ready->window)->dispatched(ready);
  return callback ? callback(data) : G_SOURCE_REMOVE;
}

void IntakeWindow::on_ready_finalize(GSource* source) {
  auto* ready = reinterpret_cast<Ready*>(source);
  if (!ready->window) return;
  (*ready->window)->finalized(ready);
  delete ready->window;  // may end the window
  ready->window = nullptr;
}

}  // namespace tess::shell
