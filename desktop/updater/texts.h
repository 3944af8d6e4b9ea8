// The update prompt's language and its texts. The language comes from what
// the page keeps in the key-value store; the prompt speaks English, French,
// Spanish, Portuguese, Turkish or Russian.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessary_desktop_lib::updater {

// A copy of the whole key-value store: instance name to key to value.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

// The language text: "app-language" of instance "i18n" when that key exists
// (even empty), else "system-language" of instance "desktop", else "".
std::string app_language(const Snapshot& snapshot);

// The prompt's three texts; constant data that lives for the whole run.
struct Texts {
  std::string_view prompt;  // holds "{version}" exactly once
  std::string_view update;  // accepting button
  std::string_view later;   // declining button

  // Chooses by the first two bytes of `language`, ASCII letters lower-cased:
  // "fr", "es", "pt", "tr", "ru"; English for anything else, for a text
  // shorter than two bytes and for one whose second character would be cut.
  static Texts for_language(std::string_view language);
};

}  // namespace tessary_desktop_lib::updater
