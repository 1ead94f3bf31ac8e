#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltro::i18n {

// The language code taken from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::string detectLang();

// Picks the language from the environment and loads its built-in catalogue.
// Call once, first thing, before any other thread starts.
void Init();

// Init for a given language code instead of the environment's; a code with
// no built-in catalogue (path-like codes included) leaves none loaded. Tests
// use it to switch languages: T calls running meanwhile see the old or the
// new catalogue, never a freed one.
void InitLang(std::string_view lang);

// The code of the loaded catalogue's language ("es", "fr"), or empty when
// none is loaded.
std::string Language();

// Whether the last Init or InitLang loaded a catalogue.
bool HasCatalogue();

// The translation of an English user-interface text, or the text itself.
// Safe from any thread after Init.
std::string T(std::string_view message);

// The translation of singular or plural, whichever the loaded language uses
// for n ("%d device" / "%d devices"; French takes the singular for 0 too).
// Both forms are msgids of their own in the catalogues.
std::string TN(std::string_view singular, std::string_view plural, int64_t n);

// The decimal separator of the loaded language: ',' for Spanish and French,
// '.' otherwise.
char DecimalSeparator();

}  // namespace veltro::i18n
