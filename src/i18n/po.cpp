/*
 * Parses gettext PO text into a Catalogue of msgid-to-msgstr entries and header fields. ParsePO
 * reads line by line, keeping a Pending entry and a target pointer to the string that following
 * quoted continuation lines extend. The store step commits the pending entry when the next msgid
 * or msgctxt arrives and at the end of input. unquote decodes each quoted string's C escapes.
 * Entries with a msgctxt are read but dropped, plural entries keep only msgstr[0], and only the
 * first empty-msgid entry becomes headers.
 */
#include "i18n/po.hpp"

namespace veltro::i18n {
namespace {

// Only space and tab count as blanks; other whitespace is left in place.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// -1 marks a non-hex character and ends an escape's digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a quoted string with C escapes; s starts at the opening
// quote, and only blanks may follow the closing one.
Result<std::string> unquote(std::string_view s) {
  // Characters other than backslash are copied byte for byte, so multi-byte text passes through
  // unchanged.
  if (s.empty() || s.front() != '"') return Fail("expected a quoted string");
  std::string out;
  size_t i = 1;
  for (;;) {
    if (i >= s.size()) return Fail("unterminated string");
    const char c = s[i++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return Fail("unterminated string");
    const char e = s[i++];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '"':
      case '\'':
      case '?':
        out += e;
        break;
      case 'x': {
        int value = 0, digits = 0;
        // At most two hex digits are read: "\x41b" gives 0x41 followed by 'b'.
        for (; digits < 2 && i < s.size() && hexValue(s[i]) >= 0; ++digits) value = value * 16 + hexValue(s[i++]);
        if (digits == 0) return Fail("\\x without hex digits");
        out += static_cast<char>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          // At most three octal digits are read, so the value can reach 0777 (511).
          for (int digits = 1; digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++digits) {
            value = value * 8 + (s[i++] - '0');
          }
          // For example, "\400" is 256 and is refused rather than truncated to a char.
          if (value > 0xFF) return Fail("octal escape out of range");
          out += static_cast<char>(value);
          break;
        }
        return Fail(std::string("unknown escape \\") + e);
    }
  }
  // Only blanks may follow the closing quote, so a trailing "# note" on the same line is an error.
  if (!trimLeft(s.substr(i)).empty()) return Fail("text after the closing quote");
  return out;
}

// One entry while its lines are read.
struct Pending {
  // Each optional records whether its keyword was seen, which is distinct from an empty value.
  // msgid "" is present but empty, marking the header.
  std::optional<std::string> context, msgid, plural, msgstr;
  std::string otherForms;  // msgstr[1] and later: read, not kept
};

}  // namespace

// nullopt separates a missing msgid from an empty translation, which T treats as untranslated.
std::optional<std::string_view> Catalogue::Lookup(std::string_view msgid) const {
  const auto it = entries_.find(msgid);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> Catalogue::Header(std::string_view name) const {
  const auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

// Returns at the first error, numbered by its line from 1.
Result<Catalogue> ParsePO(std::string_view text) {
  Catalogue cat;
  bool haveHeader = false;
  Pending p;
  std::string* target = nullptr;  // the string continuation lines extend

  auto store = [&] {
    // Traced header: the msgstr "Language: es\n" splits into lines, and "Language: es" becomes
    // Language = es. Lines without a colon are skipped, and emplace keeps the first of any
    // duplicate name or msgid.
    if (p.msgid && p.msgstr && !p.context) {
      if (p.msgid->empty()) {
        if (!haveHeader) {
          haveHeader = true;
          std::string_view rest = *p.msgstr;
          while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
              cat.headers_.emplace(std::string(line.substr(0, colon)), std::string(trimLeft(line.substr(colon + 1))));
            }
          }
        }
      } else {
        cat.entries_.emplace(std::move(*p.msgid), std::move(*p.msgstr));
      }
    }
    p = Pending{};
    target = nullptr;
  };

  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // CRLF line ends are accepted by dropping one trailing '\r'.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimLeft(line);
    auto fail = [&](std::string_view why) { return Fail("line " + std::to_string(lineNo) + ": " + std::string(why)); };

    // Comments and blank lines do not end an entry, so a quoted line after them still extends the
    // current target.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '"') {
      if (!target) return fail("string outside an entry");
      auto s = unquote(line);
      if (!s) return fail(s.error().Text());
      *target += *s;
      continue;
    }
    size_t kwEnd = 0;
    while (kwEnd < line.size() && !isBlank(line[kwEnd]) && line[kwEnd] != '"') ++kwEnd;
    const std::string_view keyword = line.substr(0, kwEnd);
    auto value = unquote(trimLeft(line.substr(kwEnd)));
    if (!value) return fail(value.error().Text());

    if (keyword == "msgctxt" || keyword == "msgid") {
      // A complete entry is committed here. An msgid still lacking its msgstr is an error, while a
      // lone msgctxt is kept as the new entry's context.
      if (p.msgstr) store();
      if (p.msgid) return fail("msgid without msgstr");
      if (keyword == "msgctxt") {
        if (p.context) return fail("second msgctxt");
        target = &p.context.emplace(std::move(*value));
      } else {
        target = &p.msgid.emplace(std::move(*value));
      }
    } else if (keyword == "msgid_plural") {
      if (!p.msgid || p.plural || p.msgstr) return fail("misplaced msgid_plural");
      target = &p.plural.emplace(std::move(*value));
    } else if (keyword == "msgstr") {
      if (!p.msgid || p.plural || p.msgstr) return fail("misplaced msgstr");
      target = &p.msgstr.emplace(std::move(*value));
    } else if (keyword.starts_with("msgstr[") && keyword.ends_with(']') && keyword.size() > 8) {
      const std::string_view index = keyword.substr(7, keyword.size() - 8);
      if (index.find_first_not_of("0123456789") != std::string_view::npos) return fail("bad plural index");
      if (!p.msgid || !p.plural) return fail("msgstr[n] without msgid_plural");
      // If msgstr[0] never comes, p.msgstr stays unset, and the entry fails as lacking a msgstr
      // when the next one starts or input ends.
      if (index == "0" && !p.msgstr) {
        target = &p.msgstr.emplace(std::move(*value));
      } else {
        // A repeated msgstr[0] or any later form overwrites otherForms and only gives its
        // continuation lines a target.
        p.otherForms = std::move(*value);
        target = &p.otherForms;
      }
    } else {
      return fail("unknown keyword " + std::string(keyword));
    }
  }
  // Empty input has no pending entry and yields an empty catalogue. An unfinished last entry
  // fails, numbered by the last line read.
  if ((p.msgid || p.context) && !p.msgstr) return Fail("line " + std::to_string(lineNo) + ": entry without msgstr");
  store();
  return cat;
}

}  // namespace veltro::i18n
