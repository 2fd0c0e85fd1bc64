/*
 * Keeps blobs as files named by a hash of their content, under a root folder that also holds
 * temporary files. put writes a temporary file and renames it into place; get reads a blob back
 * and checks it against its name. To spare repeated hashing, get remembers the size and
 * modification time of files it has verified, in two maps guarded by verified_mu_. File reads and
 * writes run as jobs on the blocking pool.
 */
#include "store.h"

#include <openssl/evp.h>

#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "disk.h"
#include "logger.h"

namespace tess {

namespace {

// Fetched once: naming the digest on every call would look it up again each time.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// Numbers the temporary files of this process, so that no two writes share one.
std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

// The name is the first 16 bytes of the SHA-256 digest as 32 lower-case hex digits; a byte of 0xaf
// becomes "af".
std::string content_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, sha256(), nullptr) != 1 || len < 16) {
    // Only a broken crypto library gets here; no hash could name these bytes.
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

// Accepts exactly the form content_hash writes. Upper-case digits are refused, and text that
// passes holds no separators or dots, so it is fit for use in a path.
bool is_valid_hash(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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
  return store;
}

// Files a blob in a folder named by its first two digits: "ab12..." goes to blobs/ab/ab12...
std::filesystem::path Store::blob_path(std::string_view hash) const {
  // Built as one string: this runs for every read and write.
  const auto& blobs = blobs_.native();
  std::string path;
  // The extra 4 covers the two folder digits and the two slashes.
  path.reserve(blobs.size() + hash.size() + 4);
  path.append(blobs).append("/").append(hash.substr(0, 2)).append("/").append(hash);
  return path;
}

bool Store::has(std::string_view hash) const {
  if (!is_valid_hash(hash)) return false;
  std::error_code ec;
  // The error code overload makes a failed lookup count as absent instead of throwing.
  return std::filesystem::is_regular_file(blob_path(hash), ec);
}

std::optional<Store::Read> Store::read_with_mark(const std::filesystem::path& path) {
  auto content = read_file_with_metadata(path);
  if (!content) return std::nullopt;
  return Read{std::move(content->bytes), FileMark{content->size, content->mtime_ns}};
}

// Hashes the content unless the file still has the mark it had when last verified.
std::optional<Store::Read> Store::read_verified(const std::filesystem::path& path,
                                                const std::string& hash,
                                                std::optional<FileMark> trusted) {
  auto read = read_with_mark(path);
  if (!read) return std::nullopt;
  // A file that changed length while being read is never trusted by its mark.
  if (trusted && *trusted == read->mark && read->bytes.size() == read->mark.size) return read;
  if (content_hash(read->bytes) == hash) return read;
  logger::warn(logger::kStore, "store: {} is damaged or was modified; dropping it", hash);
  std::error_code ignored;
  // put skips a blob whose file exists, so a damaged one has to go before the content can be
  // stored again.
  std::filesystem::remove(path, ignored);
  return std::nullopt;
}

Task<std::optional<Bytes>> Store::get(std::string hash) {
  if (!is_valid_hash(hash)) co_return std::nullopt;
  auto path = blob_path(hash);
  std::optional<FileMark> trusted;
  bool in_newer = false;
  {
    std::lock_guard lk(verified_mu_);
    if (auto it = verified_.find(hash); it != verified_.end()) {
      trusted = it->second;
      in_newer = true;
    } else if (auto old = verified_before_.find(hash); old != verified_before_.end()) {
      trusted = old->second;
    }
  }
  // The job refers to this coroutine's own hash parameter, which lives on while the coroutine is
  // suspended; it is moved from only after the job ends.
  auto job = [path = std::move(path), &hash, trusted] {
    return read_verified(path, hash, trusted);
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  if (!result || !*result) co_return std::nullopt;
  Read& read = **result;
  // A mark found only in the older map is recorded again in the newer one, so blobs in use survive
  // the next rotation.
  if (!in_newer || !(*trusted == read.mark)) {
    std::lock_guard lk(verified_mu_);
    // Rotates before inserting: with a limit of 1000, the newer map becomes the older one at 500
    // entries and the previous older one is dropped. A lost mark costs only another hash on the
    // next read.
    if (verified_.size() >= verified_limit_ / 2) {
      verified_before_ = std::move(verified_);
      verified_.clear();
    }
    verified_.insert_or_assign(std::move(hash), read.mark);
  }
  co_return std::move(read.bytes);
}

// The bytes are a view used by the job, so the caller keeps them alive until the task completes.
Task<Expected<std::string, std::error_code>> Store::put(std::string_view bytes) {
  std::string hash = content_hash(bytes);
  auto target = blob_path(hash);
  std::error_code ec;
  // Equal content has an equal name, so an existing file is taken as this blob without being read.
  if (std::filesystem::is_regular_file(target, ec)) co_return hash;

  auto tmp = tmp_ / fmt::format("{}.{}.{}", hash, current_process_id(),
                                g_write_counter.fetch_add(1, std::memory_order_relaxed));
  // One job for the directory, the write and the rename: each waits on the disk, and one trip
  // to the blocking pool costs less than three.
  auto job = [&target, &tmp, bytes]() -> std::error_code {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec;
    ec = write_whole_file(tmp, bytes);
    if (ec) return ec;
    // The rename comes last, so the final name appears only after the whole content has been
    // written.
    std::filesystem::rename(tmp, target, ec);
    return ec;
  };
  auto result = co_await run_blocking(pool_, std::move(job));
  if (!result) co_return unexpected(make_error_code(Errc::background_task_failed));
  if (*result) co_return unexpected(*result);
  co_return hash;
}

// A hash used again after a rotation can be in both maps and then counts twice.
std::size_t Store::verified_count() {
  std::lock_guard lk(verified_mu_);
  return verified_.size() + verified_before_.size();
}

// Returns true without reading the source when the blob is already here. Otherwise the source must
// hash to the expected name before it is stored, so a malformed hash always ends in false.
Task<bool> Store::import_file(std::string hash, std::filesystem::path source) {
  if (has(hash)) co_return true;
  auto job = [&source] { return read_file_with_metadata(source); };
  auto content = co_await run_blocking(pool_, std::move(job));
  if (!content || !*content) co_return false;
  const Bytes& bytes = (*content)->bytes;
  if (content_hash(bytes) != hash) co_return false;
  auto stored = co_await put(bytes);
  co_return stored.has_value();
}

}  // namespace tess
