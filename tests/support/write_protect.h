// Protection of a file or directory against change, for tests of what the program does when the
// disk refuses.
#pragma once

#include <filesystem>
#include <string>

namespace tess::test {

// While it exists, the file at the given path cannot be opened for writing, and the directory
// at the given path refuses to gain, lose or rename entries; reading is unaffected. Uses the
// file system's immutable attribute, which binds root as well; without it (file system lacks
// it, or the process may not set it) falls back to permission bits, which only bind a process
// that is not root. active() says whether the protection holds; if not, reason() says why, and
// the test should skip. Destroy it before the directory holding the path is removed.
class WriteProtect {
 public:
  explicit WriteProtect(std::filesystem::path path);
  ~WriteProtect();
  WriteProtect(const WriteProtect&) = delete;
  WriteProtect& operator=(const WriteProtect&) = delete;

  bool active() const { return how_ != How::kNone; }
  const std::string& reason() const { return reason_; }

 private:
  enum class How { kNone, kImmutable, kPermissions };
  std::filesystem::path path_;
  How how_ = How::kNone;
  std::filesystem::perms old_perms_{};
  std::string reason_;
};

}  // namespace tess::test
