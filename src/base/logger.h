// The process-wide logging facade and the file logger behind it.
//
// Every record has a level, a target naming the module that produced it, and a message. The
// installed file logger writes the program's own records (targets beginning with "tess_desktop")
// of level Info or more severe to desktop.log in the data directory, one line each, as the level
// name, a space and the message, and copies each line to standard error. Debug and Trace records
// are never produced. Thread-safe: any thread may log at any time; lines never interleave.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tess::logger {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The program's own targets.
inline constexpr std::string_view kLib = "tess_desktop_lib";
inline constexpr std::string_view kStore = "tess_desktop_lib::store";
inline constexpr std::string_view kClient = "tess_desktop_lib::client";
inline constexpr std::string_view kManifest = "tess_desktop_lib::manifest";
inline constexpr std::string_view kAssets = "tess_desktop_lib::assets";
inline constexpr std::string_view kSeed = "tess_desktop_lib::seed";

// Creates `data_dir` (errors ignored), creates or truncates data_dir/desktop.log and installs the
// file logger as the process-wide logger. If the file cannot be opened the logger runs without
// it. Returns false, and changes nothing, if a logger is already installed.
bool install(const std::filesystem::path& data_dir);

// Hands one record to the facade. Records below Info are dropped; so is everything before a
// logger is installed (except for active Capture objects, which see every Info+ record).
void log(Level level, std::string_view target, std::string_view message);

// As log(), with the message formatted from `format` and `args`. The message is formatted only
// if the record is kept, straight into the line that is written.
void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  vlog(Level::Info, target, format, fmt::make_format_args(args...));
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  vlog(Level::Warn, target, format, fmt::make_format_args(args...));
}

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Records every Info+ record logged by any thread while it exists, whether or not a logger is
// installed. For tests and diagnostics; it does not change what the file logger writes.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Number of records with exactly this level, target and message.
  std::size_t count(Level level, std::string_view target, std::string_view message) const;
  // Records whose message begins with `prefix`.
  std::vector<Record> starting_with(std::string_view prefix) const;

 private:
  friend void vlog(Level, std::string_view, fmt::string_view, fmt::format_args);
  void add(Record r);
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace tess::logger
