// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

#include "runtime.h"

namespace tess::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers that fail the test loudly instead of returning errors.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace tess::test
