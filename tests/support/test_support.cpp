#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace tess::test {

TempDir::TempDir() {
#ifdef _WIN32
  // A name nobody has taken: create_directory() tells whether it made the folder itself.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tess-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "tess-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

#ifdef _WIN32
namespace {

// Removes `dir` and what it holds as far as it can, in one pass: a file that a handle still holds
// (the logger's, a store's) stays, and so does its folder. libstdc++'s remove_all can loop forever
// on such a file: deleted while a handle shares deletion, it keeps its name until that handle is
// closed (Wine), and every listing brings it back.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    // Into real folders only: a junction or link is removed, never what it leads to.
    const auto status = platform::link_status(entry);
    if (status && status->kind == platform::FileKind::kDirectory) {
      remove_tree(entry);
    } else {
      std::filesystem::remove(entry, ec);
    }
  }
  std::filesystem::remove(dir, ec);
}

}  // namespace
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, so that tests that took rights away clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
#ifdef _WIN32
  remove_tree(path_);
#else
  std::filesystem::remove_all(path_, ec);
#endif
}

std::filesystem::path path_of_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
std::wstring wide_of(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8_of_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}
#endif

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void copy_into(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy(entry.path(), to / entry.path().filename(),
                          std::filesystem::copy_options::recursive);
  }
}

void set_modification_time(const std::filesystem::path& p, std::int64_t unix_ns) {
#ifdef _WIN32
  // File times count 100 ns from 1601-01-01.
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_ns / 100 + kUnixEpochTicks);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE file = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool set = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, nullptr, &time);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the modification time of " + utf8_of(p));
#else
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(unix_ns / 1'000'000'000), static_cast<long>(unix_ns % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the modification time of " + utf8_of(p));
  }
#endif
}

bool under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8_of(p));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + utf8_of(p));
}

std::vector<std::size_t> mixed_sizes(unsigned seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::vector<std::size_t> sizes;
  // Both bounds are included: 2048 and 16384 bytes here.
  for (int i = 0; i < 1200; ++i) sizes.push_back(uniform(2 << 10, 16 << 10));
  for (int i = 0; i < 700; ++i) sizes.push_back(uniform(16 << 10, 256 << 10));
  for (int i = 0; i < 100; ++i) sizes.push_back(uniform(256 << 10, 2 << 20));
  std::shuffle(sizes.begin(), sizes.end(), rng);
  return sizes;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    // Low byte first, whatever the machine's byte order. The second bound cuts the last block: n =
    // 10 takes eight bytes of the first number and two of the next.
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

}  // namespace tess::test
