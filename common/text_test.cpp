#include "common/text.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <utility>

#include "testing/turkish_locale.h"

namespace tessary {
namespace {

TEST(Decoding, PercentEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"%65ngine", "engine"}, {"%2f%2F", "//"}, {"a+b", "a+b"},   {"100%", "100%"},
      {"%4", "%4"},           {"%g1", "%g1"},   {"%%41", "%A"},   {"%C3%A9", "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in, false), out) << in;
}

TEST(Decoding, InvalidUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                 // cut short: one replacement
      {"\xF0\x9F\x98" "x", R + "x"},
      {"\xC0\xAF", R + R},             // overlong
      {"\xED\xA0\x80", R + R + R},     // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80", R},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << ::testing::PrintToString(in);
}


TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain /a b", "plain /a b"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"a\xE2\x82", "a" + R},           // cut short at the end: one replacement
      {"\xE2\x82x", R + "x"},           // cut short before ASCII
      {"\xC0\xAF", R + R},              // overlong
      {"\xED\xA0\x80", R + R + R},      // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80", R},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << in;
}

TEST(Decoding, PlusIsABlankOnlyInQueryValues) {
  EXPECT_EQ(percent_decode("%2Fa+b%zz%4", true), "/a b%zz%4");
  EXPECT_EQ(percent_decode("%2Fa+b", false), "/a+b");
}

TEST(UnicodeUpper, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"png", "PNG"},          {"Mp4", "MP4"},
      {"é", "É"},              {"straße", "STRASSE"},
      {"ﬁle", "FILE"},         {"δ", "Δ"},
      {"jpg1", "JPG1"},        {"a\xFF" "b", "A\xFF" "B"},  // not UTF-8: kept
      {"", ""},                {std::string("a\0b", 3), std::string("A\0B", 3)},
      // Letters whose upper case is more than one character or carries a
      // combining mark.
      {"ǰ", "J\u030C"},        {"ᾳ", "ΑΙ"},
      {"ŉ", "\u02BCN"},        {"ﬆ", "ST"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_upper(in), out) << in;
}

// The save dialog's filter names must not change with the user's language:
// under a Turkish locale "gif" still gives "GIF", not "GİF".
TEST(UnicodeUpper, SameUnderATurkishLocale) {
  testing::TurkishLocale turkish;
  ASSERT_TRUE(turkish.ok()) << "no Turkish locale, and localedef could not make one";
  // The locale is in force: the C library upper-cases "i" the Turkish way.
  ASSERT_EQ(towupper(L'i'), static_cast<wint_t>(0x130));
  const std::pair<std::string, std::string> cases[] = {
      {"gif", "GIF"}, {"tiff", "TIFF"}, {"png", "PNG"}, {"straße", "STRASSE"},
      {"ı", "I"},  // dotless i
      {"i\u0307", "I\u0307"}, {"a\xFF" "i", "A\xFF" "I"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_upper(in), out) << in;
}

}  // namespace
}  // namespace tessary
