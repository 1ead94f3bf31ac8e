/*
 * Gives the system's message for an errno value, lowering a leading ASCII capital letter.
 */
#include "core/errno_text.hpp"

#include <system_error>

namespace veltro {

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace veltro
