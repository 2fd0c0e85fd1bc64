/*
 * Makes scratch directories, reads and writes whole files and generates repeatable test data. File
 * errors surface as exceptions, except in the destructor of the directory, which collects them in
 * an error code and carries on. Each generator seeds an engine of its own per call, so equal
 * arguments give equal results with the same standard library.
 */
#include "test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tess::test {

TempDir::TempDir() {
  // mkdtemp() replaces the six X characters in place, hence the writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tess-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, so that tests that took rights away clean up too.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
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
