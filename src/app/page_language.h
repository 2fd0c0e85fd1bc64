// The languages the game page is told the player prefers (navigator.language and
// navigator.languages, and Accept-Language where the web view sends one), as BCP 47 language tags
// made from the player's locale. Engines build Intl.Locale from navigator.language and pick their
// strings by it: a locale name such as "C" is not a tag and makes Intl.Locale throw.
//
// The Windows web view takes them from the system's display language itself; this is for the
// desktops whose locale is named by the environment. Plain functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::window {

// What the page is told when the locale names no language (unset, "C", "POSIX", unusable).
inline constexpr std::string_view kFallbackLanguage = "en-US";

// The BCP 47 tag of one POSIX locale name, language[_TERRITORY][.codeset][@modifier]:
// "de_DE.UTF-8" gives "de-DE", "pt_BR" "pt-BR", "sr_RS@latin" "sr-Latn-RS", "ca_ES@valencia"
// "ca-ES-valencia", "fr" "fr". The language is 2 or 3 letters (case folded to lower), the
// territory 2 letters (to upper) or 3 digits; the modifiers that name a script (latin, cyrillic,
// devanagari, arabic, shaw, mongolian) become the script subtag, valencia a variant, and others
// (euro, ...) are dropped. None for "C", "POSIX" (with any codeset or modifier) and anything else
// that is not of this form.
std::optional<std::string> language_tag(std::string_view locale);

// The player's preferred languages, most preferred first, without repeats: each entry of the
// colon-separated LANGUAGE list, then the locale of messages (the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty), each made a tag by language_tag(); entries that give none
// are skipped. [kFallbackLanguage] when none is left. `variable` answers the environment
// variable of a name, none when unset.
std::vector<std::string> preferred_languages(
    const std::function<std::optional<std::string>(const char*)>& variable);

// preferred_languages() of this process's environment.
std::vector<std::string> preferred_languages();

}  // namespace tess::window
