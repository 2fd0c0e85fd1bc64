// Whole-file reads and writes: the few file operations that several modules share.
//
// Blocking calls; callers running on the asynchronous runtime send them to the blocking pool.
// Thread-safe in the sense of the operating system's file calls: concurrent readers and writers
// of one path see whatever the file system gives them (writers that need readers to see whole
// files write elsewhere and rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"
#include "base/runtime.h"
#include "platform/platform.h"

namespace tess {

// A regular file's bytes, with the length and modification time its metadata gave just before it
// was read (the "file mark").
struct FileContent {
  Bytes bytes;
  // As the metadata reported it before the read; bytes.size() is smaller if the file shrank
  // while being read.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Opens the file, takes its length and modification time, then reads it whole: one open, one
// metadata query and as few reads as the file's size allows. None if it cannot be opened or read
// or is not a regular file (a directory, for one). The mark is that of the file that was read,
// even if another file is renamed over the path meanwhile.
std::optional<FileContent> read_file_with_metadata(const std::filesystem::path& path);

// The bytes of the regular file at `path`, or none as above.
std::optional<Bytes> read_whole_file(const std::filesystem::path& path);

// The bytes of the regular file at `path`, or the error of the step that failed (reading
// anything but a regular file fails with std::errc::is_a_directory or invalid_argument).
Expected<Bytes, std::error_code> read_file(const std::filesystem::path& path);

// Creates the file `path`, which must not exist yet, with exactly `bytes`. Returns the error of
// the step that failed (a partial file may then remain), or no error.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file and writes `bytes` to it whole. Returns the error of the step
// that failed (a partial file may then remain), or no error.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to the new file `tmp` (it must not exist yet), flushes it to the disk, renames
// it over `target` and flushes `target`'s folder, so that `target` holds either its old content or
// all of the new one, even after a crash or a power cut. On failure `tmp` is removed and the error
// of the step that failed is returned; `target` is left as it was unless only the folder's flush
// failed (the new content is then in place but may not survive a power cut).
std::error_code replace_file_durably(const std::filesystem::path& target,
                                     const std::filesystem::path& tmp, std::string_view bytes);

// What makes a temporary name of this process its own: ".<process id>.<n>", to be put after a
// base name ("<base>.<process id>.<n>"), with n counting up over the whole process, so that no two
// names made in one run are the same and none is the same as one of another process running at
// the same time. Leftovers are told apart by the process id in their names
// (process_id_from_digits). Thread-safe; touches no disk.
std::string process_unique_suffix();

// The process identifier written as `digits` in a temporary file's name (1 to 9 decimal digits);
// none for anything else.
std::optional<long> process_id_from_digits(std::string_view digits);

// Moves the file or folder `from` to `to`, replacing a file that `to` names. Within one file
// system this is one rename. Across file systems a copy is made at `staging`, which must be in
// `to`'s folder (a leftover there is removed first; a file's copy is flushed to the disk), renamed
// over `to`, and only then is `from` removed (what cannot be removed of it is left behind: the
// move has succeeded). On failure the copy is removed, `from` stays as it was and the error of the
// failing step is returned. Blocking.
std::error_code move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::filesystem::path& staging);

// Gives the file at `path` the content `bytes` so that readers find either its old content or all
// of the new one, never a part, also after a crash or a power cut: replace_file_durably through
// "<path>.tmp". On failure the temporary file is removed, `path` is left as it was, and the error
// of the failing step is returned. Writers of one path must not overlap (they would share the
// temporary file).
std::error_code replace_whole_file(const std::filesystem::path& path, std::string_view bytes);

// A regular file held open for reading, whose bytes are handed on piece by piece as they are
// asked for: a large body served without being read into memory first. Reads go by offset, so
// one BlobFile may be read from any threads at once; the file stays readable when its path is
// renamed over or removed meanwhile. Closes the file when destroyed.
class BlobFile {
 public:
  // Takes over `file`, open for reading, whose length was `size` when it was checked.
  BlobFile(platform::File file, std::uint64_t size);
  ~BlobFile();
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;

  // The length of the body: the file's length when it was checked.
  std::uint64_t size() const { return size_; }

  // Blocking: reads up to `length` bytes at `offset` (never past size()) into `out`. Returns how
  // many were read (0 at the end of the body or of the file, if it shrank), or -1 with errno set
  // to what the system said.
  std::int64_t read_at(std::uint64_t offset, char* out, std::size_t length) const;

  // How many BlobFiles exist in the process now, and how many may: half of its limit of open
  // files, so that bodies held open never leave the program without descriptors. Readers that
  // find the limit reached read into memory instead.
  static std::size_t open_count();
  static std::size_t open_limit();

 private:
  const platform::File file_;
  const std::uint64_t size_;
};

// The regular file at `path` held open for reading, with its current length. None if it cannot
// be opened or is not a regular file.
std::shared_ptr<const BlobFile> open_blob_file(const std::filesystem::path& path);

// A new file written piece by piece, then either moved to where it belongs or removed: where a
// large download goes while it arrives, so that it is never held whole in memory. The file is
// removed when the object is destroyed, unless it was moved into place. Move-only.
class TempFile {
 public:
  // Creates the file at `path` (truncating one that a crash left there), open for writing.
  static Expected<TempFile, std::error_code> create(std::filesystem::path path);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Writes `bytes` at the end of the file. Returns the error of the failing write.
  std::error_code append(std::string_view bytes);

  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  // Where the file is now: its temporary path, or where it was moved to.
  const std::filesystem::path& path() const { return path_; }

  // Blocking: closes the file and moves it to `target` (replacing what is there) with
  // move_into_place, the copy across file systems written under `copy_name` in `target`'s folder;
  // after that it is no longer removed. Returns the error of the failing step (a late write error
  // that closing reports included); the file then stays where it was and can only be read.
  std::error_code move_to(const std::filesystem::path& target, std::string_view copy_name);

  // A reader of the bytes written so far, which stays readable wherever the file is moved and
  // after it is removed. None if the file cannot be opened again for reading.
  std::shared_ptr<const BlobFile> reader() const;

 private:
  TempFile(platform::File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  platform::File file_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool kept_ = false;
};

// Puts the folder `staging_dir` in the place of the folder `target_dir`, after which `old_dir`
// (which must not exist) holds what `target_dir` held. Where the file system can swap two names
// in one step (platform::exchange_paths) `target_dir` always holds the one or the other, also
// after a crash or a power cut: the names are swapped, and the staging name, now holding the
// previous content, is renamed to `old_dir`. Elsewhere two renames, `target_dir` to `old_dir`
// and `staging_dir` to `target_dir`, the first undone when the second fails: a crash between
// them leaves no `target_dir` (callers that cannot accept that keep a journal). The folders'
// entries are flushed. On error `target_dir` is as it was.
Expected<void, std::string> replace_directory(const std::filesystem::path& target_dir,
                                              const std::filesystem::path& staging_dir,
                                              const std::filesystem::path& old_dir);

// Deletes `path` and, when it is a folder, everything below it, never going through a link: a
// symbolic link or a junction is removed itself, never what it names. What cannot be deleted
// stays. Returns the first error; none when `path` is missing.
std::error_code remove_tree(const std::filesystem::path& path);

// Deletes the folder `dir` and everything below it (as remove_tree), the entry `last` at its top (a marker that
// says the folder may be deleted) after everything else, so that a folder cut short by a crash
// still holds its marker, or is empty. Returns the first error; what could not be deleted stays.
std::error_code remove_folder_marker_last(const std::filesystem::path& dir,
                                          const std::filesystem::path& last);

}  // namespace tess
