#include "store/store.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/resource.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/logger.h"
#include "base/runtime.h"
#include "child_process.h"
#include "platform/platform.h"
#include "test_support.h"
#include "write_protect.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using logger::Level;

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb924";
constexpr std::string_view kAbcHash = "ba7816bf8f01cfea414140de5dae2223";

std::string damage_line(std::string_view hash) {
  return fmt::format("store: {} is damaged or was modified; dropping it", hash);
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(ContentHashTest, IsTheFirstHalfOfTheSha256DigestInLowerCaseHex) {
  struct Case {
    std::string input;
    std::string_view hash;
  };
  const Case cases[] = {
      {"", kEmptyHash},
      {"abc", kAbcHash},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039"},  // more than one SHA-256 block
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_hash(c.input), c.hash) << "input of " << c.input.size() << " bytes";
    EXPECT_TRUE(is_valid_hash(content_hash(c.input)));
  }
}

TEST(ContentHashTest, ValidHashIsExactly32LowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {std::string(kEmptyHash), true},
      {"0123456789abcdef0123456789abcdef", true},
      {"E3B0C44298FC1C149AFBF4C8996FB924", false},
      {"e3b0c44298fc1c149afbf4c8996fB924", false},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
      {" e3b0c44298fc1c149afbf4c8996fb924", false},
      {"e3b0c44298fc1c149afbf4c8996fb924 ", false},
      {"e3b0c44298fc1c149afbf4c8996fb92", false},
      {"e3b0c44298fc1c149afbf4c8996fb9244", false},
      {"g3b0c44298fc1c149afbf4c8996fb924", false},
      {"../b0c44298fc1c149afbf4c8996fb924", false},
      {std::string("e3b0c44298fc1c149afbf4c8996fb92\0", 32), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_hash(c.text), c.valid) << '"' << c.text << '"';
}

TEST(StoreOpenTest, CreatesBlobsAndTmpWithParentsAndAcceptsExistingOnes) {
  test::TempDir dir;
  BlockingPool pool(1);
  auto root = dir / "data" / "nested" / "store";
  for (int i = 0; i < 2; ++i) {
    auto store = Store::open(root, pool);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_EQ((*store)->root(), root);
    EXPECT_TRUE(fs::is_directory(root / "blobs"));
    EXPECT_TRUE(fs::is_directory(root / "tmp"));
  }
  EXPECT_EQ(Store::open(root, pool).value()->blob_path(kAbcHash),
            root / "blobs" / "ba" / std::string(kAbcHash));
}

TEST(StoreOpenTest, FailsWhenADirectoryCannotBeMade) {
  for (std::string_view blocked : {"store", "store/blobs", "store/tmp"}) {
    test::TempDir dir;
    BlockingPool pool(1);
    test::write_file(dir / blocked, "a file where a directory belongs");
    auto store = Store::open(dir / "store", pool);
    ASSERT_FALSE(store.has_value()) << blocked;
    EXPECT_TRUE(store.error()) << blocked;
  }
}

