#include "store/data_lock.h"

#include <utility>

namespace tess {

std::optional<DataLock> DataLock::acquire(const std::filesystem::path& data_dir, bool* busy) {
  if (busy) *busy = false;
  const auto path = data_dir / "lock";
  auto file = platform::File::open(path, platform::OpenMode::kReadWriteCreate);
  // Locking needs no write access: a lock file this user may only read still takes the lock.
  if (!file) file = platform::File::open(path, platform::OpenMode::kRead);
  if (!file) return std::nullopt;
  auto taken = file->try_lock();
  if (!taken || !*taken) {
    if (busy) *busy = true;
    return std::nullopt;
  }
  return DataLock(std::move(*file));
}

}  // namespace tess
