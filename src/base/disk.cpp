/*
 * Builds whole-file reads and writes, replacement by rename, folder swaps and tree removal on the
 * platform's file calls. New content for an existing file is written and flushed under a second
 * name, then renamed over the target, so a failure before the rename leaves the target untouched.
 * TempFile takes a file from its creation to its final place through move_into_place, which copies
 * when a rename cannot cross file systems. BlobFile serves reads by offset, and one counter shared
 * by the process follows how many of them exist.
 */
#include "base/disk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/platform.h"

namespace tess {

namespace {

using platform::File;
using platform::OpenMode;

}  // namespace

// In process 4321 the first call gives ".4321.1" and the second ".4321.2".
std::string process_unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::string suffix = ".";
  suffix += std::to_string(platform::current_process_id());
  suffix += '.';
  // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough,
  // because only the number has to be unique and no other data is published through it.
  suffix += std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
  return suffix;
}

std::optional<long> process_id_from_digits(std::string_view digits) {
  // Nine digits reach at most 999999999, which fits a 32-bit long, so the loop cannot overflow.
  // Leading zeros pass: "007" gives 7.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

std::optional<FileContent> read_file_with_metadata(const std::filesystem::path& path) {
  auto file = File::open(path, OpenMode::kRead);
  if (!file) return std::nullopt;
  auto st = file->status();
  if (!st || st->kind != platform::FileKind::kRegular) return std::nullopt;
  FileContent out;
  out.size = st->size;
  out.mtime_ns = st->mtime_ns;
  out.bytes.resize(out.size);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    // A read may deliver less than was asked for, so each one continues at `got`. The buffer has
    // the length taken above, so bytes added to the file since then are not read.
    auto n = file->read(out.bytes.data() + got, out.bytes.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;  // shrank while being read
    got += *n;
  }
  // Cuts off the unread tail if the file ended early. out.size keeps the earlier length, so a
  // caller can notice the difference.
  out.bytes.resize(got);
  return out;
}

std::optional<Bytes> read_whole_file(const std::filesystem::path& path) {
  auto content = read_file_with_metadata(path);
  if (!content) return std::nullopt;
  return std::move(content->bytes);
}

Expected<Bytes, std::error_code> read_file(const std::filesystem::path& path) {
  auto file = File::open(path, OpenMode::kRead);
  if (!file) return unexpected(file.error());
  auto st = file->status();
  if (!st) return unexpected(st.error());
  if (st->kind == platform::FileKind::kDirectory) {
    return unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (st->kind != platform::FileKind::kRegular) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  Bytes bytes;
  // The size only saves reallocations here. The loop reads until the end of the file, so unlike
  // read_file_with_metadata it also returns bytes added meanwhile.
  bytes.reserve(st->size);
  char buffer[1 << 16];
  while (true) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = File::open(path, OpenMode::kCreateNew);
  if (!file) return file.error();
  if (auto failed = file->write_all(bytes)) return failed;
  // Closing may report a write error that had not shown up before, so its result decides whether
  // the write succeeded.
  return file->close();
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = File::open(path, OpenMode::kCreateOrTruncate);
  if (!file) return file.error();
  if (auto failed = file->write_all(bytes)) return failed;
  return file->close();
}

std::error_code replace_file_durably(const std::filesystem::path& target,
                                     const std::filesystem::path& tmp, std::string_view bytes) {
  std::error_code ec;
  {
    auto file = File::open(tmp, OpenMode::kCreateNew);
    // Leaves without removing `tmp`: if the name was already taken, the file there was not made by
    // this call.
    if (!file) return file.error();
    ec = file->write_all(bytes);
    // Without the flush a crash soon after the rename may leave the new name on an empty file.
    if (!ec) ec = file->sync();
    // Closes after a failed write or flush too, and before the rename or removal below. The
    // earliest error is the one kept.
    auto closed = file->close();
    if (!ec) ec = closed;
  }
  if (!ec) ec = platform::rename_over(tmp, target);
  if (ec) {
    (void)platform::remove_file(tmp);
    return ec;
  }
  // The rename is an entry of the folder: until the folder is flushed, a crash may bring back
  // the old entry, or none at all.
  return platform::sync_folder_of(target);
}

namespace {

// Copies the regular file `from` to the new file `to` and flushes the copy to the disk.
std::error_code copy_file_durably(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  auto in = File::open(from, OpenMode::kRead);
  if (!in) return in.error();
  auto out = File::open(to, OpenMode::kCreateNew);
  if (!out) return out.error();
  std::vector<char> buffer(256 << 10);
  std::error_code ec;
  while (!ec) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) ec = n.error();
    // A read error and the end of the file both leave the loop here; `ec` tells them apart
    // afterwards.
    if (!n || *n == 0) break;
    ec = out->write_all(std::string_view(buffer.data(), *n));
  }
  // As replace_file_durably: no rename over the target before the bytes are on the disk.
  if (!ec) ec = out->sync();
  auto closed = out->close();
  return ec ? ec : closed;
}

}  // namespace

