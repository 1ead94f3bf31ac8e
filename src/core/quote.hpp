#pragma once

#include <string>
#include <string_view>

namespace veltro {

// The %q form of a text: double-quoted, with backslash escapes for quotes,
// backslashes, control characters, invalid UTF-8 bytes and unprintable runes;
// printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// The %#v form of a path. For a text it is the same literal as %q, which is
// what doubles every backslash of a Windows path.
inline std::string QuotePath(std::string_view path) { return Quote(path); }

}  // namespace veltro
