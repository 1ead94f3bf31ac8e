#pragma once

#include <string>
#include <string_view>

namespace veltro::i18n {

// The language code taken from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::string detectLang();

// Picks the language from the environment and loads its built-in catalogue.
// Call once, first thing, before any other thread starts.
void Init();

// The translation of an English user-interface text, or the text itself.
// Safe from any thread after Init.
std::string T(std::string_view message);

}  // namespace veltro::i18n
