#include "core/quote.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace veltro {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  // Writes exactly digits hex digits, most significant first; for example, 0x7F with 2 digits
  // gives 7f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Runes that are shown escaped although they are valid: C1 controls, the soft
// hyphen, separators, byte-order marks and non-characters.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // Matches code points whose low 16 bits are FFFE or FFFF, the two non-characters at the end of
  // each plane, such as 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    const size_t len = DecodeCodePoint(text, i, codePoint);
    if (len == 0) {
      out += "\\x";
      // An invalid byte is escaped alone and decoding resumes at the next byte, so a lone 0xC3 at
      // the end gives \xc3.
      appendHex(out, static_cast<uint8_t>(text[i]), 2);
      ++i;
      continue;
    }
    switch (codePoint) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(codePoint)) {
          out.append(text.substr(i, len));
        } else if (codePoint < 0x80) {
          out += "\\x";
          appendHex(out, codePoint, 2);
        } else if (codePoint < 0x10000) {
          out += "\\u";
          appendHex(out, codePoint, 4);
        } else {
          out += "\\U";
          appendHex(out, codePoint, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace veltro