std::error_code move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::filesystem::path& staging) {
  const std::error_code renamed = platform::rename_over(from, to);
  // Success returns here as well, since an empty code differs from cross_device_link. Only that
  // one error leads on to the copy.
  if (renamed != std::errc::cross_device_link) return renamed;
  const auto st = platform::link_status(from);
  if (!st) return renamed;
  std::error_code ec;
  (void)remove_tree(staging);
  if (st->kind == platform::FileKind::kRegular) {
    ec = copy_file_durably(from, staging);
  } else {
    // With copy_symlinks a link inside the folder is recreated as a link, instead of the file it
    // names being copied.
    std::filesystem::copy(
        from, staging,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        ec);
  }
  if (!ec) ec = platform::rename_over(staging, to);
  if (ec) {
    (void)remove_tree(staging);
    return ec;
  }
  // The data is whole in its new place; what cannot be removed here is only a leftover.
  (void)remove_tree(from);
  return {};
}

std::error_code replace_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp += ".tmp";
  // A leftover of a crash may stand at the temporary name; replace_file_durably wants a new file.
  (void)platform::remove_file(tmp);
  return replace_file_durably(path, tmp, bytes);
}

namespace {
std::atomic<std::size_t> g_blob_files{0};
}  // namespace

// Constructor and destructor change the count in pairs. As a BlobFile can be neither copied nor
// moved, each object is counted once.
BlobFile::BlobFile(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {
  g_blob_files.fetch_add(1, std::memory_order_relaxed);
}

BlobFile::~BlobFile() {
  g_blob_files.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t BlobFile::open_count() {
  return g_blob_files.load(std::memory_order_relaxed);
}

std::size_t BlobFile::open_limit() {
  return platform::open_file_limit() / 2;
}

std::int64_t BlobFile::read_at(std::uint64_t offset, char* out, std::size_t length) const {
  // Has to come before the subtraction below, which is unsigned and would wrap around to a huge
  // length for an offset past the end.
  if (offset >= size_) return 0;
  // With size_ 100 and offset 90, a request for 64 bytes is cut to 10. The minimum is taken in 64
  // bits, so a large remainder is not truncated where size_t is narrower.
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  auto n = file_.read_at(offset, out, length);
  if (!n) {
    errno = n.error().value();  // what the system said (on Linux an errno value)
    return -1;
  }
  return static_cast<std::int64_t>(*n);
}

std::shared_ptr<const BlobFile> open_blob_file(const std::filesystem::path& path) {
  auto file = File::open(path, OpenMode::kRead);
  if (!file) return nullptr;
  auto st = file->status();
  if (!st || st->kind != platform::FileKind::kRegular) return nullptr;
  return std::make_shared<const BlobFile>(std::move(*file), st->size);
}

Expected<TempFile, std::error_code> TempFile::create(std::filesystem::path path) {
  auto file = File::open(path, OpenMode::kCreateOrTruncate);
  if (!file) return unexpected(file.error());
  return TempFile(std::move(*file), std::move(path));
}

// Marks `other` as kept, so that its destructor does not remove the file the new object has taken
// over.
TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      size_(other.size_),
      kept_(std::exchange(other.kept_, true)) {}

TempFile::~TempFile() {
  (void)file_.close();
  if (!kept_) (void)platform::remove_file(path_);
}

std::error_code TempFile::append(std::string_view bytes) {
  return file_.write_all(bytes, &size_);
}

std::error_code TempFile::move_to(const std::filesystem::path& target, std::string_view copy_name) {
  // The file may be closed already, as when a move failed after the close; the move can then be
  // tried again.
  if (file_.is_open()) {
    if (auto closed = file_.close()) return closed;
  }
  if (auto failed = move_into_place(path_, target, target.parent_path() / copy_name)) return failed;
  // Path and flag change only after the move succeeded. Until then the destructor still removes
  // the file under its temporary path.
  path_ = target;
  kept_ = true;
  return {};
}

std::shared_ptr<const BlobFile> TempFile::reader() const {
  auto file = File::open(path_, OpenMode::kRead);
  if (!file) return nullptr;
  // The reader's length is fixed at this moment: if 100 bytes are written now and 50 more are
  // appended later, it still ends at 100.
  return std::make_shared<const BlobFile>(std::move(*file), size_);
}

Expected<void, std::string> replace_directory(const std::filesystem::path& target_dir,
                                              const std::filesystem::path& staging_dir,
                                              const std::filesystem::path& old_dir) {
  auto text = [](const std::filesystem::path& p) { return utf8_of(p); };
  auto exchanged = platform::exchange_paths(staging_dir, target_dir);
  if (!exchanged) {
    (void)platform::sync_folder_of(target_dir);
    if (staging_dir.parent_path() != target_dir.parent_path()) {
      (void)platform::sync_folder_of(staging_dir);
    }
    if (auto ec = platform::rename_no_replace(staging_dir, old_dir)) {
      // The previous content stays under the staging name, the new one is in place.
      return unexpected(fmt::format("{} is in place, but the previous content stays at {}: {}",
                                    text(target_dir), text(staging_dir), ec.message()));
    }
    (void)platform::sync_folder_of(old_dir);
    return {};
  }
  // Only a missing ability to swap leads to the two renames below; any other error ends the call
  // before they are tried.
  if (!platform::exchange_unsupported(exchanged)) {
    return unexpected(fmt::format("cannot swap {} and {}: {}", text(staging_dir),
                                  text(target_dir), exchanged.message()));
  }
  if (auto ec = platform::rename_no_replace(target_dir, old_dir)) {
    return unexpected(fmt::format("cannot move {} to {}: {}", text(target_dir), text(old_dir),
                                  ec.message()));
  }
  if (auto ec = platform::rename_no_replace(staging_dir, target_dir)) {
    // The target name is vacant after the first rename, so the previous content is moved back to
    // it. If that fails too, the message says where that content is and gives both errors.
    if (auto back = platform::rename_no_replace(old_dir, target_dir)) {
      return unexpected(
          fmt::format("cannot move {} to {}: {}; the previous content is left at {}: {}",
                      text(staging_dir), text(target_dir), ec.message(), text(old_dir),
                      back.message()));
    }
    return unexpected(fmt::format("cannot move {} to {}: {}", text(staging_dir),
                                  text(target_dir), ec.message()));
  }
  (void)platform::sync_folder_of(target_dir);
  // Names with the same parent share one folder, whose flush above already covers both renames.
  if (old_dir.parent_path() != target_dir.parent_path()) (void)platform::sync_folder_of(old_dir);
  return {};
}

std::error_code remove_tree(const std::filesystem::path& path) {
  auto status = platform::link_status(path);
  // No status counts as nothing to remove, so callers can clear a possible leftover without
  // checking for it first.
  if (!status) return {};
  if (status->kind != platform::FileKind::kDirectory) {
    // A junction is no file to the system: it goes as an empty folder does, its target kept.
    auto ec = platform::remove_file(path);
    // If the second attempt fails as well, the error returned is still that of remove_file.
    if (ec && !platform::remove_empty_folder(path)) return {};
    return ec;
  }
  std::error_code first;
  auto entries = platform::list_directory(path);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    // Goes on after a failure so that as much as possible is deleted, and remembers only the first
    // error.
    if (auto ec = remove_tree(path / entry.name); ec && !first) first = ec;
  }
  // Something below is still there, so removing the folder would fail too; the error returned is
  // the one that names the cause.
  if (first) return first;
  return platform::remove_empty_folder(path);
}

std::error_code remove_folder_marker_last(const std::filesystem::path& dir,
                                          const std::filesystem::path& last) {
  std::error_code first;
  auto entries = platform::list_directory(dir);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    if (entry.name == last) continue;
    if (auto ec = remove_tree(dir / entry.name); ec && !first) first = ec;
  }
  // While anything else is left the marker stays, so the remains can still be recognized as
  // deletable and a later call can finish the work.
  if (first) return first;
  // A marker that is already gone is accepted: an earlier run may have stopped between removing it
  // and removing the empty folder.
  if (auto ec = platform::remove_file(dir / last); ec && ec != std::errc::no_such_file_or_directory) {
    return ec;
  }
  return platform::remove_empty_folder(dir);
}

}  // namespace tess
