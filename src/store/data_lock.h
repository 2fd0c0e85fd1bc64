// The data directory's lock: an exclusive lock (flock; LockFileEx) on the file "lock" in the
// data directory.
// The program holds it for its whole run; the cache commands of the command line take it for
// theirs. So a command never runs beside the program on the same data directory, and the program
// does not start while a command runs. The lock goes away with the process, however it ends.
//
// Not thread-safe by itself: one owner. The file descriptor is closed on exec, so a restarted
// program takes the lock anew.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/platform.h"

namespace tess {

class DataLock {
 public:
  // Takes the lock without waiting; none when another process (or another DataLock of this
  // process) holds it, and then *busy is set to true, or when the lock file cannot be opened or
  // created (a read-only data directory), and then *busy is set to false.
  static std::optional<DataLock> acquire(const std::filesystem::path& data_dir,
                                         bool* busy = nullptr);

  DataLock(DataLock&& other) noexcept = default;
  DataLock& operator=(DataLock&& other) noexcept = default;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  explicit DataLock(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

}  // namespace tess
