/*
 * Tests for Args: reading strings and booleans from a call's argument object, and the exact
 * rejection text when a key is missing, mistyped or asked of a bytes payload. Each case builds a
 * fresh Args from JSON text and compares the whole error text, so any change to the wording in
 * args.cpp must be matched here.
 */
#include "webview/args.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

// The prefix that read() puts before every error for key `value` of command `kv_set`; the cases
// append the specific reason to it.
const std::string kKvOpening = "invalid args `value` for command `kv_set`: ";

TEST(Args, ReadsStringsAndBooleans) {
  Args args("self_test_done", R"({"ok":false,"report":"a \"b\"\n","extra":[1]})", false);
  auto ok = args.boolean("ok");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_FALSE(*ok);
  auto report = args.string("report");
  ASSERT_TRUE(report.ok()) << report.error().text;
  EXPECT_EQ(*report, "a \"b\"\n");
  // An empty string is a present value, not a missing key.
  auto empty = Args("kv_set", R"({"value":""})", false).string("value");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Args, WordsAMismatchedStringByWhatWasGiven) {
  struct Case {
    const char* value_json;
    const char* given;
  };
  // The given value is described by its JSON type: "1e2" parses as a float and float_text writes
  // it in fixed form as `100.0`, and the largest uint64 stays an unsigned integer rather than
  // turning into a float.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1e2", "floating point `100.0`"},
      {"-0.25", "floating point `-0.25`"},
      {"[]", "sequence"},
      {"[\"x\"]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_json);
    // Each value is wrapped as {"value": ...}, so the key exists and only its type can be wrong.
    auto r = Args("kv_set", std::string(R"({"value":)") + c.value_json + "}", false).string("value");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kKvOpening + "invalid type: " + c.given + ", expected a string");
  }
}

TEST(Args, WordsAMismatchedBoolean) {
  struct Case {
    const char* ok_json;
    const char* given;
  };
  // A string is written quoted, with its escapes; the string "true" is not a boolean.
  const Case cases[] = {
      {R"("x")", R"(string "x")"},
      {R"("true")", R"(string "true")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"1", "integer `1`"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ok_json);
    auto r = Args("self_test_done", std::string(R"({"ok":)") + c.ok_json + "}", false).boolean("ok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, std::string("invalid args `ok` for command `self_test_done`: "
                                          "invalid type: ") +
                                  c.given + ", expected a boolean");
  }
}

TEST(Args, MissingMemberAndArgumentsThatAreNoObject) {
  const std::string missing = kKvOpening + "command kv_set missing required key value";
  // Arrays, scalars, empty text and broken JSON all leave the parsed object null, so each is
  // reported as a missing key, never as a parse error.
  for (const char* args_json : {R"({"instance":"a","key":"b"})", "{}", "[]", "null", "5",
                                R"("value")", "", "{not json"}) {
    SCOPED_TRACE(args_json);
    auto r = Args("kv_set", args_json, false).string("value");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, missing);
  }
  // Names match exactly.
  auto r = Args("kv_set", R"({"Value":"x"})", false).string("value");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, missing);
}

TEST(Args, BytesPayloadRefusesEveryKey) {
  // The constructor returns before parsing when bytes_payload is set, and read() checks it first,
  // so even a present key gets the bytes error.
  Args args("kv_set", R"({"value":"x"})", true);
  auto s = args.string("value");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text,
            kKvOpening + "command kv_set expected a value for key value but the IPC call used a bytes payload");
  auto b = args.boolean("ok");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text,
            "invalid args `ok` for command `kv_set`: command kv_set expected a value for key ok "
            "but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace webview
