// The blob store: every file of the game kept on disk under the name of its own content hash.
//
// A blob with hash H lives at <root>/blobs/<first two digits of H>/H and is handed back only after
// its bytes were found to match H. Each blob is hashed the first time it is read by a Store
// object and again whenever its length or modification time (its "file mark") changes; between
// those reads it is trusted by its mark. A blob that fails this check is deleted and reported.
// Blobs are written to <root>/tmp first and renamed into place, so a reader finds either no
// blob or a whole one; where a fan-out folder lies on another file system than <root>/tmp (the
// player moved blobs/ or one of its folders elsewhere behind a symlink), the temporary file is
// written in that folder instead. Nothing is ever evicted from the disk; temporary files that
// earlier runs left behind are removed when the store is opened. The table of verified blobs
// keeps the marks of the blobs read most recently, at most a given number of them; a blob that
// has fallen out of it is hashed again at its next read.
//
// Thread-safe: one Store is shared (std::shared_ptr) by every task of the program. Disk reads,
// writes and renames run on the blocking pool given to open(); hashing in put() and the single
// metadata queries of has() and put() run on the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/disk.h"
#include "base/expected.h"
#include "base/content_hash.h"
#include "base/runtime.h"

namespace tess {

// A verified blob as a body to hand on: its bytes in memory, or its file held open.
struct BlobBody {
  Bytes bytes;                           // the blob's bytes, unless `file` is set
  std::shared_ptr<const BlobFile> file;  // the blob's file, read on demand; `bytes` is then empty
};

// What the running program has come to rely on while a cache collection runs, beside what the
// collection's live set names: the collection computes its live set once and then works for a
// minute or more, and must not remove a blob that a build check, the prefetch or a page request
// found in the store (or stored) after that, nor the files of a build or stamp that became
// current after that.
//
// The store notes every blob it reports present, hands back or stores (note()). A piece of work
// that relies on blobs for longer than one call (a build check, from its first presence test
// until its new build is current and recorded) holds them (hold()). Switches of build or stamp
// are counted (note_switch()), so that the collection reads its records again. While a collection
// runs (between begin_collection() and end_collection()), relied_on() is true for every hash that
// was noted or held at any time since it began.
//
// Thread-safe. Outside a collection, note() costs one atomic load.
class Reliance {
 public:
  // Blobs held by a piece of work until this is destroyed. Move-only.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class Reliance;
    Hold(Reliance* reliance, std::vector<std::string> hashes);
    Reliance* reliance_;
    std::vector<std::string> hashes_;
  };

  void note(std::string_view hash);
  // REQUIRES: the Reliance outlives the Hold.
  Hold hold(std::vector<std::string> hashes);

  // Called by a switch of build or stamp once its record is written and before anything reads
  // the new build or stamp.
  void note_switch() { switches_.fetch_add(1, std::memory_order_acq_rel); }
  // How many switches there have been in this process.
  std::uint64_t switches() const { return switches_.load(std::memory_order_acquire); }

  // A collection begins: from now on noted hashes are kept, and so is every hash held now.
  // REQUIRES: no other collection is running.
  void begin_collection();
  void end_collection();
  // True when `hash` was noted or held since the collection began (or is held now).
  bool relied_on(const std::string& hash);

 private:
  void release(const std::vector<std::string>& hashes);

  // The noted hashes, in parts by their first digit, so that the page's many reads during a
  // collection seldom wait for each other or for the collection (which runs at the lowest
  // priority and would be slow to get a lock back once it had to wait for one).
  struct Noted {
    // Shared for a look (most notes find the hash there already), exclusive to add one.
    std::shared_mutex mu;
    std::unordered_set<std::string> hashes;  // guarded by mu; while collecting_
  };
  Noted& noted_part(std::string_view hash);

  std::atomic<bool> collecting_{false};
  std::atomic<std::uint64_t> switches_{0};
  std::array<Noted, 16> noted_;
  std::mutex held_mu_;  // taken before any part's lock, never after
  std::unordered_map<std::string, unsigned> held_;  // guarded by held_mu_
};

// What a check of one blob file found (Store::check_blob_file).
enum class BlobCheck {
  kSound,       // every byte was read and they have the blob's hash
  kDamaged,     // every byte was read and they have another hash (the file was removed)
  kUnreadable,  // the file could not be opened or read to its end; it is left alone
};

