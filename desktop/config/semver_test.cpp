/*
 * Tests semantic version parsing and writing back, the error messages for rejected texts, ordering
 * by precedence, and that the build tag is ignored in comparisons.
 */
#include "desktop/config/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary_desktop_lib::semver {
namespace {

TEST(Semver, ParsesValidVersionsAndWritesThemBack) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Every accepted text must round-trip through to_string unchanged, as well as give the listed
  // parts.
  const Case cases[] = {
      {"1.2.4", 1, 2, 4, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.3.0-beta.1+7", 1, 3, 0, "beta.1", "7"},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+001.sha-5114f85", 1, 0, 0, "", "001.sha-5114f85"},  // build tags may lead with 0
      {"18446744073709551615.0.1", UINT64_MAX, 0, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Semver, RejectsTextsThatAreNotStrictVersionsAndSaysWhy) {
  struct Case {
    const char* text;
    const char* reason;  // part of the error text
  };
  // Each reason only needs to appear somewhere in the error, and the error must also quote the
  // input text.
  const Case cases[] = {
      {"1.2", "unexpected end of input after minor version number"},
      {"", "unexpected end of input while parsing major version number"},
      {"v1.2.4", "unexpected character 'v' while parsing major version number"},
      {"01.2.4", "invalid leading zero in major version number"},
      {"1.02.4", "invalid leading zero in minor version number"},
      {"1.2.04", "invalid leading zero in patch version number"},
      {"1.2.4.5", "unexpected character '.' after patch version number"},
      {" 1.2.4", "unexpected character ' '"},
      {"1.2.4 ", "unexpected character ' ' after patch"},
      {"18446744073709551616.0.0", "exceeds"},
      {"1.2.4-", "empty identifier segment in pre-release"},
      {"1.2.4-a..b", "empty identifier segment in pre-release"},
      {"1.2.4-01", "invalid leading zero in pre-release identifier"},
      {"1.2.4+", "empty identifier segment in build"},
      {"1.2.4+a_b", "unexpected character '_' after build"},
      {"1.2.4-beta!", "unexpected character '!' after pre-release"},
      {"1.-2.4", "unexpected character '-' while parsing minor version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().text.find(std::string("\"") + c.text + "\""), std::string::npos)
        << v.error().text;
    EXPECT_NE(v.error().text.find(c.reason), std::string::npos) << v.error().text;
  }
}

TEST(Semver, OrdersByPrecedence) {
  // Each version ranks strictly above the one before it (the chain of the
  // semver rules, plus numbers wider than 64 bits in a pre-release).
  const std::vector<const char*> ascending = {
      "0.9.9",          "1.0.0-0",        "1.0.0-2",
      "1.0.0-11",       "1.0.0-99999999999999999999",
      "1.0.0-alpha",    "1.0.0-alpha.1",  "1.0.0-alpha.beta",
      "1.0.0-beta",     "1.0.0-beta.2",   "1.0.0-beta.11",
      "1.0.0-rc.1",     "1.0.0",          "1.0.1",
      "1.1.0",          "1.2.4",          "1.10.0",
      "2.0.0",          "10.0.0",
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto lo = parse(ascending[i]), hi = parse(ascending[i + 1]);
    ASSERT_TRUE(lo.ok() && hi.ok());
    EXPECT_EQ(compare(*lo, *hi), std::strong_ordering::less);
    EXPECT_EQ(compare(*hi, *lo), std::strong_ordering::greater);
    EXPECT_EQ(compare(*lo, *lo), std::strong_ordering::equal);
  }
}

TEST(Semver, IgnoresTheBuildTagWhenComparing) {
  // The build tags differ, and one version has none, yet each pair compares equal.
  auto a = parse("1.2.4+7"), b = parse("1.2.4+8"), c = parse("1.2.4");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(compare(*a, *b), std::strong_ordering::equal);
  EXPECT_EQ(compare(*a, *c), std::strong_ordering::equal);
}

}  // namespace
}  // namespace tessary_desktop_lib::semver
