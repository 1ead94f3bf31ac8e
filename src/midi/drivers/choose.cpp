/*
 * Tries the backends in order and returns the first one that opens to a non-null driver, with its
 * System name when asked; a missing Open, an error or a null driver adds that System to the
 * failure's list.
 */
#include "midi/drivers/choose.hpp"

namespace midi::drivers {

veltro::Result<std::unique_ptr<Driver>> Choose(const std::vector<Backend>& backends, std::string* system) {
  std::string tried;
  for (const Backend& b : backends) {
    if (b.Open) {
      if (auto d = b.Open(); d && *d) {
        if (system != nullptr) *system = b.System;
        return std::move(*d);
      }
    }
    if (!tried.empty()) tried += ", ";
    tried += b.System;
  }
  return veltro::Fail("no MIDI system could be reached (tried " + tried + ")");
}

}  // namespace midi::drivers
