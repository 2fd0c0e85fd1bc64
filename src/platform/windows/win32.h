// What the Win32 implementation of the platform layer shares between its files: UTF-8 and UTF-16
// conversions, errors as std::error_code values, an owned HANDLE, and file times. Private to
// src/platform/windows/; nothing outside this folder includes it.
//
// Error codes are GetLastError() values of std::system_category(). MinGW's libstdc++ maps them to
// the portable conditions, so callers compare with std::errc as on Linux: ERROR_FILE_EXISTS and
// ERROR_ALREADY_EXISTS compare equal to std::errc::file_exists, ERROR_FILE_NOT_FOUND and
// ERROR_PATH_NOT_FOUND to std::errc::no_such_file_or_directory, ERROR_ACCESS_DENIED to
// std::errc::permission_denied.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tess::platform::win32 {

inline std::error_code error_of(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

inline std::error_code last_error() {
  return error_of(::GetLastError());
}

// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// A HANDLE that is closed when this object goes. Holds INVALID_HANDLE_VALUE for none (not null:
// CreateFileW's failure value).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  // Gives the handle up to the caller, who closes it.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A file time (100 ns intervals since 1601-01-01 UTC) as nanoseconds since 1970-01-01 UTC.
inline std::int64_t unix_nanoseconds(FILETIME t) {
  constexpr std::int64_t kIntervalsFrom1601To1970 = 116'444'736'000'000'000;
  const auto intervals = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (intervals - kIntervalsFrom1601To1970) * 100;
}

}  // namespace tess::platform::win32
