/*
 * Writes tar archives in memory and turns folders on disk into plain maps and sets that a test can
 * compare. make_tar drives a libarchive writer whose output callback appends to a local byte
 * string, so the gzip-compressed archive never touches the disk. snapshot and names_in go the
 * other way: they walk a folder and describe what they find, without following links. Failures
 * while writing an archive are recorded as test expectations and do not stop the function.
 */
#include "package_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "test_support.h"

namespace tess::test {

namespace fs = std::filesystem;

namespace {

// Reports all n bytes as taken, since libarchive treats the result as the count consumed and a
// negative one as an error.
la_ssize_t append_output(archive*, void* out, const void* data, size_t n) {
  static_cast<Bytes*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

Bytes make_tar(const std::vector<TarEntry>& entries) {
  Bytes out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, append_output, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      // A hard link is a regular entry with a link target and size 0, so no content follows its
      // header.
      case Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case Kind::CharDevice:
      case Kind::BlockDevice:
        archive_entry_set_filetype(entry, e.kind == Kind::CharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (e.kind == Kind::File && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing flushes what the gzip filter still holds and the end of the archive into out, so out
  // is complete only after this call.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    auto rel = it->path().lexically_relative(dir).string();
    auto st = it->symlink_status();
    // Keeps the set-user, set-group and sticky bits besides the nine permission bits: mode 04755
    // shows as "4755".
    auto perms = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = fmt::format("dir {:o}", perms);
    } else if (fs::is_regular_file(st)) {
      out[rel] = fmt::format("file {:o} {}", perms, read_file(it->path()));
    } else {
      out[rel] = "special";
    }
  }
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace tess::test
