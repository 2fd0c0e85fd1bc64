#include "base/logger.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"

namespace tess::logger {

namespace {

// The file logger: a lock around an optional open file.
struct FileLogger {
  std::mutex mu;
  platform::File file;  // not open when the file could not be opened
};

std::atomic<FileLogger*> g_logger{nullptr};

std::mutex g_capture_mu;
std::vector<Capture*> g_captures;
std::atomic<int> g_capture_count{0};  // g_captures.size(), readable without the lock

bool own_target(std::string_view target) {
  return target.starts_with("tess_desktop");
}


}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

bool install(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  auto logger = new FileLogger;
  if (auto file = platform::File::open(data_dir / "desktop.log", platform::OpenMode::kTruncateAppend)) {
    logger->file = std::move(*file);
  }
  FileLogger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger)) {
    delete logger;
    return false;
  }
  // Installed for the rest of the process; closed by the operating system at exit.
  return true;
}

void log(Level level, std::string_view target, std::string_view message) {
  vlog(level, target, "{}", fmt::make_format_args(message));
}

void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  if (level > Level::Info) return;
  FileLogger* logger = g_logger.load(std::memory_order_acquire);
  bool written = logger && own_target(target);
  if (!written && g_capture_count.load(std::memory_order_acquire) == 0) return;

  // The whole line in one buffer: level name, a space, the message and a line feed.
  auto name = level_name(level);
  fmt::memory_buffer line;
  line.append(name);
  line.push_back(' ');
  fmt::vformat_to(fmt::appender(line), format, args);
  line.push_back('\n');

  if (g_capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lk(g_capture_mu);
    std::string_view message(line.data() + name.size() + 1, line.size() - name.size() - 2);
    for (auto* c : g_captures) c->add({level, std::string(target), std::string(message)});
  }
  if (!written) return;

  std::string_view text(line.data(), line.size());
  platform::write_standard_error(text);
  std::lock_guard lk(logger->mu);
  if (logger->file.is_open()) {
    // Opened for writing at the end, which keeps concurrent writers of the file whole.
    (void)logger->file.write_all(text);
  }
}

Capture::Capture() {
  std::lock_guard lk(g_capture_mu);
  g_captures.push_back(this);
  g_capture_count.store(static_cast<int>(g_captures.size()), std::memory_order_release);
}

Capture::~Capture() {
  {
    std::lock_guard lk(g_capture_mu);
    std::erase(g_captures, this);
    g_capture_count.store(static_cast<int>(g_captures.size()), std::memory_order_release);
  }
}

void Capture::add(Record r) {
  std::lock_guard lk(mu_);
  records_.push_back(std::move(r));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::size_t Capture::count(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lk(mu_);
  return std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

std::vector<Record> Capture::starting_with(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (std::string_view(r.message).starts_with(prefix)) out.push_back(r);
  }
  return out;
}

}  // namespace tess::logger
