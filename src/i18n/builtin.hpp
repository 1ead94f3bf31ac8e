#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace veltro::i18n {

// A file built into the program, by its exact name ("locales/en/default.po").
struct BuiltinFile {
  std::string_view name;
  std::string_view bytes;
};

// Every built-in file. Generated at build time from src/i18n/locales.
std::span<const BuiltinFile> BuiltinFiles();

// The bytes of the built-in file with exactly this name. Names are compared
// whole, so no path arithmetic ("..", a leading "/") can reach anything else.
std::optional<std::string_view> ReadBuiltin(std::string_view name);

}  // namespace veltro::i18n
