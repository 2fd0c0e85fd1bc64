// The client build: the record of one release of the game's web client, its JSON form, and the
// Client that keeps the current build.
//
// A `Files` record names a build and lists every file of it by relative path (no leading slash,
// '/' between segments, compared byte for byte) with the file's content hash and size. It is the
// form of the server's "/files.json", of client.json in the data directory and of the seed's
// "client" member. Records are plain values; a record made current is shared read-only.
//
// The Client holds the current build, checks the server for a newer one, switches only once every
// file of the new build is in the blob store and verified, and remembers the build it switched to
// in client.json. The files of a build live in the store under their content hashes, so builds
// share what they have in common and a switch deletes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/runtime.h"

namespace tess {

// One file of a build or of an asset manifest shard.
struct FileEntry {
  // Content hash. Not checked for form when read: a hash that is not 32 lower-case hexadecimal
  // digits simply never matches a blob.
  std::string hash;
  // Length in bytes; carried along, never compared with the bytes.
  std::uint64_t size = 0;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Hashes std::string and std::string_view alike, so that lookups by a path view allocate nothing.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const noexcept {
    return std::hash<std::string_view>{}(path);
  }
};

// Relative path -> entry. Iteration order is unspecified; find() accepts a std::string_view.
using FileMap = std::unordered_map<std::string, FileEntry, PathHash, std::equal_to<>>;

struct Files {
  // Identifier of the build; only compared for equality and logged.
  std::string build;
  FileMap files;

