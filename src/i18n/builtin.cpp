/*
 * Finds a built-in file's bytes by a linear scan, matching its whole name exactly.
 */
#include "i18n/builtin.hpp"

namespace veltro::i18n {

std::optional<std::string_view> ReadBuiltin(std::string_view name) {
  for (const BuiltinFile& f : BuiltinFiles()) {
    if (f.name == name) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace veltro::i18n
