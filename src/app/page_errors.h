// What went wrong in the game page, where a game team sees it: page-errors.log in the data
// directory, one line per distinct problem (an uncaught script error, an unhandled promise
// rejection, a script or resource the page's security policy refused, a sound the web view would
// not play), for the current run only. The program's own log (desktop.log) is not touched.
//
// Bounded: at most kMaxLines distinct lines, each at most kMaxLineBytes; a problem seen again is
// counted on its line, not written again, and problems beyond the bound are only counted. So a
// page that throws on every frame leaves one line with a count, never a full disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tess {

class PageErrorLog {
 public:
  static constexpr std::size_t kMaxLines = 100;
  static constexpr std::size_t kMaxLineBytes = 1000;
  static constexpr std::string_view kFileName = "page-errors.log";

  // What add() did with a problem.
  enum class Added {
    kNewLine,  // a line of its own: write soon
    kRepeat,   // counted on its earlier line
    kDropped,  // beyond the bound: counted in the closing line only
  };

  // The log of `data_dir`/page-errors.log. Nothing is written before start().
  explicit PageErrorLog(const std::filesystem::path& data_dir);

  // Empties the file: it holds the current run's problems only.
  std::error_code start();

  // One problem of the page: `kind` (a word such as "error"), the message, where in the page's
  // code it arose (URL with line and column; may be empty) and the page's URL. Control
  // characters, line breaks included, become spaces; an overlong line is cut at a character
  // boundary and ends with "...".
  Added add(std::string_view kind, std::string_view message, std::string_view where,
            std::string_view page);

  // The file's text now: each distinct line in order of first appearance, with " (seen N times)"
  // after a line seen more than once, and at the end, when problems were dropped, a line saying
  // how many.
  std::string text() const;

  // True when add() has changed text() since the last write().
  bool dirty() const { return dirty_; }

  // Replaces the file with text() (whole, through a temporary file). Clears dirty() on success.
  std::error_code write();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::vector<std::string> lines_;               // in order of first appearance
  std::map<std::string, std::size_t, std::less<>> counts_;  // line -> times seen
  std::size_t dropped_ = 0;
  bool dirty_ = false;
};

// `text` as one line of at most `max_bytes` bytes: control characters (line breaks included)
// become spaces; a longer text is cut at a UTF-8 character boundary and ends with "...".
std::string one_line(std::string_view text, std::size_t max_bytes);

}  // namespace tess
