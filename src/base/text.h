// Small text helpers shared by the modules that read protocol lines, names and record files.
// Plain functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// `text` without the spaces, tabs, carriage returns and line feeds at either end.
constexpr std::string_view trim_whitespace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// `text` without the spaces and tabs at either end: HTTP's optional whitespace around a header
// field's value. A carriage return or line feed stays (a field holding one is malformed).
constexpr std::string_view trim_optional_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A path as UTF-8 text, for messages and log lines: on Windows a path is UTF-16, and its narrow
// form would be in the system's ANSI code page.
inline std::string utf8_of(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// `c` in lower case when it is an ASCII capital letter; any other byte as it is. Names in
// protocols (header fields, schemes, codings) are ASCII: no locale takes part.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capital letters in lower case; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether every byte of `text` is a tab or visible ASCII (0x20-0x7E, the space included): a
// header field's value that can be handed on, and shown, as it is.
constexpr bool is_visible_ascii(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Whether `inner` is `root` or lies below it, comparing their names one by one (nothing is
// resolved: give both absolute and normalised). A trailing separator of `root` is no name.
inline bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    if (i == inner.end() || *i != *r) return false;
    ++i;
  }
  return true;
}

// The lines of a text, without their "\n" or "\r\n"; a final line break ends the last line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace tess