  friend bool operator==(const Files&, const Files&) = default;
};

// Reads the JSON form of Files: an object with "build" (a string) and "files" (an object whose
// member values are [hash, size] arrays of exactly two elements: a string and an integer from 0 to
// 2^64-1), under the strict rules of json.h. A path given twice inside "files" keeps the later
// entry. Returns none for an invalid document, with the reason in *reason when it is given.
std::optional<Files> parse_files(std::string_view text, std::string* reason = nullptr);

// The JSON form of `files`, compact: "build" first, then "files" with its entries in byte order of
// their paths (so equal records always give the same bytes); an empty map is written as {}. None when a text of the record is not well-formed UTF-8 (it could not be read
// back).
std::optional<std::string> write_files(const Files& files);

// The path on the game server of a relative path: every byte except the ASCII letters, digits and
// '-' '.' '_' '~' of each '/'-separated segment becomes '%' and two upper-case hexadecimal digits;
// the segments keep their '/' between them and a '/' is put in front. "" gives "/".
std::string server_path(std::string_view relative_path);

// server_path without the leading '/': "ui/a b.png" gives "ui/a%20b.png", "" gives "".
std::string encode_path(std::string_view relative_path);

// Appends the JSON object form of `files` ({"path":["hash",size],...}), entries in byte order of
// their paths: equal maps give equal bytes, whatever order they were filled in (a shard is named by
// the content hash of its document). Returns false when a text is not well-formed UTF-8.
bool append_file_map(std::string& out, const FileMap& files);

// A guess at the number of file entries in a document of this size (an entry takes 64 bytes or
// more: a path, a 32-digit hash and a size), for reserving the map before reading.
inline std::size_t entry_count_hint(std::string_view document) {
  return document.size() / 64;
}

class Net;
class Store;

// The current client build and its checks. One per run, created with std::make_shared and shared
// by every task.
//
// Thread-safe. The current build sits behind the build lock (a readers-writer lock held only to
// copy or replace the reference, never across disk or network work). A check holds the check lock
// from start to end, so checks never overlap: a second one waits for the first, then runs in full.
// Lock order: check lock, then build lock. current_build() and build_file() never take the check
// lock, so readers are not held up by a running check.
//
// Lifetime: an operation in progress keeps its Client alive (when it is owned by a shared_ptr).
// REQUIRES: the Runtime that runs the calling tasks and the store's blocking pool outlive every
// operation.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Time limit of the "/files.json" request of a check.
  static constexpr std::chrono::milliseconds kCheckLimit{10'000};

  // Reads `client_json` whole as a Files record; that record is the current build. A file that is
  // missing, unreadable or invalid (trailing text after the closing brace included) leaves no
  // current build. Logs nothing. Blocks on the disk: meant for startup.
  Client(std::filesystem::path client_json, std::shared_ptr<Net> net, std::shared_ptr<Store> store);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The current build, or nullptr when there is none.
  Task<std::shared_ptr<const Files>> current_build();

  // One build check. Fetches "/files.json" (one attempt, kCheckLimit). When it names the current
  // build and the store holds every file it lists, that is the result and nothing is downloaded,
  // logged or written. Otherwise it downloads each missing file in turn, verifies and stores it,
  // and switches to the new build only when every file is stored: logs Info "client: now on build
  // {id}", rewrites client.json (a failure to write it is ignored; see write_client_json) and
  // makes the record current.
  // Any failure keeps the current build, with a Warn line for a failed request ("client: cannot
  // check for a new build ({error}); using the one on disk", or "client: {path}: {error}") or a
  // file whose content does not match its entry ("client: {path} does not match files.json;
  // keeping the previous build"); an unparsable "/files.json" or a failed store keeps it silently.
  // Files stored before a failure stay in the store. Returns the build current at the end
  // (nullptr: none). Never cancelled by the caller's loss of interest: start it as a task of its
  // own when the wait for it is bounded.
  Task<std::shared_ptr<const Files>> refresh_build();

  // The verified bytes of `path` in `build` (a record from current_build or refresh_build; nullptr
  // gives none): none when the build does not list the path (no request is made); the stored blob
  // when the store has it intact; otherwise the file is fetched from the server and, when its
  // content hash matches the entry, stored (a failure to store is ignored) and returned; a failed
  // fetch or a mismatch gives none and stores nothing. Takes no lock of the Client and logs
  // nothing, so a build keeps serving its own files while a check switches to another.
  Task<std::optional<Bytes>> build_file(std::shared_ptr<const Files> build, std::string path);

  // Makes `files` the current build if there is none; otherwise drops it. client.json is not
  // written.
  Task<void> adopt_build(Files files);

 private:
  // True when the store holds a blob for every entry of `files`; stops at the first miss.
  bool all_stored(const Files& files) const;
  // Replaces client.json with `files`: writes a temporary file in the same directory, flushes it
  // to the disk and renames it over client.json, so that a crash leaves either the old file or the
  // new one, whole. Errors are ignored (the temporary file is removed). Runs on the store's
  // blocking pool.
  // When `previous` is given (a switch to another build), it is first kept as the build before
  // the current one (record_build_switch), so that the cache collection keeps its files.
  Task<void> write_client_json(std::shared_ptr<const Files> files,
                               std::shared_ptr<const Files> previous);

  // The last "/files.json" that was read, and the record read from it.
  struct Document {
    Bytes bytes;
    std::shared_ptr<const Files> files;
  };

  const std::filesystem::path client_json_;
  const std::shared_ptr<Net> net_;
  const std::shared_ptr<Store> store_;

  AsyncMutex check_lock_;
  AsyncRwLock build_lock_;
  std::shared_ptr<const Files> current_;   // guarded by build_lock_
  std::optional<Document> last_document_;  // guarded by check_lock_
};

namespace json {

// One [hash, size] entry.
class FileEntrySink final : public TargetSink<FileEntry> {
 public:
  Sink* begin_array(Failure& f) override;
  Sink* element(Failure& f) override;
  bool end_array(Failure& f) override;
  std::string_view expected() const override { return "an array of 2 elements [hash, size]"; }

 private:
  std::size_t count_ = 0;
  StringSink hash_;
  UnsignedSink<std::uint64_t> size_;
};

// An object of path -> [hash, size]; a path given twice keeps the later entry.
class FileMapSink final : public MapSink<FileMap, FileEntrySink> {
 public:
  std::string_view expected() const override { return "a map of file entries"; }
};

// A whole Files record, for documents that hold one (the seed).
class FilesSink final : public TargetSink<Files> {
 public:
  FilesSink();
  FilesSink(const FilesSink&) = delete;
  FilesSink& operator=(const FilesSink&) = delete;

  Sink* begin_object(Failure& f) override;
  std::string_view expected() const override { return record_.expected(); }

 private:
  StringSink build_;
  FileMapSink files_;
  const ObjectSink::Field fields_[2];
  ObjectSink record_;
};

}  // namespace json
}  // namespace tess
