#include "intake_window.h"

#include <algorithm>
#include <vector>

namespace tess::shell {

IntakeWindow::IntakeWindow(Probe probe) : probe_(std::move(probe)) {}

IntakeWindow::~IntakeWindow() {
  // Waiters hold their streams, which hold the window: none is left by now.
  if (stuck_timer_) {
    g_source_destroy(stuck_timer_);
    g_source_unref(stuck_timer_);
  }
  if (context_) g_main_context_unref(context_);
}

void IntakeWindow::handed(std::size_t bytes) {
  if (bytes == 0) return;
  handed_ += bytes;
  if (untaken() >= kWindow) shut_ = true;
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
  if (untaken() <= kWindow / 2) shut_ = false;
  while (!probes_.empty() && probes_.front().mark <= taken_) probes_.pop_front();
  // What was handed over after the last probe needs one of its own.
  if (probes_.empty() && handed_ > taken_) send_probe();
  wake();
  watch_stuck();
}

void IntakeWindow::wake() {
  // A waiter's piece may bring an answer at once (the view is gone), and so come back here.
  if (waking_) return;
  waking_ = true;
  while (!waiting_.empty() && open()) {
    Waiter waiter = std::move(waiting_.front());
    waiting_.pop_front();
    release(waiter);
    waiter.go();
  }
  waking_ = false;
  if (waiting_.empty() && stuck_timer_) {
    g_source_destroy(stuck_timer_);
    g_source_unref(stuck_timer_);
    stuck_timer_ = nullptr;
  }
}

void IntakeWindow::watch_stuck() {
  if (stuck_timer_ || waiting_.empty() || probes_.empty()) return;
  const auto due = probes_.front().at + kStuck - Clock::now();
  const auto ms =
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(due).count());
  stuck_timer_ = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(stuck_timer_, on_stuck, this, nullptr);
  g_source_attach(stuck_timer_, context_);
}

gboolean IntakeWindow::on_stuck(gpointer data) {
  auto* self = static_cast<IntakeWindow*>(data);
  g_source_unref(self->stuck_timer_);
  self->stuck_timer_ = nullptr;
  if (!self->waiting_.empty() && !self->probes_.empty() &&
      Clock::now() - self->probes_.front().at >= kStuck) {
    // Counted as answered: the waiters go on without waiting for this web process any longer.
    self->answered(self->probes_.back().mark);
  } else {
    self->watch_stuck();
  }
  return G_SOURCE_REMOVE;
}

void IntakeWindow::when_open(std::function<void()> go, GCancellable* cancellable,
                             std::function<void()> cancelled) {
  if (open() && waiting_.empty()) {
    go();
    return;
  }
  if (cancellable && g_cancellable_is_cancelled(cancellable)) {
    cancelled();
    return;
  }
  if (!context_) context_ = g_main_context_ref_thread_default();
  Waiter waiter{std::move(go), std::move(cancelled), nullptr, 0};
  if (cancellable) {
    waiter.cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    waiter.handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), this, nullptr);
  }
  waiting_.push_back(std::move(waiter));
  watch_stuck();
  // Room may have come while nobody waited behind an earlier waiter that has gone since.
  if (open()) wake();
}

void IntakeWindow::release(Waiter& waiter) {
  if (!waiter.cancellable) return;
  g_cancellable_disconnect(waiter.cancellable, waiter.handler);
  g_object_unref(waiter.cancellable);
  waiter.cancellable = nullptr;
}

// Runs on the thread that cancels, inside g_cancellable_cancel(), where the handler may not be
// disconnected: the waiters leave later, on their own main context.
void IntakeWindow::on_cancelled(GCancellable*, gpointer data) {
  auto* self = static_cast<IntakeWindow*>(data);
  auto* weak = new std::weak_ptr<IntakeWindow>(self->weak_from_this());
  // Always through a source of its own: the cancelling thread may be the one of the context.
  GSource* later = g_idle_source_new();
  g_source_set_priority(later, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      later,
      [](gpointer p) -> gboolean {
        if (auto window = static_cast<std::weak_ptr<IntakeWindow>*>(p)->lock()) {
          window->drop_cancelled();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer p) { delete static_cast<std::weak_ptr<IntakeWindow>*>(p); });
  g_source_attach(later, self->context_);
  g_source_unref(later);
}

void IntakeWindow::drop_cancelled() {
  std::vector<std::function<void()>> cancelled;
  std::erase_if(waiting_, [&](Waiter& waiter) {
    if (!waiter.cancellable || !g_cancellable_is_cancelled(waiter.cancellable)) return false;
    release(waiter);
    cancelled.push_back(std::move(waiter.cancelled));
    return true;
  });
  // The window may be released by the last of these.
  auto keep = shared_from_this();
  for (auto& done : cancelled) done();
  wake();
}

}  // namespace tess::shell
