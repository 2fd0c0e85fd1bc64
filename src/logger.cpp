/*
 * Sends each message that passes the level cut to every live Capture and, for own targets once
 * install() has succeeded, to stderr and a log file. install() publishes one FileLogger through an
 * atomic pointer, so log() finds it without a lock and takes its mutex just for the file write.
 * Captures register on construction and unregister on destruction, under the global mutex that
 * log() holds while handing out records.
 */
#include "logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace tess::logger {

namespace {

// The file logger: a lock around an optional open file.
struct FileLogger {
  std::mutex mu;
  int fd = -1;  // -1 when the file could not be opened
};

std::atomic<FileLogger*> g_logger{nullptr};

std::mutex g_capture_mu;
std::vector<Capture*> g_captures;

bool own_target(std::string_view target) {
  return target.starts_with("tess_desktop");
}

// One write may take just part of the text, so the loop drops what was taken and goes on. An
// interrupted write is retried; any other error abandons the rest.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
  logger->fd = ::open((data_dir / "desktop.log").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
  FileLogger* expected = nullptr;
  // The first caller swaps its logger in for null; a later one closes its own descriptor and
  // returns false. A failed open still installs, with fd -1, so lines then reach stderr alone.
  if (!g_logger.compare_exchange_strong(expected, logger)) {
    if (logger->fd >= 0) ::close(logger->fd);
    delete logger;
    return false;
  }
  // Installed for the rest of the process; closed by the operating system at exit.
  return true;
}

void log(Level level, std::string_view target, std::string_view message) {
  if (level > Level::Info) return;
  {
    std::lock_guard lk(g_capture_mu);
    // Lock order is g_capture_mu, then the capture's mu_ inside add(); code holding mu_ must not
    // log, or it could deadlock.
    for (auto* c : g_captures) c->add({level, std::string(target), std::string(message)});
  }
  FileLogger* logger = g_logger.load(std::memory_order_acquire);
  if (!logger || !own_target(target)) return;

  std::string line;
  auto name = level_name(level);
  line.reserve(name.size() + message.size() + 2);
  line.append(name).append(" ").append(message).append("\n");

  write_all(STDERR_FILENO, line);
  std::lock_guard lk(logger->mu);
  if (logger->fd >= 0) {
    // One write call per line; O_APPEND keeps concurrent writers of the file whole.
    (void)!::write(logger->fd, line.data(), line.size());
  }
}

Capture::Capture() {
  std::lock_guard lk(g_capture_mu);
  g_captures.push_back(this);
}

Capture::~Capture() {
  {
    // Waits out a log() that is handing out records, so none reaches this capture after it leaves
    // the list.
    std::lock_guard lk(g_capture_mu);
    std::erase(g_captures, this);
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
