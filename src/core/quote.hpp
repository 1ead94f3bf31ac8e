#pragma once

#include <string>
#include <string_view>

namespace veltro {

// A text as the program shows it in messages: double-quoted, with backslash
// escapes for quotes, backslashes, control characters, invalid UTF-8 bytes
// and unprintable code points; printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// A path as the program shows it: quoted as any text, which doubles every
// backslash of a Windows path.
inline std::string QuotePath(std::string_view path) { return Quote(path); }

}  // namespace veltro