// put() as a pair: a task's result must be default-constructible to be run by block_on.
Task<std::pair<std::string, std::error_code>> put_outcome(Store* store, std::string_view bytes) {
  auto hash = co_await store->put(bytes);
  if (!hash) co_return std::pair{std::string(), hash.error()};
  co_return std::pair{std::move(*hash), std::error_code()};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = reopen(); }

  // A store over the same root that has verified nothing yet, as in a new run of the program.
  std::shared_ptr<Store> reopen() {
    auto store = Store::open(root(), rt_.blocking());
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
  }
  fs::path root() const { return dir_ / "store"; }

  std::optional<Bytes> get(std::string_view hash, Store* store = nullptr) {
    return rt_.block_on((store ? store : store_.get())->get(std::string(hash)));
  }
  Expected<std::string, std::error_code> put(std::string_view bytes) {
    auto [hash, error] = rt_.block_on(put_outcome(store_.get(), bytes));
    if (error) return unexpected(error);
    return hash;
  }
  bool import_file(std::string_view hash, const fs::path& source) {
    return rt_.block_on(store_->import_file(std::string(hash), source));
  }
  std::size_t damage_reports(std::string_view hash) const {
    return capture_.count(Level::Warn, logger::kStore, damage_line(hash));
  }

  // Rewrites the file at `path` with `bytes` and gives it the modification time `mtime`.
  // Writes `bytes` over the file at `path` and gives it back its modification time, moved by
  // `shift`, to the system's own precision.
  static void rewrite(const fs::path& path, std::string_view bytes,
                      std::chrono::nanoseconds shift = {}) {
    const std::int64_t mtime = modification_time(path);
    test::write_file(path, bytes);
    test::set_modification_time(path, mtime + shift.count());
  }
  static std::int64_t modification_time(const fs::path& path) {
    const auto status = platform::status(path);
    if (!status) throw std::runtime_error("cannot read the time of " + utf8_of(path));
    return status->mtime_ns;
  }

  test::TempDir dir_;
  Runtime rt_{2, 2};
  logger::Capture capture_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, InvalidHashesNeverTouchTheDisk) {
  // Each text has a file planted where a careless reading of it would look, holding bytes that a
  // case-insensitive or prefix comparison would accept.
  const std::string texts[] = {
      "E3B0C44298FC1C149AFBF4C8996FB924",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      " e3b0c44298fc1c149afbf4c8996fb924",
      "e3b0c44298fc1c149afbf4c8996fb924 ",
      "e3b0c44298fc1c149afbf4c8996fb92",
  };
  for (const auto& text : texts) {
    auto planted = root() / "blobs" / text.substr(0, 2) / text;
    test::write_file(planted, "");
    EXPECT_FALSE(store_->has(text)) << '"' << text << '"';
    EXPECT_EQ(get(text), std::nullopt) << '"' << text << '"';
    EXPECT_EQ(get(text), std::nullopt) << '"' << text << '"';
    EXPECT_TRUE(fs::exists(planted)) << '"' << text << '"';
  }
  EXPECT_FALSE(store_->has("../../etc/passwd"));
  EXPECT_EQ(get("../../etc/passwd"), std::nullopt);
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(StoreTest, PutStoresUnderTheHashAndGetReturnsTheBytes) {
  struct Case {
    Bytes bytes;
    std::string_view hash;
  };
  const Case cases[] = {
      {"", kEmptyHash},
      {"abc", kAbcHash},
      {test::random_bytes(3 << 20, 7), ""},
  };
  for (const auto& c : cases) {
    auto hash = put(c.bytes);
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    if (!c.hash.empty()) {
      EXPECT_EQ(*hash, c.hash);
    }
    auto path = root() / "blobs" / hash->substr(0, 2) / *hash;
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(test::read_file(path), c.bytes);
    EXPECT_TRUE(store_->has(*hash));
    EXPECT_EQ(entries(root() / "tmp"), std::vector<fs::path>{});
    EXPECT_EQ(get(*hash), c.bytes);
    EXPECT_EQ(get(*hash), c.bytes);
  }
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(StoreTest, PutKeepsAnExistingBlobUncheckedAndGetDropsItWhenDamaged) {
  auto path = store_->blob_path(kAbcHash);
  test::write_file(path, "abd");

  EXPECT_EQ(put("abc").value(), kAbcHash);
  EXPECT_EQ(test::read_file(path), "abd");

  EXPECT_EQ(get(kAbcHash), std::nullopt);
  EXPECT_EQ(damage_reports(kAbcHash), 1u);
  EXPECT_FALSE(fs::exists(path));

  // The next put writes it again, and it reads back without another report.
  EXPECT_EQ(put("abc").value(), kAbcHash);
  EXPECT_EQ(get(kAbcHash), "abc");
  EXPECT_EQ(damage_reports(kAbcHash), 1u);
}

// A blob changed behind the program's back so that its mark changes: hashed again and dropped,
// both by a store that had verified it and by one that never read it.
TEST_F(StoreTest, BlobChangedOnDiskIsHashedAgainAndDropped) {
  struct Case {
    const char* what;
    Bytes replacement;
    std::chrono::seconds mtime_shift;
  };
  const Case cases[] = {
      {"longer", "original content!", std::chrono::seconds(0)},
      {"shorter", "original", std::chrono::seconds(0)},
      {"same length, later mtime", "ORIGINAL CONTENT", std::chrono::seconds(5)},
      {"same length, earlier mtime", "ORIGINAL CONTENT", std::chrono::seconds(-5)},
  };
  const Bytes original = "original content";
  for (const auto& c : cases) {
    for (bool verified_first : {true, false}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", c.what, verified_first ? "after a verified read" : "new run"));
      auto hash = put(original).value();
      auto path = store_->blob_path(hash);
      if (verified_first) {
        ASSERT_EQ(get(hash), original);
      }
      auto before = damage_reports(hash);
      rewrite(path, c.replacement, c.mtime_shift);

      auto reader = verified_first ? store_ : reopen();
      EXPECT_EQ(get(hash, reader.get()), std::nullopt);
      EXPECT_EQ(damage_reports(hash), before + 1);
      EXPECT_FALSE(fs::exists(path));
      EXPECT_FALSE(store_->has(hash));
    }
  }
}

TEST_F(StoreTest, SameLengthWithMtimeSetBackIsTrustedUntilANewRun) {
  const Bytes original = "original content";
  const Bytes forged = "forged!! content";
  ASSERT_EQ(original.size(), forged.size());
  auto hash = put(original).value();
  auto path = store_->blob_path(hash);
  ASSERT_EQ(get(hash), original);

  rewrite(path, forged);

  // This run verified the blob and its mark is unchanged: it is not hashed again.
  EXPECT_EQ(get(hash), forged);
  EXPECT_EQ(get(hash), forged);
  EXPECT_EQ(damage_reports(hash), 0u);

  // A new run hashes every blob at its first read.
  auto next_run = reopen();
  EXPECT_EQ(get(hash, next_run.get()), std::nullopt);
  EXPECT_EQ(damage_reports(hash), 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, DirectoryAtABlobPathIsNotABlob) {
  auto path = store_->blob_path(kAbcHash);
  fs::create_directories(path);
  EXPECT_FALSE(store_->has(kAbcHash));
  EXPECT_EQ(get(kAbcHash), std::nullopt);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(capture_.records().empty());

  // Not a regular file, so put tries to write the blob; the rename onto the directory fails.
  auto stored = put("abc");
  EXPECT_FALSE(stored.has_value());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(StoreTest, BlobDeletedBehindTheBackIsAbsentWithoutAReport) {
  auto hash = put("short-lived").value();
  ASSERT_EQ(get(hash), "short-lived");
  fs::remove(store_->blob_path(hash));
  EXPECT_FALSE(store_->has(hash));
  EXPECT_EQ(get(hash), std::nullopt);
  EXPECT_EQ(get(kEmptyHash), std::nullopt);  // never stored at all
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(StoreTest, PutFailsWithTheIoErrorWhenTmpIsGone) {
  auto kept = put("stored before").value();
  fs::remove_all(root() / "tmp");

  auto stored = put("new content");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), std::errc::no_such_file_or_directory) << stored.error().message();
  auto hash = content_hash("new content");
  EXPECT_FALSE(fs::exists(store_->blob_path(hash)));
  EXPECT_FALSE(store_->has(hash));

  // Blobs already in place are unaffected, and storing them again needs no write.
  EXPECT_EQ(get(kept), "stored before");
  EXPECT_EQ(put("stored before").value(), kept);
}

// A download written to a file as it arrived becomes a blob whose fan-out folder the player moved
// to another disk: it is copied there whole and renamed into place, and the download is removed.
// On a disk too small for it the put fails, nothing partial is left beside the blobs, and the
// download stays readable where it was.
TEST_F(StoreTest, PutFileMovesADownloadToAnotherFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no tmpfs, and a virtual disk of its own needs an administrator";
#else
  struct Case {
    std::string size;
    bool fits;
  };
  const Case cases[] = {{"4m", true}, {"64k", false}};
  unsigned seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes bytes = test::random_bytes(1 << 20, ++seed);
    const std::string hash = content_hash(bytes);
    const fs::path disk = dir_ / ("disk-" + c.size);
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, ("size=" + c.size).c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    struct Unmount {
      fs::path point;
      ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{disk};
    const fs::path fan_out = root() / "blobs" / hash.substr(0, 2);
    fs::remove_all(fan_out);
    fs::create_directory_symlink(disk, fan_out);

    auto file = TempFile::create(store_->download_path());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const fs::path download = file->path();
    ASSERT_FALSE(file->append(bytes));
    auto stored = rt_.block_on(store_->put_file(*file, hash));
    if (c.fits) {
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      EXPECT_EQ(file->path(), store_->blob_path(hash));
      EXPECT_FALSE(fs::exists(download));
      EXPECT_EQ(entries(disk), std::vector<fs::path>{disk / hash});
      EXPECT_EQ(get(hash), bytes);
    } else {
      EXPECT_FALSE(stored.has_value());
      EXPECT_EQ(file->path(), download);
      EXPECT_EQ(entries(disk), std::vector<fs::path>{});
      EXPECT_FALSE(store_->has(hash));
      auto reader = file->reader();
      ASSERT_NE(reader, nullptr);
      std::string read(bytes.size(), '\0');
      EXPECT_EQ(reader->read_at(0, read.data(), read.size()),
                static_cast<std::int64_t>(bytes.size()));
      EXPECT_TRUE(read == bytes);
    }
  }
#endif
}

// Temporary files that earlier runs left behind (a crash, a full disk) go at the next start;
// files of writes that may still be under way, in this or another live process, stay.
TEST_F(StoreTest, OpeningRemovesTheLeftoversOfEarlierRunsOnly) {
  const long child = static_cast<long>(test::ended_process_id());  // names no process now
  ASSERT_GT(child, 0);
  const std::string hash(kAbcHash);
  const long self = static_cast<long>(test::this_process_id());
  const test::OtherProcess other;
  const long live = static_cast<long>(other.pid());
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  struct Case {
    std::string name;
    bool old;
    bool kept;
  };
  const Case cases[] = {
      {fmt::format("{}.{}.0", hash, child), false, false},  // its process is gone
      {fmt::format("{}.{}", hash, child), false, false},    // the plain "<hash>.<pid>" form
      {fmt::format("{}.{}.1", hash, live), true, false},    // older than this run
      {fmt::format("{}.{}.2", hash, self), true, false},    // an earlier process with this pid
      {fmt::format("{}.{}.3", hash, live), false, true},    // another program writing now
      {fmt::format("{}.{}.4", hash, self), false, true},    // a write of this run
      {"unnamed", false, true},
      {"unnamed-old", true, false},
  };
  for (const auto& c : cases) {
    test::write_file(root() / "tmp" / c.name, "partial");
    if (c.old) fs::last_write_time(root() / "tmp" / c.name, long_ago);
  }
  fs::create_directories(root() / "tmp" / "folder");
  auto reopened = reopen();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(root() / "tmp" / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(root() / "tmp" / "folder"));
}

TEST_F(StoreTest, DamagedBlobThatCannotBeDeletedIsReportedAtEveryRead) {
  auto hash = put("the real bytes").value();
  auto path = store_->blob_path(hash);
  test::write_file(path, "damaged bytes!");
  {
#ifdef _WIN32
    // Windows: a file that another program holds open, sharing it for reading only, can be read
    // but not deleted.
    test::FileInUse in_use(path, test::FileInUse::Sharing::kReading);
    ASSERT_TRUE(in_use.active());
#else
    test::WriteProtect fan_out(path.parent_path());
    if (!fan_out.active())
      GTEST_SKIP() << "cannot keep the blob from being deleted: " << fan_out.reason();
#endif
    for (std::size_t read = 1; read <= 3; ++read) {
      EXPECT_EQ(get(hash), std::nullopt);
      EXPECT_EQ(damage_reports(hash), read);
      EXPECT_TRUE(fs::exists(path));
    }
  }
  // Once it can be deleted, the next read removes it.
  EXPECT_EQ(get(hash), std::nullopt);
  EXPECT_EQ(damage_reports(hash), 4u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, ImportFile) {
  const Bytes shipped = "a shipped file";
  const auto shipped_hash = content_hash(shipped);
  test::write_file(dir_ / "seed" / "shipped", shipped);
  const Bytes large = test::random_bytes(700'000, 3);
  test::write_file(dir_ / "seed" / "large", large);
  fs::create_directories(dir_ / "seed" / "a-directory");

  struct Case {
    const char* what;
    std::string hash;
    fs::path source;
    bool result;
  };
  const Case cases[] = {
      {"source whose content has another hash", content_hash("something else"),
       dir_ / "seed" / "shipped", false},
      {"hash in upper case", "E3B0C44298FC1C149AFBF4C8996FB924", dir_ / "seed" / "empty", false},
      {"missing source", shipped_hash, dir_ / "seed" / "missing", false},
      {"source is a directory", shipped_hash, dir_ / "seed" / "a-directory", false},
      {"matching source", shipped_hash, dir_ / "seed" / "shipped", true},
      {"matching source of many pieces", content_hash(large), dir_ / "seed" / "large", true},
      // Already stored: the source is not even read.
      {"stored blob, missing source", shipped_hash, dir_ / "seed" / "missing", true},
  };
  test::write_file(dir_ / "seed" / "empty", "");
  for (const auto& c : cases) {
    EXPECT_EQ(import_file(c.hash, c.source), c.result) << c.what;
    EXPECT_EQ(store_->has(c.hash), c.result) << c.what;
  }
  EXPECT_EQ(get(shipped_hash), shipped);
  EXPECT_TRUE(get(content_hash(large)) == large);
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
  EXPECT_TRUE(capture_.records().empty());

  fs::remove_all(root() / "tmp");
  test::write_file(dir_ / "seed" / "other", "another shipped file");
  EXPECT_FALSE(import_file(content_hash("another shipped file"), dir_ / "seed" / "other"));
}

Task<std::string> put_task(Store* store, const Bytes* bytes) {
  auto hash = co_await store->put(*bytes);
  co_return hash ? *hash : "error: " + hash.error().message();
}

enum class Seen { None, Bytes, Other };

Task<Seen> get_task(Store* store, std::string hash, const Bytes* bytes) {
  auto got = co_await store->get(std::move(hash));
  co_return !got ? Seen::None : *got == *bytes ? Seen::Bytes : Seen::Other;
}

// Many puts of the same new bytes at once, with gets of them in between: every put succeeds and
// no reader ever meets a partial blob.
TEST_F(StoreTest, ConcurrentPutsAndGetsOfTheSameBytes) {
  constexpr int kRounds = 12;
  constexpr int kPuts = 24;
  constexpr int kGets = 24;
  for (int round = 0; round < kRounds; ++round) {
    const Bytes bytes = test::random_bytes((256 << 10) + round * 4099, round);
    const auto hash = content_hash(bytes);
    std::vector<std::shared_ptr<SharedResult<std::string>>> puts;
    std::vector<std::shared_ptr<SharedResult<Seen>>> gets;
    for (int i = 0; i < std::max(kPuts, kGets); ++i) {
      if (i < kPuts) puts.push_back(spawn_shared(rt_.executor(), put_task(store_.get(), &bytes)));
      if (i < kGets)
        gets.push_back(spawn_shared(rt_.executor(), get_task(store_.get(), hash, &bytes)));
    }
    for (auto& p : puts) EXPECT_EQ(rt_.block_on(p->wait()), hash) << "round " << round;
    int found = 0;
    for (auto& g : gets) {
      auto seen = rt_.block_on(g->wait());
      ASSERT_TRUE(seen.has_value());
      EXPECT_NE(*seen, Seen::Other) << "round " << round;
      found += *seen == Seen::Bytes;
    }
    EXPECT_EQ(get(hash), bytes) << "round " << round;
    EXPECT_EQ(damage_reports(hash), 0u) << "round " << round << ", " << found << " gets found it";
  }
  EXPECT_EQ(entries(root() / "tmp"), std::vector<fs::path>{});
  EXPECT_TRUE(capture_.records().empty());
}

// The marks of verified blobs are kept for the most recent reads only: reading more blobs than
// the table holds keeps it within its limit, and every read still returns the right bytes,
// hashing again what has fallen out of the table.
TEST(StoreVerifiedTableTest, HoldsAtMostItsLimitAndBlobsReadOftenStayTrusted) {
  Runtime rt{2, 2};
  test::TempDir dir;
  constexpr std::size_t kLimit = 8;
  auto opened = Store::open(dir / "store", rt.blocking(), kLimit);
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  std::vector<Bytes> blobs;
  for (unsigned i = 0; i < 40; ++i) {
    blobs.push_back(test::random_bytes(1000 + i, i));
    ASSERT_TRUE(rt.block_on(store->put(blobs.back())).has_value());
  }
  auto get = [&](const Bytes& bytes) { return rt.block_on(store->get(content_hash(bytes))); };
  const Bytes& often = blobs[0];
  for (int round = 0; round < 3; ++round) {
    for (const auto& bytes : blobs) {
      EXPECT_EQ(get(bytes), bytes);
      EXPECT_EQ(get(often), often);
      EXPECT_LE(store->verified_count(), kLimit);
    }
  }
  // The blob read all along is still trusted by its mark: the same length and time with other
  // bytes behind them pass unnoticed (as for any verified blob), while a blob that fell out of
  // the table is hashed again and dropped.
  const auto often_path = store->blob_path(content_hash(often));
  const auto stale_path = store->blob_path(content_hash(blobs[1]));
  for (const auto& path : {often_path, stale_path}) {
    const auto mtime = platform::status(path).value().mtime_ns;
    Bytes other = test::read_file(path);
    other[0] = static_cast<char>(other[0] ^ 1);
    test::write_file(path, other);
    test::set_modification_time(path, mtime);
  }
  EXPECT_TRUE(get(often).has_value());
  EXPECT_EQ(get(blobs[1]), std::nullopt);
}

// The whole of a blob file's bytes, read back in pieces as the web view reads a body.
Bytes read_body(const BlobFile& file) {
  Bytes out;
  char piece[8192];
  while (true) {
    const auto n = file.read_at(out.size(), piece, sizeof piece);
    if (n <= 0) break;
    out.append(piece, static_cast<std::size_t>(n));
  }
  return out;
}

// A large blob is handed on as its verified file, a small one as bytes; a damaged blob is
// dropped whether it is read whole or in pieces, by a store that trusted it and by a new one; the
// file handed on keeps the bytes that were verified when another file is renamed over the path.
TEST_F(StoreTest, OpenBlobHandsOnLargeBlobsAsTheirVerifiedFile) {
  auto open = [&](const std::string& hash, Store* store = nullptr) {
    return rt_.block_on((store ? store : store_.get())->open_blob(hash));
  };
  const Bytes small = test::random_bytes(Store::kInMemoryLimit, 1);
  const Bytes large = test::random_bytes((3 << 20) + 17, 2);
  for (const Bytes* bytes : {&small, &large}) {
    SCOPED_TRACE(bytes->size());
    const auto hash = put(*bytes).value();
    for (bool trusted : {false, true}) {
      auto body = open(hash);
      ASSERT_TRUE(body.has_value());
      if (bytes == &small) {
        EXPECT_EQ(body->file, nullptr);
        EXPECT_EQ(body->bytes, *bytes);
      } else {
        ASSERT_NE(body->file, nullptr) << (trusted ? "trusted" : "first read");
        EXPECT_TRUE(body->bytes.empty());
        EXPECT_EQ(body->file->size(), bytes->size());
        EXPECT_EQ(read_body(*body->file), *bytes);
      }
    }
  }
  // get() trusts what open_blob() verified, and the other way round.
  const auto large_hash = content_hash(large);
  EXPECT_EQ(get(large_hash), large);

  // Damaged in the same length with another time, and cut short: dropped with one report each,
  // by the store that had verified it and by a new run.
  struct Case {
    const char* what;
    bool cut;
    bool new_run;
  };
  const Case cases[] = {{"flipped byte", false, false},
                        {"flipped byte", false, true},
                        {"cut short", true, false},
                        {"cut short", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.what, c.new_run ? "new run" : "verified before"));
    ASSERT_EQ(put(large).value(), large_hash);
    ASSERT_TRUE(open(large_hash).has_value());
    const auto path = store_->blob_path(large_hash);
    Bytes damaged = c.cut ? large.substr(0, large.size() - 1) : large;
    if (!c.cut) damaged[large.size() / 2] = static_cast<char>(damaged[large.size() / 2] ^ 1);
    rewrite(path, damaged, std::chrono::seconds(3));
    const auto before = damage_reports(large_hash);
    auto reader = c.new_run ? reopen() : store_;
    EXPECT_EQ(open(large_hash, reader.get()), std::nullopt);
    EXPECT_EQ(damage_reports(large_hash), before + 1);
    EXPECT_FALSE(fs::exists(path));
  }

  // A body already handed on reads the verified bytes to its end while the blob's path is
  // replaced or removed: by the system's own calls, as another writer of the store replaces and
  // removes files (on Windows, std::filesystem::rename cannot replace a file that is open).
  ASSERT_EQ(put(large).value(), large_hash);
  auto body = open(large_hash);
  ASSERT_TRUE(body.has_value() && body->file);
  const auto path = store_->blob_path(large_hash);
  test::write_file(root() / "other", test::random_bytes(large.size(), 9));
  const auto replaced = platform::rename_over(root() / "other", path);
  if (test::under_wine() && replaced) {
    // Wine has no POSIX rename semantics: a file another handle holds cannot be replaced there
    // (Windows 10 replaces it).
    std::cout << "[ SKIPPED  ] the open blob replaced: Wine cannot replace a file a handle holds\n";
  } else {
    ASSERT_FALSE(replaced) << replaced.message();
  }
  EXPECT_EQ(read_body(*body->file), large);
  ASSERT_FALSE(platform::remove_file(path));
  EXPECT_EQ(read_body(*body->file), large);
}

// Bodies held open never take more than half of the process's descriptors: past that, large
// blobs come in memory, and files are handed on again once bodies are done.
TEST_F(StoreTest, OpenBlobFilesStayWithinHalfTheDescriptorLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no small limit of open files that a process could lower";
#else
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<Bytes> blobs;
  std::vector<std::string> hashes;
  for (unsigned i = 0; i < 8; ++i) {
    blobs.push_back(test::random_bytes(Store::kInMemoryLimit + 1 + i, 20 + i));
    hashes.push_back(put(blobs.back()).value());
  }
  // A limit with room for a few dozen blob files beside what the process has open already.
  std::size_t open_now = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  struct rlimit lowered = saved;
  lowered.rlim_cur = 2 * (open_now + 32);
  ASSERT_LE(lowered.rlim_cur, saved.rlim_max);
  const std::size_t room = lowered.rlim_cur / 2 - BlobFile::open_count();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The limit goes back however the test ends.
  struct Restore {
    const struct rlimit& saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};
  std::vector<BlobBody> held;
  std::size_t files = 0;
  for (std::size_t i = 0; i < room + 3; ++i) {
    auto body = rt_.block_on(store_->open_blob(hashes[i % hashes.size()]));
    ASSERT_TRUE(body.has_value());
    const Bytes& want = blobs[i % blobs.size()];
    if (body->file) {
      ++files;
      EXPECT_EQ(read_body(*body->file), want);
    } else {
      EXPECT_EQ(body->bytes, want);
    }
    held.push_back(std::move(*body));
  }
  EXPECT_EQ(files, room);
  EXPECT_LE(BlobFile::open_count(), BlobFile::open_limit());
  held.clear();
  auto again = rt_.block_on(store_->open_blob(hashes[0]));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->file, nullptr);
#endif
}

}  // namespace
}  // namespace tess
