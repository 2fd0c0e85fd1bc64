// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/text.h"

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

// The path that UTF-8 text names (a command line's argument, an environment variable), on every
// system; the other way is utf8_of() of base/text.h.
std::filesystem::path path_of_utf8(std::string_view text);

#ifdef _WIN32
// UTF-8 text as the UTF-16 of Windows' wide functions, and back.
std::wstring wide_of(std::string_view text);
std::string utf8_of_wide(std::wstring_view text);
#endif

// Whether `a` and `b` are the same text but for the case of ASCII letters (HTTP field names).
bool iequals(std::string_view a, std::string_view b);

// Copies everything in the directory `from` into the directory `to`, which is created if missing
// and may hold other files already, as std::filesystem::copy(from, to, recursive) does (libstdc++
// on Windows refuses a `to` that exists). Throws std::filesystem::filesystem_error on failure.
void copy_into(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the file's modification time to `unix_ns` (nanoseconds since 1970, as
// platform::status() reports it) to the system's own precision: std::filesystem's on Windows
// (libstdc++) reads and sets whole seconds only, so that the time read back and set again would
// be another one. Throws std::runtime_error on failure.
void set_modification_time(const std::filesystem::path& p, std::int64_t unix_ns);

// Whether this Windows program runs under Wine rather than on Windows itself (never on Linux).
bool under_wine();

// Whole-file helpers that fail the test loudly instead of returning errors.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// The benchmarks' mix of 2,000 file sizes: 60% of 2-16 KiB, 35% of 16-256 KiB, 5% of
// 256 KiB-2 MiB, in a shuffled order fixed by `seed`.
std::vector<std::size_t> mixed_sizes(unsigned seed);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// Polls `pred` every `poll` until it holds (true) or `timeout` has passed (false).
template <typename Pred>
bool eventually(Pred pred, Clock::duration timeout,
                Clock::duration poll = std::chrono::milliseconds(20)) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tess::test
