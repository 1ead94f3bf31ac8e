/*
 * Table-driven tests of ParsePO and the Catalogue it returns. One table of well-formed inputs is
 * checked against the full expected entry and header maps. A second table of malformed inputs is
 * checked against the exact error text, which carries a line number counted from 1. A last test
 * checks that Lookup and Header match their keys exactly.
 */
#include "i18n/po.hpp"

#include <gtest/gtest.h>

namespace veltro::i18n {
namespace {

using Table = Catalogue::Table;

TEST(ParsePO, ReadsEntriesAndTheHeader) {
  const struct {
    const char* name;
    std::string text;
    // Both maps are compared whole, so an extra or missing key fails as surely as a wrong value.
    // The escapes case builds its expected translation with an explicit length of 6 because it
    // holds a NUL byte that a C string would cut short.
    Table entries;
    Table headers;
  } cases[] = {
      {"header and one entry",
       "msgid \"\"\nmsgstr \"\"\n\"Language: es\\n\"\n\nmsgid \"Stop\"\nmsgstr \"Detener\"\n",
       {{"Stop", "Detener"}},
       {{"Language", "es"}}},
      {"several header fields",
       "msgid \"\"\nmsgstr \"\"\n\"Project-Id-Version: x 1\\n\"\n\"Language: fr\\n\"\n\"Content-Type: text/plain; "
       "charset=UTF-8\\n\"\n",
       {},
       {{"Project-Id-Version", "x 1"}, {"Language", "fr"}, {"Content-Type", "text/plain; charset=UTF-8"}}},
      {"continuation lines join",
       "msgid \"\"\n\"Long \"\n\"text\"\nmsgstr \"Texto \"\n\"largo\"\n",
       {{"Long text", "Texto largo"}},
       {}},
      {"C escapes",
       R"(msgid "a\n\t\r\a\b\f\v\\\"\'\?z"
msgstr "\101\x42\7\0x\xe9")",
       {{"a\n\t\r\a\b\f\v\\\"'?z", std::string("AB\a\0x\xe9", 6)}},
       {}},
      {"comments and blank lines are skipped",
       "# translator comment\n#: src/ui/app.cpp:10\n#, fuzzy\n\n  msgid \"Ready\"\n\tmsgstr \"Listo\"   \n#~ msgid "
       "\"Old\"\n",
       {{"Ready", "Listo"}},
       {}},
      {"entries with a context are not plain entries",
       "msgctxt \"menu\"\nmsgid \"Record\"\nmsgstr \"Registro\"\n\nmsgid \"Record\"\nmsgstr \"Grabar\"\n",
       {{"Record", "Grabar"}},
       {}},
      {"a plural entry translates to its first form",
       "msgid \"%d file\"\nmsgid_plural \"%d files\"\nmsgstr[0] \"%d archivo\"\nmsgstr[1] \"%d archivos\"\n",
       {{"%d file", "%d archivo"}},
       {}},
      {"a repeated msgid keeps its first translation",
       "msgid \"Stop\"\nmsgstr \"A\"\nmsgid \"Stop\"\nmsgstr \"B\"\n",
       {{"Stop", "A"}},
       {}},
      {"an empty translation is kept as empty", "msgid \"Stop\"\nmsgstr \"\"\n", {{"Stop", ""}}, {}},
      {"CRLF line ends and no final newline", "msgid \"Stop\"\r\nmsgstr \"Detener\"", {{"Stop", "Detener"}}, {}},
      {"UTF-8 passes through", "msgid \"Ready\"\nmsgstr \"Pr\xC3\xAAt\"\n", {{"Ready", "Pr\xC3\xAAt"}}, {}},
      {"empty file", "", {}, {}},
  };
  for (const auto& c : cases) {
    const auto cat = ParsePO(c.text);
    // ASSERT rather than EXPECT, because on a parse failure there is no value and the lines below
    // would dereference nothing. The failure message shows the case name and the parser's own
    // error text.
    ASSERT_TRUE(cat.has_value()) << c.name << ": " << cat.error().Text();
    EXPECT_EQ(cat->Entries(), c.entries) << c.name;
    EXPECT_EQ(cat->Headers(), c.headers) << c.name;
  }
}

TEST(ParsePO, ReportsMalformedLinesWithTheirNumber) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"msgid \"Stop\nmsgstr \"x\"\n", "line 1: unterminated string"},
      {"msgid \"Stop\"\nmsgstr \"a\\qb\"\n", "line 2: unknown escape \\q"},
      {"msgid \"Stop\" x\nmsgstr \"\"\n", "line 1: text after the closing quote"},
      {"msgid Stop\nmsgstr \"\"\n", "line 1: expected a quoted string"},
      {"\"orphan\"\nmsgid \"a\"\nmsgstr \"b\"\n", "line 1: string outside an entry"},
      {"msgstr \"b\"\n", "line 1: misplaced msgstr"},
      {"msgid \"a\"\nmsgid \"b\"\nmsgstr \"c\"\n", "line 2: msgid without msgstr"},
      {"msgid \"a\"\n", "line 1: entry without msgstr"},
      {"msgid \"a\"\nmsgstr[0] \"b\"\n", "line 2: msgstr[n] without msgid_plural"},
      {"msgid \"a\"\nmsgtxt \"b\"\n", "line 2: unknown keyword msgtxt"},
      {"msgid \"a\\x\"\nmsgstr \"b\"\n", "line 1: \\x without hex digits"},
      {"msgid \"a\\777\"\nmsgstr \"b\"\n", "line 1: octal escape out of range"},
  };
  for (const auto& c : cases) {
    const auto cat = ParsePO(c.text);
    // The error text is read only after this check has confirmed there is an error.
    ASSERT_FALSE(cat.has_value()) << c.text;
    EXPECT_EQ(cat.error().Text(), c.error) << c.text;
  }
}

TEST(ParsePO, LookupGivesTheTranslationOrNothing) {
  // Here the header field sits on the msgstr line itself rather than on a continuation line. Its
  // trailing \n is still stripped, so the field reads "en".
  const auto cat = ParsePO("msgid \"\"\nmsgstr \"Language: en\\n\"\n\nmsgid \"Stop\"\nmsgstr \"Detener\"\n").value();
  EXPECT_EQ(cat.Lookup("Stop"), "Detener");
  EXPECT_EQ(cat.Lookup("stop"), std::nullopt);
  EXPECT_EQ(cat.Lookup("Stop "), std::nullopt);
  EXPECT_EQ(cat.Lookup(""), std::nullopt);  // the header is not a message
  EXPECT_EQ(cat.Header("Language"), "en");
  EXPECT_EQ(cat.Header("language"), std::nullopt);
}

}  // namespace
}  // namespace veltro::i18n
