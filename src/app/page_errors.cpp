/*
 * Keeps the page's problems in memory and rewrites the whole log file from them. add() turns a
 * problem into one bounded line and looks it up in counts_, whose keys are the same strings that
 * lines_ holds in order; text() joins the two and write() puts the result on disk. Nothing here
 * locks, so calls on one object must not overlap.
 */
#include "app/page_errors.h"

#include <fmt/core.h>

#include "base/disk.h"

namespace tess {

std::string one_line(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  if (out.size() <= max_bytes) return out;
  constexpr std::string_view kCut = "...";
  // With max_bytes 10, 7 bytes stay before the dots; if out[7] is a continuation byte, the cut
  // moves back so that no character is split.
  std::size_t keep = max_bytes > kCut.size() ? max_bytes - kCut.size() : 0;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  out.resize(keep);
  out.append(kCut.substr(0, std::min(kCut.size(), max_bytes)));
  return out;
}

PageErrorLog::PageErrorLog(const std::filesystem::path& data_dir)
    : path_(data_dir / kFileName) {}

std::error_code PageErrorLog::start() {
  dirty_ = false;
  return write_whole_file(path_, "");
}

PageErrorLog::Added PageErrorLog::add(std::string_view kind, std::string_view message,
                                      std::string_view where, std::string_view page) {
  std::string line = fmt::format("{}: {}", kind, message);
  if (!where.empty() && where != page) fmt::format_to(std::back_inserter(line), " at {}", where);
  fmt::format_to(std::back_inserter(line), " (page {})", page);
  line = one_line(line, kMaxLineBytes);
  // Looked up after cutting, so problems that differ only past the limit share a line, and before
  // the bound, so known lines still count when the log is full.
  if (auto it = counts_.find(line); it != counts_.end()) {
    ++it->second;
    dirty_ = true;
    return Added::kRepeat;
  }
  dirty_ = true;
  if (lines_.size() >= kMaxLines) {
    ++dropped_;
    return Added::kDropped;
  }
  counts_.emplace(line, 1);
  lines_.push_back(std::move(line));
  return Added::kNewLine;
}

std::string PageErrorLog::text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    // add() puts each line in both containers, so the lookup finds it.
    const std::size_t seen = counts_.find(line)->second;
    if (seen > 1) fmt::format_to(std::back_inserter(out), " (seen {} times)", seen);
    out.push_back('\n');
  }
  if (dropped_ > 0) {
    fmt::format_to(std::back_inserter(out),
                   "{} more problems not listed: only the first {} distinct ones are\n", dropped_,
                   kMaxLines);
  }
  return out;
}

std::error_code PageErrorLog::write() {
  auto error = replace_whole_file(path_, text());
  // After a failed write the flag stays set, so a caller can try again.
  if (!error) dirty_ = false;
  return error;
}

}  // namespace tess
