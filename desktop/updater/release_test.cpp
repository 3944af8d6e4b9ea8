/*
 * Checks the updater's release handling against the Linux x86_64 "bin" platform and current
 * version "1.2.4". It covers endpoint filling with plain and encoded placeholders, and
 * `parse_release` for each success path and each failure text. It also covers `is_newer` under
 * semver precedence. Each table row carries its own expected result, and the loops stream the
 * row's name or input into every failure message.
 */
#include "desktop/updater/release.h"

#include <gtest/gtest.h>

namespace tessary_desktop_lib::updater {
namespace {

// Yields the keys "linux-x86_64-bin", then "linux-x86_64", which is the order `kNoPlatform` spells
// out.
const Platform kLinux{"linux", "x86_64", "bin"};

TEST(FillEndpoint, ReplacesPlainAndPercentEncodedPlaceholders) {
  struct Case {
    const char* templ;
    const char* url;
  };
  // The encoded rows mix upper- and lower-case hex digits. The last row shows that the placeholder
  // name itself must match case exactly.
  const Case cases[] = {
      {"https://u.example/api/desktop/update/?target={{target}}&arch={{arch}}&version={{current_version}}",
       "https://u.example/api/desktop/update/?target=linux&arch=x86_64&version=1.2.4"},
      {"https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7bcurrent_version%7d%7D",
       "https://u.example/linux/x86_64/1.2.4"},
      {"https://u.example/{{bundle_type}}/%7B%7Bbundle_type%7D%7D", "https://u.example/bin/bin"},
      {"https://u.example/{{target}}-{{target}}", "https://u.example/linux-linux"},
      // Unknown or broken placeholders stay as they are.
      {"https://u.example/{{os}}/{target}/%7B%7Btarget%7D", "https://u.example/{{os}}/{target}/%7B%7Btarget%7D"},
      {"https://u.example/%7B%7BTARGET%7D%7D", "https://u.example/%7B%7BTARGET%7D%7D"},
  };
  // Every row uses version "1.2.4", which is what the `{{current_version}}` rows expect.
  for (const Case& c : cases) EXPECT_EQ(fill_endpoint(c.templ, "1.2.4", kLinux), c.url) << c.templ;
}

TEST(ParseRelease, ReadsTopLevelOrPlatformPackages) {
  struct Case {
    const char* name;
    const char* body;
    // A null `url` marks a row that must fail, with `error` as its exact text.
    const char* url;  // nullptr: expect `error`
    const char* error;
  };
  // A copy of `kInvalidRelease` rather than a reference to it, so a change to that text breaks
  // these rows.
  const char* kInvalid = "Could not fetch a valid release JSON from the remote";
  const char* kNoPlatform =
      "None of the fallback platforms `linux-x86_64-bin`, `linux-x86_64` were found in the "
      "response `platforms` object";
  // "platforms win over top level" shows that the top-level url is ignored once `platforms`
  // exists. "empty platforms" shows that an empty object still fails instead of falling back to
  // top-level fields.
  const Case cases[] = {
      {"top level", R"({"version":"1.3.0","url":"https://p/a","signature":"c2ln"})", "https://p/a", nullptr},
      {"with notes and date",
       R"({"version":"1.3.0","notes":"n","pub_date":"2026-01-31T12:00:00.25+01:00","url":"https://p/a","signature":"s"})",
       "https://p/a", nullptr},
      {"null optionals", R"({"version":"1.3.0","notes":null,"pub_date":null,"platforms":null,"url":"u","signature":"s"})", "u", nullptr},
      {"leading v", R"({"version":"v1.3.0","url":"u","signature":"s"})", "u", nullptr},
      {"full key first",
       R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"short","signature":"s"},"linux-x86_64-bin":{"url":"full","signature":"s"}}})",
       "full", nullptr},
      {"fallback key", R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"short","signature":"s"}}})", "short", nullptr},
      {"incomplete entry skipped",
       R"({"version":"1.3.0","platforms":{"linux-x86_64-bin":{"url":"full"},"linux-x86_64":{"url":"short","signature":"s"}}})",
       "short", nullptr},
      {"platforms win over top level",
       R"({"version":"1.3.0","url":"top","signature":"s","platforms":{"linux-x86_64":{"url":"short","signature":"s"}}})",
       "short", nullptr},
      {"no usable key", R"({"version":"1.3.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})", nullptr, kNoPlatform},
      {"empty platforms", R"({"version":"1.3.0","platforms":{}})", nullptr, kNoPlatform},
      {"no url", R"({"version":"1.3.0","signature":"s"})", nullptr, "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"1.3.0","url":"u"})", nullptr, "the `signature` field was not set on the updater response"},
      {"not JSON", "<html>", nullptr, kInvalid},
      {"empty body", "", nullptr, kInvalid},
      {"array", "[]", nullptr, kInvalid},
      {"no version", R"({"url":"u","signature":"s"})", nullptr, kInvalid},
      {"version not semver", R"({"version":"1.3","url":"u","signature":"s"})", nullptr, kInvalid},
      {"version a number", R"({"version":1,"url":"u","signature":"s"})", nullptr, kInvalid},
      {"bad date", R"({"version":"1.3.0","pub_date":"yesterday","url":"u","signature":"s"})", nullptr, kInvalid},
      {"notes not a text", R"({"version":"1.3.0","notes":[],"url":"u","signature":"s"})", nullptr, kInvalid},
      {"platforms not an object", R"({"version":"1.3.0","platforms":[]})", nullptr, kInvalid},
      {"url not a text", R"({"version":"1.3.0","url":5,"signature":"s"})", nullptr, kInvalid},
  };
  // ASSERT inside the loop ends the whole test at the first row that fails to parse, so later rows
  // are not run.
  for (const Case& c : cases) {
    auto release = parse_release(c.body, kLinux);
    if (c.url) {
      // The streamed message is only evaluated on failure, so `release.error()` is read only when
      // there is an error.
      ASSERT_TRUE(release) << c.name << ": " << release.error().text;
      EXPECT_EQ(release->url, c.url) << c.name;
    } else {
      ASSERT_FALSE(release) << c.name;
      EXPECT_EQ(release.error().text, c.error) << c.name;
    }
  }

  // Checks the fields the table does not: the version keeps its leading "v", and the notes, date
  // and signature are copied unchanged.
  auto full = parse_release(
      R"({"version":"v1.3.0","notes":"Faster brushes","pub_date":"2026-01-31T12:00:00Z","url":"u","signature":"s"})",
      kLinux);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, "v1.3.0");  // as announced
  EXPECT_EQ(full->notes, "Faster brushes");
  EXPECT_EQ(full->pub_date, "2026-01-31T12:00:00Z");
  EXPECT_EQ(full->signature, "s");
}

// Against "1.2.4", "1.2.4-rc.1" is older because a pre-release ranks below its release, and
// "1.2.4+build.9" is not newer because build metadata does not count.
TEST(IsNewer, ComparesBySemanticVersionPrecedence) {
  struct Case {
    const char* announced;
    bool newer;
  };
  const Case cases[] = {
      {"1.3.0", true},       {"v1.3.0", true},        {"1.2.5", true},
      {"2.0.0-alpha", true}, {"1.2.4", false},        {"1.2.4+build.9", false},
      {"1.2.3", false},      {"1.2.4-rc.1", false},   {"0.9.9", false},
  };
  for (const Case& c : cases) {
    auto newer = is_newer(c.announced, "1.2.4");
    ASSERT_TRUE(newer) << c.announced;
    EXPECT_EQ(*newer, c.newer) << c.announced;
  }
  // "1.3" is not semver, so the result is an error, which converts to false.
  EXPECT_FALSE(is_newer("1.3", "1.2.4"));
}

}  // namespace
}  // namespace tessary_desktop_lib::updater
