/*
 * Compares the calling thread's id with the one mark_ui_thread stored; before that call the stored
 * id matches no thread, so every check reports.
 */
#include "ui_thread.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tess::shell {

namespace {
std::thread::id g_ui_thread;
}  // namespace

void mark_ui_thread() {
  g_ui_thread = std::this_thread::get_id();
}

void expect_ui_thread(const char* where) {
  if (std::this_thread::get_id() == g_ui_thread) return;
  std::fprintf(stderr, "GTK or WebKit called off the UI thread: %s\n", where);
  if (kStopOffUiThread) std::abort();
}

}  // namespace tess::shell
