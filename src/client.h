// The client build: the record of one release of the game's web client and its JSON form.
//
// A `Files` record names a build and lists every file of it by relative path (no leading slash,
// '/' between segments, compared byte for byte) with the file's content hash and size. It is the
// form of the server's "/files.json", of client.json in the data directory and of the seed's
// "client" member. Records are plain values; a record made current is shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json.h"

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
class FileMapSink final : public TargetSink<FileMap> {
 public:
  Sink* begin_object(Failure& f) override;
  Sink* member(Failure& f, const std::string& path) override;
  bool end_object(Failure&) override { return true; }
  std::string_view expected() const override { return "a map of file entries"; }

 private:
  FileEntrySink entry_;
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