class Store {
 public:
  // Creates <root>/blobs and <root>/tmp with any missing parents (existing directories are fine),
  // removes the leftovers of earlier runs from <root>/tmp (remove_leftovers) and returns a store
  // over them with nothing verified yet. Returns the first I/O error and creates no store if a
  // directory cannot be made. The table of verified blobs holds at most `verified_limit` marks.
  // REQUIRES: `pool` outlives the store and every task that uses it; verified_limit >= 2.
  static Expected<std::shared_ptr<Store>, std::error_code> open(
      std::filesystem::path root, BlockingPool& pool,
      std::size_t verified_limit = kDefaultVerifiedLimit);

  static constexpr std::size_t kDefaultVerifiedLimit = 1 << 16;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The blocking pool given to open(), where the store does its disk work; other writers in the
  // data directory use it for theirs.
  BlockingPool& pool() const { return pool_; }

  // <root>/blobs/<first two digits>/<hash>. Touches no disk.
  // REQUIRES: is_valid_hash(hash).
  std::filesystem::path blob_path(std::string_view hash) const;

  // True exactly when `hash` is valid and a regular file (not a directory) is at its blob path.
  // Reads no content and verifies nothing: one metadata query on the calling thread.
  // Notes the hash as relied on (reliance()).
  bool has(std::string_view hash);

  // The verified read: the blob's bytes, or none when `hash` is invalid (the disk is not
  // touched), the blob is missing or unreadable, or its content does not match `hash`. In the
  // last case the blob's file is deleted (a failure to delete is ignored, so it is reported again
  // at the next read) and a Warn record "store: <hash> is damaged or was modified; dropping it"
  // is logged. Never returns bytes whose hash differs from `hash`, unless the file was changed
  // behind the program's back keeping its length and modification time, after this store had
  // verified it.
  Task<std::optional<Bytes>> get(std::string hash);

  // get() for a body that is handed on rather than used: a blob of at most `in_memory_limit`
  // bytes comes back as its bytes, exactly as get() gives them; a larger one as its file, held
  // open, after its content was verified by reading the file in pieces (or found trusted by its
  // mark), so that a large blob is never held whole in memory. The body then reads the file that
  // was verified, even if another file is renamed over the blob's path meanwhile. While
  // BlobFile::open_limit() blob files are open already, every blob comes back in memory.
  Task<std::optional<BlobBody>> open_blob(std::string hash,
                                          std::size_t in_memory_limit = kInMemoryLimit);

  // Blobs up to this size are handed on in memory by open_blob(): no more than the web view
  // takes in one read. Larger ones held in memory while a page loads thousands at once were most
  // of the program's peak.
  static constexpr std::size_t kInMemoryLimit = 8 << 10;

  // Stores `bytes` and returns their content hash. If a regular file is already at the blob
  // path, returns the hash at once without writing or checking it (a damaged blob is replaced
  // only after get() has dropped it). Otherwise writes the bytes to a temporary file of this
  // write's own in <root>/tmp (or, when the blob's fan-out folder is on another file system, in
  // that folder) and renames it into place; concurrent puts of the same bytes all succeed.
  // Returns the I/O error of the failing step, after removing the temporary file. The first
  // failure of each kind (each error code) is logged as a Warn record
  // "store: cannot save downloaded files in <root>: <reason>".
  // REQUIRES: the memory `bytes` refers to stays valid until the returned task has finished.
  Task<Expected<std::string, std::error_code>> put(std::string_view bytes);

  // A new path in <root>/tmp for a download that may become a blob (put_file), named so that
  // the leftovers of this process are told from those of others. Touches no disk.
  std::filesystem::path download_path() const;

  // put() for a body that was written to `file` as it arrived and hashed on the way: `hash` is
  // the content hash of the file's bytes. Moves the file into place as that blob (a rename;
  // where the blob's fan-out folder is on another file system, a copy written there first) and
  // trusts it by its mark from then on, so it is not read again to be verified. If a regular
  // file is already at the blob path, returns at once and leaves `file` where it is. Failures
  // are returned, recorded and logged as put()'s are; `file` then stays where it was.
  // REQUIRES: `file` outlives the returned task; `hash` is the content hash of its bytes.
  Task<Expected<std::string, std::error_code>> put_file(TempFile& file, std::string hash);

  // Whether the store can keep what is downloaded: the error of the last failed put(), as long as
  // no put() has written a blob since; success while writes succeed (or none was tried).
  Expected<void, std::error_code> last_write() const;

  // Removes the files in <root>/tmp that no write in progress can own: those older than this run
  // of the program, and those named after a process that no longer exists. Files of writes under
  // way in this or another live process stay. Blocking; errors are ignored. open() calls it.
  void remove_leftovers() const;

  // Stores the file at `source` as blob `hash`. True if the blob is already there (the source is
  // not read) or the source's content has that hash and was stored; false if the source cannot
  // be read, its content has another hash, or storing fails. Logs nothing.
  Task<bool> import_file(std::string hash, std::filesystem::path source);

