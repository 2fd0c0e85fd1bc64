#include "game/assets.h"

#include <utility>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/logger.h"
#include "game/client.h"
#include "game/data_layout.h"
#include "platform/platform.h"

namespace tess {

namespace {

AssetResult found(Bytes bytes) {
  return AssetResult{AssetResult::Kind::kFound, std::move(bytes)};
}

// What a failed download means to the page: a refusal of the server is "not found", anything
// else "failed".
AssetResult download_error(const FetchError& error) {
  return AssetResult{error.kind() == FetchError::Kind::Status ? AssetResult::Kind::kNotFound
                                                              : AssetResult::Kind::kFailed,
                     {}};
}

// Downloads larger than this go to a file as they arrive rather than into memory: twelve at
// once then hold at most 48 MB, whatever the size of the files.
constexpr std::size_t kDownloadInMemoryLimit = 4 << 20;

// Blocking: the URL-cache entry at `file` as `body` asks: with kOpenFile a large one as its file
// held open, otherwise its bytes. None if it cannot be read.
std::optional<AssetResult> read_entry(const std::filesystem::path& file, AssetBody body) {
  if (body == AssetBody::kOpenFile && BlobFile::open_count() < BlobFile::open_limit()) {
    auto opened = open_blob_file(file);
    if (opened && opened->size() > Store::kInMemoryLimit) {
      AssetResult result = found({});
      result.file = std::move(opened);
      return result;
    }
  }
  auto bytes = read_whole_file(file);
  if (!bytes) return std::nullopt;
  return found(std::move(*bytes));
}

}  // namespace

Assets::Assets(AssetsPaths paths, std::optional<std::string> initial_stamp,
               std::shared_ptr<Net> net, std::shared_ptr<Store> store, BlockingPool& pool,
               ManifestOptions manifest_options)
    : manifest_(std::move(paths.manifests_dir), net, pool, manifest_options),
      stamp_file_(std::move(paths.stamp_file)),
      urlcache_dir_(std::move(paths.urlcache_dir)),
      stamp_(std::move(initial_stamp)),
      net_(std::move(net)),
      store_(std::move(store)),
      pool_(pool) {}

Task<std::optional<std::string>> Assets::current_stamp() {
  auto reading = co_await stamp_mu_.lock_shared();
  co_return stamp_;
}

Task<void> Assets::set_stamp(std::string text) {
  if (!is_valid_stamp(text)) co_return;
  auto writing = co_await stamp_mu_.lock();
  if (stamp_ == text) co_return;
  std::optional<std::string> previous = std::exchange(stamp_, text);
  // Written while readers are held back, so the file never lags behind a stamp that was seen;
  // replaced whole, so that a crash never leaves the next start without a stamp. The stamp before
  // is kept first, so that its assets stay in the cache.
  auto write = [this, &text, &previous] {
    record_stamp_switch(CacheDirs::of_stamp_file(stamp_file_), previous);
    (void)replace_whole_file(stamp_file_, text);
    // Before any reader sees the new stamp: a collection running now reads the records again.
    store_->reliance().note_switch();
  };
  co_await run_blocking(pool_, std::move(write));
  writing.release();
  // The records of older stamps would otherwise pile up, one stamp a release, for as long as
  // the program runs.
  co_await manifest_.forget_stamps_except(std::move(text), std::move(previous));
}

Task<Lookup> Assets::lookup_asset(std::string stamp, std::string path) {
  co_return co_await manifest_.lookup_asset(std::move(stamp), std::move(path));
}

Task<void> Assets::set_seed_table(std::map<std::string, std::string> table) {
  auto writing = co_await seed_mu_.lock();
  seed_ = std::move(table);
}

Task<AssetResult> Assets::get_asset(std::string path, std::optional<std::string> stamp,
                                    AssetMode mode, AssetBody body) {
  if (!stamp) {
    auto current = co_await current_stamp();
    stamp = std::move(current);
  }
  std::string server_path = stamp ? fmt::format("/assets/v1/s.{}/{}", *stamp, encode_path(path))
                                  : fmt::format("/assets/v1/{}", encode_path(path));

  Lookup lookup;  // kUnresolved: what a request without any stamp counts as
  if (stamp) {
    auto answer = co_await manifest_.lookup_asset(*stamp, path);
    lookup = std::move(answer);
  }

  std::optional<std::string> seed_hash;
  {
    auto reading = co_await seed_mu_.lock_shared();
    if (auto it = seed_.find(path); it != seed_.end()) seed_hash = it->second;
  }

  std::optional<std::string> expected;
  switch (lookup.kind) {
    case LookupKind::kListed:
      expected = std::move(lookup.hash);
      break;
    case LookupKind::kNotListed:
      // The manifest is the authority for its stamp; the seed may describe another version.
      break;
    case LookupKind::kUnresolved:
      expected = std::move(seed_hash);
      break;
  }
  if (expected) {
    co_return co_await get_verified(std::move(path), std::move(server_path), std::move(*expected),
                                    mode, body);
  }
  co_return co_await get_unverified(std::move(path), std::move(stamp), std::move(server_path), mode,
                                    body);
}

Task<std::optional<AssetResult>> Assets::from_store(std::string hash, AssetBody body) {
  if (body == AssetBody::kOpenFile) {
    auto opened = co_await store_->open_blob(std::move(hash));
    if (!opened) co_return std::nullopt;
    AssetResult result = found(std::move(opened->bytes));
    result.file = std::move(opened->file);
    co_return result;
  }
  auto stored = co_await store_->get(std::move(hash));
  if (!stored) co_return std::nullopt;
  co_return found(std::move(*stored));
}

Task<AssetResult> Assets::get_verified(std::string path, std::string server_path, std::string hash,
                                       AssetMode mode, AssetBody body_wanted) {
  auto stored = co_await from_store(hash, body_wanted);
  if (stored) co_return std::move(*stored);

  auto downloading = co_await download_locks_.lock(hash);
  // Whoever held the lock before may have stored it meanwhile.
  auto stored_meanwhile = co_await from_store(hash, body_wanted);
  if (stored_meanwhile) co_return std::move(*stored_meanwhile);

  auto fetched = co_await download(std::move(server_path), mode, store_->download_path());
  if (!fetched) co_return download_error(fetched.error());
  const bool matches =
      fetched->file ? fetched->file_hash == hash : Store::is_blob(fetched->bytes, hash);
  if (!matches) {
    logger::warn(logger::kAssets, "assets: {} does not match the manifest", path);
  } else if (fetched->file) {
    // A failed put only means the next request downloads again; this one is served from the
    // download all the same.
    auto put = co_await store_->put_file(*fetched->file, hash);
    (void)put;
  } else {
    auto put = co_await store_->put(fetched->bytes);
    (void)put;
  }
  if (fetched->file) co_return co_await from_download(*fetched->file, body_wanted);
  co_return found(std::move(fetched->bytes));
}

Task<AssetResult> Assets::from_download(const TempFile& file, AssetBody body) {
  if (body == AssetBody::kOpenFile) {
    if (auto reader = file.reader()) {
      AssetResult result = found({});
      result.file = std::move(reader);
      co_return result;
    }
  }
  auto read = [&file] { return read_whole_file(file.path()); };
  auto bytes = co_await run_blocking(pool_, std::move(read));
  if (!bytes || !*bytes) co_return AssetResult{AssetResult::Kind::kFailed, {}};
  co_return found(std::move(**bytes));
}

// GCC 12 inlines Asio's coroutine-frame operator new here and then takes the frame's own operator
// delete for a mismatch; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<AssetResult> Assets::get_unverified(std::string path, std::optional<std::string> stamp,
                                         std::string server_path, AssetMode mode,
                                         AssetBody body_wanted) {
  const std::string name = content_hash(fmt::format("{}|{}", stamp.value_or(""), path));
  const auto file = urlcache_dir_ / name;
  auto read = [&file, body_wanted] { return read_entry(file, body_wanted); };

  auto cached = co_await run_blocking(pool_, read);
  if (cached && *cached) co_return std::move(**cached);

  auto downloading = co_await download_locks_.lock(name);
  auto cached_meanwhile = co_await run_blocking(pool_, read);
  if (cached_meanwhile && *cached_meanwhile) co_return std::move(**cached_meanwhile);

  // Readers must never see a partial file: the body is written beside the entry (a large one
  // while it arrives), then renamed over it. Failures only mean the next request downloads
  // again. The temporary file is named after this process, so that the cache collection knows it
  // is in use (urlcache_download_path).
  const auto tmp = urlcache_download_path(file);
  auto fetched = co_await download(std::move(server_path), mode, tmp);
  if (!fetched) co_return download_error(fetched.error());
  FetchedBody& got = *fetched;
  auto keep = [&file, &tmp, &got, &stamp] {
    // The entry's stamp is recorded before the entry appears, so that no entry is ever without
    // it (entries of earlier versions of the program have none).
    std::error_code failed = replace_whole_file(urlcache_stamp_record(file), stamp.value_or(""));
    if (failed) return failed;
    if (got.file) {
      return got.file->move_to(file, file.filename().string() + process_unique_suffix() + ".tmp");
    }
    failed = write_whole_file(tmp, got.bytes);
    if (!failed) failed = platform::rename_over(tmp, file);
    if (failed) std::filesystem::remove(tmp, failed);
    return failed;
  };
  auto kept = co_await run_blocking(pool_, std::move(keep));
  (void)kept;
  if (got.file) co_return co_await from_download(*got.file, body_wanted);
  co_return found(std::move(got.bytes));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Task<Expected<FetchedBody, FetchError>> Assets::download(std::string server_path, AssetMode mode,
                                                         std::filesystem::path spill) {
  SpillTo to{std::move(spill), kDownloadInMemoryLimit};
  co_return co_await net_->fetch_file_to(std::move(server_path), std::move(to),
                                         mode == AssetMode::kBackground);
}

Task<Assets::TableSizes> Assets::table_sizes() {
  TableSizes sizes;
  sizes.download_locks = download_locks_.size();
  sizes.manifest = co_await manifest_.table_sizes();
  co_return sizes;
}

Task<void> Assets::prefetch_asset(std::string stamp, std::string path) {
  auto lookup = co_await manifest_.lookup_asset(stamp, path);
  if (lookup.kind == LookupKind::kListed && store_->has(lookup.hash)) co_return;
  // As a file: a large asset is not read back into memory only to be dropped.
  auto dropped = co_await get_asset(std::move(path), std::move(stamp), AssetMode::kBackground,
                                    AssetBody::kOpenFile);
  (void)dropped;
}

}  // namespace tess
