#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltro::i18n {

// A gettext PO catalogue reduced to what lookups need: msgid to its first
// translation, and the fields of the header entry.
class Catalogue {
 public:
  // The translation of msgid, possibly empty; nullopt when there is no entry.
  std::optional<std::string_view> Lookup(std::string_view msgid) const;
  // A field of the header entry, such as "Language".
  std::optional<std::string_view> Header(std::string_view name) const;

  using Table = std::map<std::string, std::string, std::less<>>;
  const Table& Entries() const { return entries_; }
  const Table& Headers() const { return headers_; }

 private:
  friend Result<Catalogue> ParsePO(std::string_view text);
  Table entries_;
  Table headers_;
};

// Parses a PO file: comments, msgctxt, msgid, msgid_plural, msgstr and
// msgstr[n] lines, quoted strings with C escapes and continuation lines.
// Entries with a context are skipped (lookups never give one), a plural
// entry translates to its msgstr[0], and a repeated msgid keeps its first
// translation. The entry with the empty msgid is the header.
Result<Catalogue> ParsePO(std::string_view text);

}  // namespace veltro::i18n
