/*
 * Converts text between UTF-8 and UTF-16 by calling the Win32 converter twice: once to measure the
 * result, then to fill a string of that size.
 */
#include "platform/windows/win32.h"

#include <climits>

namespace tess::platform::win32 {

std::wstring widen(std::string_view utf8) {
  // The converter takes its length as an int and rejects zero, so empty or larger input gives an
  // empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int length = static_cast<int>(utf8.size());
  const int wide = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), wide);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int length = static_cast<int>(utf16.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace tess::platform::win32
