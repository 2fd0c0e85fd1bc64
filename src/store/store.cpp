#include "store/store.h"

#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/logger.h"
#include "platform/platform.h"
#include "platform/sha256.h"

namespace tess {

namespace {

// When this run of the program began, in nanoseconds since 1970 as the platform layer gives file
// times (to their full precision: libstdc++'s own file times are whole seconds on Windows):
// temporary files older than this cannot belong to a write of this run.
const std::int64_t g_run_start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();

// The process named in a temporary file's name "<hash>.<pid>.<n>"; none for any other name.
std::optional<long> writer_of(std::string_view name) {
  const auto first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = name.substr(first + 1);
  return process_id_from_digits(rest.substr(0, rest.find('.')));
}

// The fan-out folder of a valid hash as a number 0-255.
std::size_t fan_out_of(std::string_view hash) {
  auto digit = [](char c) -> std::size_t { return c <= '9' ? c - '0' : c - 'a' + 10; };
  return digit(hash[0]) * 16 + digit(hash[1]);
}

// Files are read in pieces of this size where they are hashed.
constexpr std::size_t kPiece = 256 << 10;

// The content hash of the whole of `file`, read in pieces; none if a read fails or the file
// shrank while being read (not every byte could be read, so the hash would tell nothing).
// `bytes_read`, if given, receives how many bytes were read.
std::optional<std::string> hash_of_file(const BlobFile& file, std::uint64_t* bytes_read = nullptr) {
  thread_local std::unique_ptr<char[]> buffer(new char[kPiece]);
  ContentHasher hasher;
  std::uint64_t at = 0;
  while (at < file.size()) {
    const auto n = file.read_at(at, buffer.get(), kPiece);
    if (n <= 0) return std::nullopt;
    hasher.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
    if (bytes_read) *bytes_read = at;
  }
  return hasher.finish();
}

// Whether a write of a blob that could not take its name failed only because another write of the
// same bytes got there first and a reader holds that file open: a Windows file system without
// POSIX renames (Wine's, FAT, a network share) refuses to replace an open file. The file under
// the name is then the blob, as far as anyone can tell without reading it; the next read verifies
// it like any other.
bool holds_blob_already(const std::filesystem::path& target, const std::error_code& failed,
                        std::uint64_t size) {
  if (failed != std::errc::permission_denied) return false;
  const auto st = platform::link_status(target);
  return st && st->kind == platform::FileKind::kRegular && st->size == size;
}

// Removes a blob file whose bytes turned out to have another hash, and says so.
void drop_damaged(const std::filesystem::path& path, std::string_view hash) {
  logger::warn(logger::kStore, "store: {} is damaged or was modified; dropping it", hash);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// True for a temporary file that no write in progress can own: older than this run, or named
// "<anything>.<process>..." after a process that no longer exists.
bool is_abandoned(const std::filesystem::path& path) {
  const auto st = platform::link_status(path);
  if (!st) return false;
  if (st->mtime_ns < g_run_start_ns) return true;
  const auto writer = writer_of(path.filename().string());
  return writer && *writer != platform::current_process_id() && !platform::process_exists(*writer);
}

}  // namespace

// ---- Reliance ----

Reliance::Hold::Hold(Reliance* reliance, std::vector<std::string> hashes)
    : reliance_(reliance), hashes_(std::move(hashes)) {}

Reliance::Hold::Hold(Hold&& other) noexcept
    : reliance_(std::exchange(other.reliance_, nullptr)), hashes_(std::move(other.hashes_)) {}

Reliance::Hold::~Hold() {
  if (reliance_) reliance_->release(hashes_);
}

Reliance::Noted& Reliance::noted_part(std::string_view hash) {
  const char c = hash.empty() ? '0' : hash[0];
  const std::size_t part = c >= 'a' ? static_cast<std::size_t>(c - 'a' + 10)
                                    : static_cast<std::size_t>(c - '0');
  return noted_[part % noted_.size()];
}

void Reliance::note(std::string_view hash) {
  if (!collecting_.load(std::memory_order_acquire)) return;
  Noted& part = noted_part(hash);
  const std::string key(hash);
  {
    std::shared_lock lk(part.mu);
    if (part.hashes.contains(key)) return;
  }
  std::unique_lock lk(part.mu);
  if (collecting_.load(std::memory_order_relaxed)) part.hashes.insert(key);
}

Reliance::Hold Reliance::hold(std::vector<std::string> hashes) {
  std::lock_guard lk(held_mu_);
  const bool collecting = collecting_.load(std::memory_order_relaxed);
  for (const auto& hash : hashes) {
    ++held_[hash];
    if (collecting) {
      Noted& part = noted_part(hash);
      std::unique_lock part_lk(part.mu);
      part.hashes.insert(hash);
    }
  }
  return Hold(this, std::move(hashes));
}

void Reliance::release(const std::vector<std::string>& hashes) {
  std::lock_guard lk(held_mu_);
  for (const auto& hash : hashes) {
    auto it = held_.find(hash);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
}

void Reliance::begin_collection() {
  std::lock_guard lk(held_mu_);
  for (auto& part : noted_) {
    std::unique_lock part_lk(part.mu);
    part.hashes.clear();
  }
  for (const auto& [hash, count] : held_) {
    Noted& part = noted_part(hash);
    std::unique_lock part_lk(part.mu);
    part.hashes.insert(hash);
  }
  collecting_.store(true, std::memory_order_release);
}

void Reliance::end_collection() {
  std::lock_guard lk(held_mu_);
  collecting_.store(false, std::memory_order_release);
  for (auto& part : noted_) {
    std::unique_lock part_lk(part.mu);
    part.hashes.clear();
  }
}

bool Reliance::relied_on(const std::string& hash) {
  {
    Noted& part = noted_part(hash);
    std::shared_lock lk(part.mu);
    if (part.hashes.contains(hash)) return true;
  }
  std::lock_guard lk(held_mu_);
  return held_.contains(hash);
}

Store::Store(std::filesystem::path root, BlockingPool& pool, std::size_t verified_limit)
    : root_(std::move(root)),
      blobs_(root_ / "blobs"),
      tmp_(root_ / "tmp"),
      pool_(pool),
      verified_limit_(verified_limit) {}

Expected<std::shared_ptr<Store>, std::error_code> Store::open(std::filesystem::path root,
                                                              BlockingPool& pool,
                                                              std::size_t verified_limit) {
  std::shared_ptr<Store> store(new Store(std::move(root), pool, verified_limit));
  std::error_code ec;
  std::filesystem::create_directories(store->blobs_, ec);
  if (ec) return unexpected(ec);
  std::filesystem::create_directories(store->tmp_, ec);
  if (ec) return unexpected(ec);
  store->remove_leftovers();
  return store;
}

void Store::remove_leftovers() const {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    if (is_abandoned(it->path())) std::filesystem::remove(it->path(), ignored);
  }
  // Fan-out folders on another file system hold their own temporary files: one metadata query
  // per folder finds them, and only those are listed.
  const auto tmp_st = platform::status(tmp_);
  if (!tmp_st) return;
  for (std::filesystem::directory_iterator it(blobs_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = platform::status(it->path());
    if (!st || st->kind != platform::FileKind::kDirectory || st->device == tmp_st->device)
      continue;
    std::error_code list_ec;
    for (std::filesystem::directory_iterator f(it->path(), list_ec), f_end; !list_ec && f != f_end;
         f.increment(list_ec)) {
      std::error_code ignored;
      if (is_leftover_beside(f->path())) std::filesystem::remove(f->path(), ignored);
    }
  }
}

bool Store::is_leftover_beside(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // "<hash>.<process>.<n>": a hash, then the writer's process and a number.
  if (name.size() < 36 || name[32] != '.' || !is_valid_hash(std::string_view(name).substr(0, 32)))
    return false;
  if (!writer_of(name)) return false;
  const auto st = platform::link_status(path);
  if (!st || st->kind != platform::FileKind::kRegular) return false;
  return is_abandoned(path);
}

BlobCheck Store::check_blob_file(const std::filesystem::path& path, std::string_view hash,
                                 std::uint64_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  auto file = open_blob_file(path);
  if (!file) return BlobCheck::kUnreadable;
  return check_open_blob_file(path, *file, hash, bytes_read);
}

BlobCheck Store::check_open_blob_file(const std::filesystem::path& path, const BlobFile& file,
                                      std::string_view hash, std::uint64_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  const auto actual = hash_of_file(file, bytes_read);
  if (!actual) return BlobCheck::kUnreadable;
  if (*actual == hash) return BlobCheck::kSound;
  drop_damaged(path, hash);
  return BlobCheck::kDamaged;
}

std::filesystem::path Store::blob_path(std::string_view hash) const {
  // Built as one string of the system's own characters: this runs for every read and write. The
  // hash is ASCII, so widening it character by character is exact.
  const auto& blobs = blobs_.native();
  const auto fan_out = hash.substr(0, 2);
  std::filesystem::path::string_type path;
  path.reserve(blobs.size() + hash.size() + 4);
  path.append(blobs);
  path.push_back(std::filesystem::path::preferred_separator);
  path.append(fan_out.begin(), fan_out.end());
  path.push_back(std::filesystem::path::preferred_separator);
  path.append(hash.begin(), hash.end());
  return path;
}

bool Store::has(std::string_view hash) {
  if (!is_valid_hash(hash)) return false;
  // Noted before the file is looked at: a collection that removes the blob after this finds the
  // note, and one that removed it before makes this answer false.
  reliance_.note(hash);
  std::error_code ec;
  return std::filesystem::is_regular_file(blob_path(hash), ec);
}

bool Store::is_blob(std::string_view bytes, std::string_view hash) {
  return content_hash(bytes) == hash;
}

std::optional<std::filesystem::path> Store::file_holding(std::string_view bytes) {
  const std::string hash = content_hash(bytes);
  if (!has(hash)) return std::nullopt;
  auto path = blob_path(hash);
  const auto st = platform::status(path);
  if (!st || st->kind != platform::FileKind::kRegular || st->size != bytes.size()) {
    return std::nullopt;
  }
  return path;
}

std::optional<Store::Read> Store::read_with_mark(const std::filesystem::path& path) {
  auto content = read_file_with_metadata(path);
  if (!content) return std::nullopt;
  return Read{std::move(content->bytes), FileMark{content->size, content->mtime_ns}};
}

std::optional<Store::Read> Store::read_verified(const std::filesystem::path& path,
                                                const std::string& hash,
                                                std::optional<FileMark> trusted) {
  auto read = read_with_mark(path);
  if (!read) return std::nullopt;
  // A file that changed length while being read is never trusted by its mark.
  if (trusted && *trusted == read->mark && read->bytes.size() == read->mark.size) return read;
  // Shrank while being read: not every byte was read, so a mismatch would prove nothing.
  if (read->bytes.size() != read->mark.size) return std::nullopt;
  if (is_blob(read->bytes, hash)) return read;
  drop_damaged(path, hash);
  return std::nullopt;
}

std::optional<Store::FileMark> Store::trusted_mark(const std::string& hash, bool& in_newer) {
  std::lock_guard lk(verified_mu_);
  in_newer = false;
  if (auto it = verified_.find(hash); it != verified_.end()) {
    in_newer = true;
    return it->second;
  }
  if (auto old = verified_before_.find(hash); old != verified_before_.end()) return old->second;
  return std::nullopt;
}

void Store::note_verified(std::string hash, const FileMark& mark,
                          const std::optional<FileMark>& trusted, bool in_newer) {
  if (in_newer && *trusted == mark) return;
  std::lock_guard lk(verified_mu_);
  if (verified_.size() >= verified_limit_ / 2) {
    verified_before_ = std::move(verified_);
    verified_.clear();
  }
  verified_.insert_or_assign(std::move(hash), mark);
}

Task<std::optional<Bytes>> Store::get(std::string hash) {
  if (!is_valid_hash(hash)) co_return std::nullopt;
  reliance_.note(hash);
  auto path = blob_path(hash);
  bool in_newer = false;
  const std::optional<FileMark> trusted = trusted_mark(hash, in_newer);
  auto job = [path = std::move(path), &hash, trusted] {
    return read_verified(path, hash, trusted);
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  if (!result || !*result) co_return std::nullopt;
  Read& read = **result;
  note_verified(std::move(hash), read.mark, trusted, in_newer);
  co_return std::move(read.bytes);
}

std::optional<Store::Opened> Store::open_verified(const std::filesystem::path& path,
                                                  const std::string& hash,
                                                  std::optional<FileMark> trusted,
                                                  std::size_t in_memory_limit) {
  auto in_memory = [&]() -> std::optional<Opened> {
    auto read = read_verified(path, hash, trusted);
    if (!read) return std::nullopt;
    return Opened{BlobBody{std::move(read->bytes), nullptr}, read->mark};
  };
  if (BlobFile::open_count() >= BlobFile::open_limit()) return in_memory();
  auto opened = platform::File::open(path, platform::OpenMode::kRead);
  if (!opened) return std::nullopt;
  const auto st = opened->status();
  if (!st || st->kind != platform::FileKind::kRegular) return std::nullopt;
  const FileMark mark{st->size, st->mtime_ns};
  if (mark.size <= in_memory_limit) {
    (void)opened->close();
    return in_memory();
  }
  auto file = std::make_shared<const BlobFile>(std::move(*opened), mark.size);
  if (!(trusted && *trusted == mark) && check_open_blob_file(path, *file, hash) != BlobCheck::kSound) {
    return std::nullopt;
  }
  return Opened{BlobBody{{}, std::move(file)}, mark};
}

Task<std::optional<BlobBody>> Store::open_blob(std::string hash, std::size_t in_memory_limit) {
  if (!is_valid_hash(hash)) co_return std::nullopt;
  reliance_.note(hash);
  auto path = blob_path(hash);
  bool in_newer = false;
  const std::optional<FileMark> trusted = trusted_mark(hash, in_newer);
  auto job = [path = std::move(path), &hash, trusted, in_memory_limit] {
    return open_verified(path, hash, trusted, in_memory_limit);
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  if (!result || !*result) co_return std::nullopt;
  Opened& opened = **result;
  note_verified(std::move(hash), opened.mark, trusted, in_newer);
  co_return std::move(opened.body);
}

Task<Expected<std::string, std::error_code>> Store::put(std::string_view bytes) {
  std::string hash = content_hash(bytes);
  reliance_.note(hash);
  auto target = blob_path(hash);
  std::error_code ec;
  if (std::filesystem::is_regular_file(target, ec)) co_return hash;

  // One job for the directory, the write and the rename: each waits on the disk, and one trip
  // to the blocking pool costs less than three.
  auto job = [this, &target, &hash, bytes] { return write_blob(target, hash, bytes); };
  auto result = co_await run_blocking(pool_, std::move(job));
  const std::error_code error = result ? *result : make_error_code(Errc::background_task_failed);
  note_write(error);
  if (error) co_return unexpected(error);
  co_return hash;
}

std::filesystem::path Store::download_path() const {
  return tmp_ / ("download" + process_unique_suffix());
}

Task<Expected<std::string, std::error_code>> Store::put_file(TempFile& file, std::string hash) {
  if (!is_valid_hash(hash)) co_return unexpected(std::make_error_code(std::errc::invalid_argument));
  reliance_.note(hash);
  auto target = blob_path(hash);
  std::error_code ec;
  if (std::filesystem::is_regular_file(target, ec)) co_return hash;

  auto job = [&file, &target, &hash]() -> Expected<FileMark, std::error_code> {
    std::error_code failed;
    std::filesystem::create_directories(target.parent_path(), failed);
    if (!failed) {
      failed = file.move_to(target, hash + process_unique_suffix());
      if (failed && holds_blob_already(target, failed, file.size())) failed = {};
    }
    if (failed) return unexpected(failed);
    std::error_code stat_failed;
    const auto st = platform::status(target, &stat_failed);
    if (!st) return unexpected(stat_failed);
    return FileMark{st->size, st->mtime_ns};
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  const std::error_code error = !result    ? make_error_code(Errc::background_task_failed)
                                : !*result ? (*result).error()
                                           : std::error_code();
  note_write(error);
  if (error) co_return unexpected(error);
  bool in_newer = false;
  const std::optional<FileMark> trusted = trusted_mark(hash, in_newer);
  note_verified(hash, **result, trusted, in_newer);
  co_return hash;
}

std::error_code Store::write_blob(const std::filesystem::path& target, std::string_view hash,
                                  std::string_view bytes) {
  std::error_code ec;
  const auto folder = target.parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;
  const std::string name = std::string(hash) + process_unique_suffix();
  std::atomic<bool>& beside = beside_[fan_out_of(hash)];
  if (!beside.load(std::memory_order_relaxed)) {
    const auto tmp = tmp_ / name;
    ec = write_whole_file(tmp, bytes);
    if (!ec) ec = platform::rename_over(tmp, target);
    if (!ec) return ec;
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    if (holds_blob_already(target, ec, bytes.size())) return {};
    if (ec != std::errc::cross_device_link) return ec;
    beside.store(true, std::memory_order_relaxed);
  }
  // The folder is on another file system than tmp_, where no rename from tmp_ reaches: the
  // temporary file goes into the folder itself (a name that is no hash, so no reader takes it).
  ec = replace_file_durably(target, folder / name, bytes);
  return holds_blob_already(target, ec, bytes.size()) ? std::error_code() : ec;
}

void Store::note_write(std::error_code error) {
  bool first_of_its_kind = false;
  {
    std::lock_guard lk(failure_mu_);
    if (!error) {
      last_write_error_.clear();
      return;
    }
    last_write_error_ = error;
    first_of_its_kind = logged_failures_.insert(error).second;
  }
  if (first_of_its_kind) {
    logger::warn(logger::kStore, "store: cannot save downloaded files in {}: {}", root_.string(),
                 error.message());
  }
}

Expected<void, std::error_code> Store::last_write() const {
  std::lock_guard lk(failure_mu_);
  if (last_write_error_) return unexpected(last_write_error_);
  return {};
}

std::size_t Store::verified_count() {
  std::lock_guard lk(verified_mu_);
  return verified_.size() + verified_before_.size();
}

Task<bool> Store::import_file(std::string hash, std::filesystem::path source) {
  if (has(hash)) co_return true;
  if (!is_valid_hash(hash)) co_return false;
  // Copied into <root>/tmp piece by piece and hashed on the way, so that a large shipped file is
  // never held whole in memory.
  struct Copied {
    std::optional<TempFile> file;
    std::string hash;
    std::error_code write_error;
  };
  auto job = [this, &source] {
    Copied copied;
    auto in = open_blob_file(source);
    if (!in) return copied;
    auto tmp = TempFile::create(download_path());
    if (!tmp) {
      copied.write_error = tmp.error();
      return copied;
    }
    ContentHasher hasher;
    std::vector<char> piece(kPiece);
    for (std::uint64_t offset = 0;;) {
      const auto n = in->read_at(offset, piece.data(), piece.size());
      if (n < 0) return copied;
      if (n == 0) break;
      const std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
      hasher.update(bytes);
      if (auto failed = tmp->append(bytes)) {
        copied.write_error = failed;
        return copied;
      }
      offset += static_cast<std::uint64_t>(n);
    }
    copied.hash = hasher.finish();
    copied.file.emplace(std::move(*tmp));
    return copied;
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  if (!result) co_return false;
  Copied& copied = *result;
  if (copied.write_error) note_write(copied.write_error);
  if (!copied.file || copied.hash != hash) co_return false;
  auto stored = co_await put_file(*copied.file, std::move(hash));
  co_return stored.has_value();
}

}  // namespace tess
