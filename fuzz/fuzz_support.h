// Shared by the fuzz programs: property checks that end the run as a finding, and a private
// temporary directory that is removed when the program ends normally.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tess::fuzz {

// A failed property is a finding: print what failed and abort, so that libFuzzer saves the input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "==fuzz property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define TESS_FUZZ_REQUIRE(cond) \
  ((cond) ? void(0) : ::tess::fuzz::property_failed(#cond, __FILE__, __LINE__))

// The input as text.
inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh directory under $TMPDIR (or /tmp), removed at normal exit. A crashing run leaves it
// behind for inspection.
inline const std::filesystem::path& scratch_directory(const char* name) {
  static const std::filesystem::path dir = [name] {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string("tess-fuzz-") + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_directory(""), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace tess::fuzz
