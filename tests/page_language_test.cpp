/*
 * Checks two functions from tables of input and expected output: language_tag, which turns one
 * POSIX locale name into a language tag or nothing, and preferred_languages, which reads locale
 * variables through a callback and returns tags in order of preference. The callback looks names
 * up in each case's own map, so the real environment plays no part.
 */
#include "app/page_language.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tess::window {
namespace {

TEST(LanguageTag, FromLocaleNames) {
  struct Case {
    const char* locale;
    const char* tag;  // nullptr: none
  };
  // The modifier after @ decides its place: latin becomes a script before the region (sr_RS@latin
  // gives sr-Latn-RS), valencia a variant at the end, euro nothing. Malformed names give no tag,
  // nor does de-DE, which has no underscore.
  const Case cases[] = {
      {"de_DE.UTF-8", "de-DE"},
      {"pt_BR", "pt-BR"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"sr_RS.UTF-8@latin", "sr-Latn-RS"},
      {"uz_UZ@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES@valencia", "ca-ES-valencia"},
      {"de_DE@euro", "de-DE"},
      {"fr", "fr"},
      {"EN_us", "en-US"},
      {"ast_ES.UTF-8", "ast-ES"},
      {"es_419", "es-419"},
      {"C", nullptr},
      {"C.UTF-8", nullptr},
      {"POSIX", nullptr},
      {"", nullptr},
      {"english", nullptr},
      {"de_DEU", nullptr},
      {"d3_DE", nullptr},
      {"de_", nullptr},
      {"de-DE", nullptr},
  };
  for (const auto& c : cases) {
    auto tag = language_tag(c.locale);
    if (c.tag) {
      EXPECT_EQ(tag, std::optional<std::string>(c.tag)) << c.locale;
    } else {
      EXPECT_EQ(tag, std::nullopt) << c.locale << " gave " << tag.value_or("");
    }
  }
}

TEST(PreferredLanguages, FromTheEnvironmentInGettextsOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> expected;
  };
  // LANGUAGE is a colon-separated list: sr@latin::C:fr loses its empty entry and C, then
  // LANG=de_AT adds de-AT last. A tag already listed, like pt-BR, is not repeated.
  const Case cases[] = {
      {{}, {"en-US"}},
      {{{"LANG", "C.UTF-8"}}, {"en-US"}},
      {{{"LANG", "POSIX"}, {"LANGUAGE", ""}}, {"en-US"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr-FR"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "it_IT"}}, {"it-IT"}},
      // An empty variable counts as unset; a set one that names no language ends the search.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de-DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, {"en-US"}},
      {{{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR", "pt", "en"}},
      {{{"LANGUAGE", "sr@latin::C:fr"}, {"LANG", "de_AT.UTF-8"}}, {"sr-Latn", "fr", "de-AT"}},
  };
  for (const auto& c : cases) {
    auto got = preferred_languages([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      // Unset and empty reach the function as different values, so treating them alike is its own
      // job.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string described;
    for (const auto& [name, value] : c.env) described += name + "=" + value + " ";
    EXPECT_EQ(got, c.expected) << described;
  }
}

}  // namespace
}  // namespace tess::window
