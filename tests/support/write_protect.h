// Protection of a file or directory against change, for tests of what the program does when the
// disk refuses.
#pragma once

#include <filesystem>
#include <string>

namespace tess::test {

// While it exists, the file at the given path cannot be opened for writing, and the directory
// at the given path refuses to gain, lose or rename entries; reading is unaffected. Linux: the
// file system's immutable attribute, which binds root as well; without it (file system lacks it,
// or the process may not set it) permission bits, which only bind a process that is not root.
// Windows: a file's read-only attribute, which also refuses its deletion; a directory has no
// such protection there (its read-only attribute binds nothing). Whatever the means, active()
// says whether the protection holds; if not, reason() says why, and the test should skip. Destroy
// it before the directory holding the path is removed.
class WriteProtect {
 public:
  explicit WriteProtect(std::filesystem::path path);
  ~WriteProtect();
  WriteProtect(const WriteProtect&) = delete;
  WriteProtect& operator=(const WriteProtect&) = delete;

  bool active() const { return how_ != How::kNone; }
  const std::string& reason() const { return reason_; }

 private:
  enum class How { kNone, kImmutable, kPermissions, kReadOnlyAttribute };
  std::filesystem::path path_;
  How how_ = How::kNone;
  std::filesystem::perms old_perms_{};
  unsigned long old_attributes_ = 0;  // Windows: the file's attributes before
  std::string reason_;
};

#ifdef _WIN32
// The file at `path` held open the way a program that uses it (a virus scanner, an editor) holds
// it on Windows, sharing it with others for reading only (kReading) or not at all (kNothing):
// while the object lives, nobody can delete or rename it or open it for writing, and with
// kNothing not even for reading. active() says whether it could be opened.
class FileInUse {
 public:
  enum class Sharing { kReading, kNothing };
  FileInUse(const std::filesystem::path& path, Sharing sharing);
  ~FileInUse();
  FileInUse(const FileInUse&) = delete;
  FileInUse& operator=(const FileInUse&) = delete;

  bool active() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;  // a HANDLE
};
#endif

}  // namespace tess::test