  // Marks in the table of verified blobs now; never more than the limit given to open().
  std::size_t verified_count();

  // What the program relies on while a cache collection runs (see Reliance).
  Reliance& reliance() { return reliance_; }

  // Blocking: the store's verification of the blob file at `path` against `hash`, reading it in
  // pieces (never whole in memory). A file whose bytes, all read, have another hash is removed
  // with the Warn record "store: <hash> is damaged or was modified; dropping it", as a verified
  // read does; a file that cannot be opened or read to its end is left as it is. `bytes_read`,
  // if given, receives how many bytes were read.
  static BlobCheck check_blob_file(const std::filesystem::path& path, std::string_view hash,
                                   std::uint64_t* bytes_read = nullptr);
  // The same for the blob file at `path` already open as `file`: the one place that decides
  // whether a file on disk is the blob it is named after.
  static BlobCheck check_open_blob_file(const std::filesystem::path& path, const BlobFile& file,
                                        std::string_view hash, std::uint64_t* bytes_read = nullptr);

  // Whether `bytes` are the blob `hash` (their content hash is `hash`): the one place that decides
  // it for bytes in memory, as check_open_blob_file() does for files.
  static bool is_blob(std::string_view bytes, std::string_view hash);

  // Blocking: the blob file that holds `bytes`, when the store has one: a regular file at the blob
  // path of their hash, of their length. Its content is not read: for bytes that were handed out
  // verified a moment ago. Notes the hash as relied on, as has() does.
  std::optional<std::filesystem::path> file_holding(std::string_view bytes);

  // True for the name of a temporary file that a write of a blob leaves in a fan-out folder on
  // another file system than <root>/tmp ("<hash>.<process>.<n>") and that no write in progress
  // can own: one of a process that no longer runs, or older than this run of the program. Such
  // leftovers are removed by the cache collection and by remove_leftovers().
  static bool is_leftover_beside(const std::filesystem::path& path);

 private:
  // A file's length and last-modification time. Equal marks mean the file is trusted to be
  // unchanged since it was verified.
  struct FileMark {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  struct Read {
    Bytes bytes;
    FileMark mark;
  };

  Store(std::filesystem::path root, BlockingPool& pool, std::size_t verified_limit);

  // Blocking: reads the file at `path` whole, with the mark its metadata had before the read.
  static std::optional<Read> read_with_mark(const std::filesystem::path& path);
  // Blocking: the body of get() that runs on the blocking pool.
  static std::optional<Read> read_verified(const std::filesystem::path& path,
                                           const std::string& hash,
                                           std::optional<FileMark> trusted);

  struct Opened {
    BlobBody body;
    FileMark mark;
  };
  // Blocking: the body of open_blob() that runs on the blocking pool.
  static std::optional<Opened> open_verified(const std::filesystem::path& path,
                                             const std::string& hash,
                                             std::optional<FileMark> trusted,
                                             std::size_t in_memory_limit);

  // The mark `hash` is trusted by, if any; `in_newer` tells whether it is in the newer generation.
  std::optional<FileMark> trusted_mark(const std::string& hash, bool& in_newer);
  // Records that `hash` was verified with `mark` (see `verified_`).
  void note_verified(std::string hash, const FileMark& mark, const std::optional<FileMark>& trusted,
                     bool in_newer);

  // Blocking: the writing part of put(); returns the error of the failing step.
  std::error_code write_blob(const std::filesystem::path& target, std::string_view hash,
                             std::string_view bytes);
  // Records the outcome of a put() for last_write() and logs a new kind of failure.
  void note_write(std::error_code error);

  const std::filesystem::path root_;
  const std::filesystem::path blobs_;
  const std::filesystem::path tmp_;
  BlockingPool& pool_;
  const std::size_t verified_limit_;

  // Fan-out folders (by their first byte) found to lie on another file system than tmp_: their
  // blobs are written in the folder itself.
  std::array<std::atomic<bool>, 256> beside_{};

  mutable std::mutex failure_mu_;
  std::error_code last_write_error_;           // guarded by failure_mu_
  std::set<std::error_code> logged_failures_;  // guarded by failure_mu_

  Reliance reliance_;

  std::mutex verified_mu_;
  // Blobs verified by this store, with the mark each had when it was read, in two generations:
  // marks go into `verified_`; when it holds half the limit it becomes `verified_before_` and the
  // generation before that is dropped. A mark found in the older generation moves back into the
  // newer one, so blobs read again and again stay trusted. Guarded by verified_mu_.
  std::unordered_map<std::string, FileMark> verified_;
  std::unordered_map<std::string, FileMark> verified_before_;
};

}  // namespace tess
