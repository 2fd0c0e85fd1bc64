#include "game/client.h"

#include <atomic>
#include <utility>

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "game/data_layout.h"
#include "base/disk.h"
#include "base/logger.h"
#include "net/net.h"
#include "store/store.h"

namespace tess {

namespace json {

Sink* FileEntrySink::begin_array(Failure&) {
  count_ = 0;
  return this;
}

Sink* FileEntrySink::element(Failure& f) {
  switch (count_++) {
    case 0:
      hash_.bind(&out_->hash);
      return &hash_;
    case 1:
      size_.bind(&out_->size);
      return &size_;
    default:
      return f.fail(fmt::format("invalid length, expected {}", expected())), nullptr;
  }
}

bool FileEntrySink::end_array(Failure& f) {
  if (count_ == 2) return true;
  return f.fail(fmt::format("invalid length {}, expected {}", count_, expected()));
}

FilesSink::FilesSink()
    : fields_{{"build", &build_, true}, {"files", &files_, true}}, record_("Files", fields_) {}

Sink* FilesSink::begin_object(Failure& f) {
  build_.bind(&out_->build);
  files_.bind(&out_->files);
  return record_.begin_object(f);
}

}  // namespace json

std::optional<Files> parse_files(std::string_view text, std::string* reason) {
  Files files;
  files.files.reserve(entry_count_hint(text));
  json::FilesSink sink;
  sink.bind(&files);
  if (!json::read(text, sink, reason)) return std::nullopt;
  return files;
}

bool append_file_map(std::string& out, const FileMap& files) {
  std::vector<const FileMap::value_type*> sorted;
  sorted.reserve(files.size());
  for (const auto& item : files) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  out.push_back('{');
  bool first = true;
  for (const auto* item : sorted) {
    const auto& [path, entry] = *item;
    if (!first) out.push_back(',');
    first = false;
    if (!json::append_string(out, path)) return false;
    out.append(":[");
    if (!json::append_string(out, entry.hash)) return false;
    out.push_back(',');
    json::append_unsigned(out, entry.size);
    out.push_back(']');
  }
  out.push_back('}');
  return true;
}

std::optional<std::string> write_files(const Files& files) {
  std::string out;
  out.reserve(32 + files.files.size() * 80);
  out.append("{\"build\":");
  if (!json::append_string(out, files.build)) return std::nullopt;
  out.append(",\"files\":");
  if (!append_file_map(out, files.files)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::string encode_path(std::string_view relative_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(relative_path.size());
  for (const char ch : relative_path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string server_path(std::string_view relative_path) {
  return "/" + encode_path(relative_path);
}

// ---- Client ----

Client::Client(std::filesystem::path client_json, std::shared_ptr<Net> net,
               std::shared_ptr<Store> store)
    : client_json_(std::move(client_json)), net_(std::move(net)), store_(std::move(store)) {
  if (auto text = read_whole_file(client_json_)) {
    if (auto files = parse_files(*text))
      current_ = std::make_shared<const Files>(std::move(*files));
  }
}

Task<std::shared_ptr<const Files>> Client::current_build() {
  auto guard = co_await build_lock_.lock_shared();
  std::shared_ptr<const Files> build = current_;
  co_return build;
}

bool Client::all_stored(const Files& files) const {
  for (const auto& [path, entry] : files.files) {
    if (!store_->has(entry.hash)) return false;
  }
  return true;
}

Task<std::shared_ptr<const Files>> Client::refresh_build() {
  auto self = weak_from_this().lock();
  auto check = co_await check_lock_.lock();

  auto document = co_await net_->fetch_document("/files.json", kCheckLimit);
  if (!document) {
    logger::warn(logger::kClient,
                 "client: cannot check for a new build ({}); using the one on disk",
                 document.error().text());
    co_return co_await current_build();
  }
  // Reading the record is a pure function of the bytes, and the server answers the same document
  // check after check: an unchanged document is not read again.
  std::shared_ptr<const Files> next;
  if (last_document_ && last_document_->bytes == *document) {
    next = last_document_->files;
  } else {
    auto parsed = parse_files(*document);
    if (!parsed) co_return co_await current_build();
    next = std::make_shared<const Files>(std::move(*parsed));
    last_document_ = Document{std::move(*document), next};
  }

  // A cache collection that runs now keeps every file of the record until this check has ended:
  // those found stored are relied on from here, whether or not the collection's live set (read
  // before this build became current) names them.
  std::vector<std::string> hashes;
  hashes.reserve(next->files.size());
  for (const auto& [path, entry] : next->files) hashes.push_back(entry.hash);
  auto held = store_->reliance().hold(std::move(hashes));

  auto current = co_await current_build();
  if (current && current->build == next->build && all_stored(*next)) co_return current;

  bool good = true;
  for (const auto& [path, entry] : next->files) {
    if (store_->has(entry.hash)) continue;
    auto body = co_await net_->fetch_file(server_path(path));
    if (!body) {
      logger::warn(logger::kClient, "client: {}: {}", path, body.error().text());
      good = false;
      break;
    }
    if (!Store::is_blob(*body, entry.hash)) {
      logger::warn(logger::kClient,
                   "client: {} does not match files.json; keeping the previous build", path);
      good = false;
      break;
    }
    auto stored = co_await store_->put(*body);
    // A file that cannot be stored spoils the switch, but the rest are still brought in so that
    // the next check has less to fetch.
    if (!stored) good = false;
  }
  if (!good) co_return co_await current_build();

  logger::info(logger::kClient, "client: now on build {}", next->build);
  std::shared_ptr<const Files> replaced;  // the build before, when this is another build
  if (current && current->build != next->build) replaced = current;
  co_await write_client_json(next, std::move(replaced));
  std::shared_ptr<const Files> previous;  // let go of after the lock, not under it
  {
    auto guard = co_await build_lock_.lock();
    previous = std::exchange(current_, next);
  }
  co_return next;
}

Task<void> Client::write_client_json(std::shared_ptr<const Files> files,
                                     std::shared_ptr<const Files> previous) {
  auto tmp = client_json_;
  tmp += process_unique_suffix();
  tmp += ".tmp";
  auto job = [files = std::move(files), previous = std::move(previous), target = client_json_,
              tmp = std::move(tmp)] {
    // Kept before client.json changes, so that the files of the build before stay in the cache.
    if (previous) record_build_switch(CacheDirs(target.parent_path()), *previous);
    auto text = write_files(*files);
    if (!text) return false;
    return !replace_file_durably(target, tmp, *text);
  };
  co_await run_blocking(store_->pool(), std::move(job));
  store_->reliance().note_switch();
}

Task<std::optional<Bytes>> Client::build_file(std::shared_ptr<const Files> build,
                                              std::string path) {
  if (!build) co_return std::nullopt;
  auto it = build->files.find(path);
  if (it == build->files.end()) co_return std::nullopt;
  // `build` keeps the entry alive across the waits below.
  const FileEntry& entry = it->second;
  auto stored = co_await store_->get(entry.hash);
  if (stored) co_return std::move(*stored);
  auto body = co_await net_->fetch_file(server_path(path));
  if (!body) co_return std::nullopt;
  if (!Store::is_blob(*body, entry.hash)) co_return std::nullopt;
  co_await store_->put(*body);
  co_return std::move(*body);
}

Task<void> Client::adopt_build(Files files) {
  // Declared before the guard, so that a dropped record is freed after the lock is released.
  auto adopted = std::make_shared<const Files>(std::move(files));
  auto guard = co_await build_lock_.lock();
  if (!current_) current_ = std::move(adopted);
}

}  // namespace tess
