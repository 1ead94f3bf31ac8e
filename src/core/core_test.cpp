/*
 * Tests for three small helpers: Quote's escaping of arbitrary bytes into a double-quoted literal,
 * Error's wrapping of a cause under added context, and LogPrefix's timestamp text. Each check
 * compares the exact output, or its shape against a regex, so any change in these formats shows up
 * here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"

namespace veltro {
namespace {

TEST(Quote, EscapesLikeAGoStringLiteral) {
  // Each case pairs raw input bytes with the exact quoted text expected. The NUL case is built
  // with an explicit length of 5, because a constructor taking a plain C string would stop at the
  // NUL.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Port A", R"("Port A")"},
      {R"(C:\Users\ana\take.mid)", R"("C:\\Users\\ana\\take.mid")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Déconnecté ♪ 🎹", "\"Déconnecté ♪ 🎹\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half
      {"trunc \xe2\x82", R"("trunc \xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Error, WrapKeepsTheCauseAndAddsContext) {
  const Error root("can't find MIDI input port Piano");
  const Error wrapped = Error::WithContext("find port " + Quote("Piano") + ": ", root);
  EXPECT_EQ(wrapped.Text(), "find port \"Piano\": can't find MIDI input port Piano");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), root.Text());
  // With only one level of wrapping, Root is the cause itself, so the addresses must match and not
  // only the text.
  EXPECT_EQ(&wrapped.Root(), wrapped.Cause());
  EXPECT_EQ(root.Cause(), nullptr);
}

TEST(Log, PrefixIsLocalDateAndTimeThenASpace) {
  const std::string p = LogPrefix(std::chrono::system_clock::now());
  // Only the shape is checked (slashed date, time, trailing space), because the time zone and the
  // clock differ between runs.
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

}  // namespace
}  // namespace veltro
