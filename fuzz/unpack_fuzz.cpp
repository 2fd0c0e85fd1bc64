// The update package unpacker (unpack_package): the input is the package (gzip-compressed or plain
// tar). Each input unpacks into a fresh directory "dest" beside a marker file, with the working
// directory set to an empty sibling "cwd"; everything is removed after the input.
//
// Properties: nothing appears outside "dest" (the marker is unchanged, "cwd" stays empty, the
// scratch directory holds nothing new); after a success "dest" holds only directories, regular
// files and symbolic links, every symbolic link resolves inside "dest", no file has a set-id or
// sticky bit, and the distinct files add up to at most the limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "base/disk.h"
#include "fuzz_support.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;
constexpr std::string_view kMarker = "outside the destination";

const fs::path& root() {
  static const fs::path dir = [] {
    const auto& d = tess::fuzz::scratch_directory("unpack");
    fs::create_directories(d / "cwd");
    if (tess::write_whole_file(d / "marker", kMarker)) std::abort();
    if (::chdir((d / "cwd").c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

// True when `target`, a link's text in directory `dir` (both relative to dest), names a path
// inside dest without leaving it on the way.
bool resolves_inside(const fs::path& dir, const fs::path& target) {
  if (target.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : dir) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

void check_unpacked(const fs::path& dest) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    TESS_FUZZ_REQUIRE(::lstat(it->path().c_str(), &st) == 0);
    TESS_FUZZ_REQUIRE((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0);
    if (S_ISLNK(st.st_mode)) {
      auto rel = it->path().lexically_relative(dest);
      TESS_FUZZ_REQUIRE(resolves_inside(rel.parent_path(), fs::read_symlink(it->path())));
    } else if (S_ISREG(st.st_mode)) {
      if (seen.emplace(st.st_dev, st.st_ino).second) total += st.st_size;
    } else {
      TESS_FUZZ_REQUIRE(S_ISDIR(st.st_mode));
    }
  }
  TESS_FUZZ_REQUIRE(total <= kLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = root();
  const fs::path dest = dir / "dest";
  fs::create_directory(dest);

  auto result = tess::unpack_package(tess::fuzz::as_text(data, size), dest, kLimit);
  if (result) check_unpacked(dest);

  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename();
    TESS_FUZZ_REQUIRE(name == "dest" || name == "marker" || name == "cwd");
    ++entries;
  }
  TESS_FUZZ_REQUIRE(entries == 3);
  TESS_FUZZ_REQUIRE(fs::is_empty(dir / "cwd"));
  TESS_FUZZ_REQUIRE(tess::read_whole_file(dir / "marker") == std::optional<std::string>(kMarker));

  std::error_code ec;
  fs::remove_all(dest, ec);
  TESS_FUZZ_REQUIRE(!ec);
  return 0;
}
