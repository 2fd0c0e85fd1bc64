/*
 * Turns locale names into language tags for the page. preferred_languages() reads the variables
 * through a callback, so its order and fallback rules work on any source of values, and passes
 * each entry to language_tag(), which splits, checks and rebuilds it or gives none. The letter
 * helpers know ASCII only, so results do not depend on the process's own locale.
 */
#include "app/page_language.h"

#include <algorithm>

#include "platform/platform.h"

namespace tess::window {
namespace {

// True for an empty text too, so callers also check the size.
bool is_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The locale modifiers that name a script (glibc's locales use these), and their ISO 15924 codes.
struct Script {
  std::string_view modifier, code;
};
constexpr Script kScripts[] = {
    {"latin", "Latn"},  {"cyrillic", "Cyrl"}, {"devanagari", "Deva"},
    {"arabic", "Arab"}, {"shaw", "Shaw"},     {"mongolian", "Mong"},
};

}  // namespace

std::optional<std::string> language_tag(std::string_view locale) {
  std::string_view modifier;
  // Split from the end: "uz_UZ.UTF-8@cyrillic" loses "@cyrillic", then ".UTF-8", leaving "uz_UZ".
  if (auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view language = locale, territory;
  const auto underscore = locale.find('_');
  if (underscore != std::string_view::npos) {
    language = locale.substr(0, underscore);
    territory = locale.substr(underscore + 1);
  }
  // "C" and "POSIX" fail here: one letter, five letters.
  if (language.size() < 2 || language.size() > 3 || !is_letters(language)) return std::nullopt;
  const bool region_letters = territory.size() == 2 && is_letters(territory);
  const bool region_digits = territory.size() == 3 && is_digits(territory);
  // A bad territory refuses the whole name: "de_" gives none, not "de".
  if (underscore != std::string_view::npos && !region_letters && !region_digits) {
    return std::nullopt;
  }

  std::string tag = lower(language);
  std::string variant;
  const std::string mod = lower(modifier);
  // The script must stand before the region in a tag, so it is appended first: "uz", "uz-Cyrl",
  // then "uz-Cyrl-UZ".
  for (const Script& s : kScripts) {
    if (mod == s.modifier) tag += "-" + std::string(s.code);
  }
  if (mod == "valencia") variant = mod;
  if (!territory.empty()) tag += "-" + upper(territory);
  if (!variant.empty()) tag += "-" + variant;
  return tag;
}

std::vector<std::string> preferred_languages(
    const std::function<std::optional<std::string>(const char*)>& variable) {
  std::vector<std::string> tags;
  auto add = [&](std::string_view locale) {
    auto tag = language_tag(locale);
    // Compared as finished tags, so "de_DE.UTF-8" and "de_DE" count once, at the earlier place.
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
  };
  if (auto list = variable("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Without a colon this takes all that remains; an empty entry, as in "de::fr", gives no tag
      // and is skipped.
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = variable(name);
    if (value && !value->empty()) {
      add(*value);
      // The first non-empty variable decides even when it gives no tag: LC_ALL "C" hides LANG
      // "de_DE", and without LANGUAGE the fallback is used.
      break;
    }
  }
  if (tags.empty()) tags.emplace_back(kFallbackLanguage);
  return tags;
}

std::vector<std::string> preferred_languages() {
  return preferred_languages([](const char* name) { return platform::environment(name); });
}

}  // namespace tess::window
