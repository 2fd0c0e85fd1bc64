// Small text helpers shared by the modules that read protocol lines and record files.
// Plain functions of their arguments; safe from any thread.
#pragma once

#include <string_view>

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

}  // namespace tess
