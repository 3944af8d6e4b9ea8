#include "webview/channel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace webview::channel {
namespace {

using Kind = Message::Kind;

std::string nested(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(Channel, NestingCountsBracketsOutsideStrings) {
  struct Case {
    std::string json;
    size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"5", 0},
      {R"("[{[{")", 0},
      {"{}", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {"[[],[[]],[]]", 3},
      // An escaped quotation mark does not end the string; an escaped
      // backslash before the closing one does.
      {R"(["\"[[[", "\\", []])", 2},
      {R"({"\\":{"\"}":1}})", 2},
      // Unbalanced text is still counted, never past its end.
      {"]]]}[", 1},
      {"[[[", 3},
      {R"(["unterminated [[[)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(nesting(c.json), c.depth);
  }
  EXPECT_EQ(nesting(nested(1000000)), 1000000u);
}

TEST(Channel, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"("\ud83c")", R"("\ufffd")"},                          // high alone
      {R"("\udfa8 brush")", R"("\ufffd brush")"},              // low alone
      {R"("\ud83c\udfa8")", R"("\ud83c\udfa8")"},              // a pair stays
      {R"("\uD83C\uDFA8")", R"("\uD83C\uDFA8")"},              // in capitals too
      {R"("\ud83c\ud83c\udfa8")", R"("\ufffd\ud83c\udfa8")"},  // two highs, one low
      {R"("\udfa8\ud83c")", R"("\ufffd\ufffd")"},              // reversed order
      {R"("\ud83c\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud83cx")", R"("\ufffdx")"},
      {R"("\ud83c")" "\n", R"("\ufffd")" "\n"},
      // An escaped backslash followed by "ud83c" is text, not an escape.
      {R"("\\ud83c")", R"("\\ud83c")"},
      {R"("\\\ud83c")", R"("\\\ufffd")"},
      {R"(["\"", "\ud800"])", R"(["\"", "\ufffd"])"},
      // Member names as well as values; outside strings nothing changes.
      {R"({"\udbff":"\u00e9"})", R"({"\ufffd":"\u00e9"})"},
      {R"(\ud83c)", R"(\ud83c)"},
      // A cut escape is left for the JSON reader to refuse.
      {R"("\ud83)", R"("\ud83)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replace_lone_surrogates(c.in), c.out);
  }
}

TEST(Channel, ArgumentsAreReadAsUtf8WithReplacementCharacters) {
  auto args = read_args(R"({"instance":"t\udfa8","key":"\ud83ck","value":"\ud83c","pair":"\ud83c\udfa8"})");
  ASSERT_TRUE(args.ok()) << args.error().text;
  auto object = nlohmann::json::parse(*args);
  EXPECT_EQ(object["instance"], "t\xEF\xBF\xBD");
  EXPECT_EQ(object["key"], "\xEF\xBF\xBDk");
  EXPECT_EQ(object["value"], "\xEF\xBF\xBD");
  EXPECT_EQ(object["pair"], "\xF0\x9F\x8E\xA8");
}

TEST(Channel, ArgumentsNestedPastTheBoundAreRefusedWithoutParsing) {
  const std::string too_deep = "the arguments are nested deeper than 256 levels";
  struct Case {
    std::string json;
    bool accepted;
  };
  const Case cases[] = {
      {nested(kMaxNesting), true},
      {R"({"value":"v","extra":)" + nested(kMaxNesting - 1) + "}", true},
      {nested(kMaxNesting + 1), false},
      {R"({"value":"v","extra":)" + nested(kMaxNesting) + "}", false},
      {nested(20000), false},
      // Refused on the count alone, even where the text is no JSON at all.
      {std::string(1000000, '{'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    auto args = read_args(c.json);
    if (c.accepted) {
      EXPECT_TRUE(args.ok()) << args.error().text;
    } else {
      ASSERT_FALSE(args.ok());
      EXPECT_EQ(args.error().text, too_deep);
    }
  }
  EXPECT_EQ(invalid_args_text("kv_set", too_deep),
            "invalid args for command `kv_set`: the arguments are nested deeper than 256 levels");
}

TEST(Channel, ArgumentsThatAreNoJsonAreRefused) {
  for (const char* text : {"", "{", "{not json}", R"({"a":"\ud83)", "{} {}", "\"\xff\""}) {
    SCOPED_TRACE(text);
    auto args = read_args(text);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error().text, "the arguments cannot be read: they are not JSON");
  }
  // Any JSON value passes; the argument reader refuses what is no object.
  for (const char* text : {"5", "null", "[]", R"("x")"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_args(text).ok());
  }
}

TEST(Channel, ReadsTheFieldsOfAMessage) {
  struct Case {
    std::string text;
    std::string key;
    Kind kind;
    std::string name;
    std::string payload;
  };
  const std::string not_in_form = "the call is not in the channel's form";
  const Case cases[] = {
      {"k1\nargs\n\"kv_set\"\n{\"a\":\"b\\nc\"}", "k1", Kind::args, "kv_set", "{\"a\":\"b\\nc\"}"},
      // The payload is the rest of the text, newlines included.
      {"k1\nargs\n\"kv_set\"\n{\n}", "k1", Kind::args, "kv_set", "{\n}"},
      {"k1\nbytes\n\"kv_set\"\n", "k1", Kind::bytes, "kv_set", ""},
      {"k1\nunreadable\n\"kv_set\"\n\"the arguments cannot be read: \\ud83c\"", "k1", Kind::unreadable,
       "kv_set", "the arguments cannot be read: \xEF\xBF\xBD"},
      // The name: escapes read, a lone surrogate as U+FFFD, a newline kept.
      {"k1\nargs\n\"kv_set\\ud83c\"\n{}", "k1", Kind::args, "kv_set\xEF\xBF\xBD", "{}"},
      {"k1\nargs\n\"a\\nb\"\n{}", "k1", Kind::args, "a\nb", "{}"},
      // Other shapes: the key is what stands before the first newline.
      {"", "", Kind::unreadable, "", not_in_form},
      {"just text", "just text", Kind::unreadable, "", not_in_form},
      {"k1\nargs", "k1", Kind::unreadable, "", not_in_form},
      {"k1\nargs\nkv_set\n{}", "k1", Kind::unreadable, "", not_in_form},
      {"k1\nargs\n7\n{}", "k1", Kind::unreadable, "", not_in_form},
      {"k1\nother\n\"kv_set\"\n{}", "k1", Kind::unreadable, "kv_set", not_in_form},
      {"k1\nunreadable\n\"kv_set\"\nnot json", "k1", Kind::unreadable, "kv_set", not_in_form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Message m = read_message(c.text);
    EXPECT_EQ(m.key, c.key);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.payload, c.payload);
  }
}

TEST(Channel, QuotedTextIsAlwaysOneLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"kv_set", R"("kv_set")"},
      {"x\n[kv] forged\r\n[page] too", R"("x\n[kv] forged\r\n[page] too")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {std::string("nul\0tab\tesc\x1b" "del\x7f", 16), R"("nul\u0000tab\tesc\u001bdel\u007f")"},
      {"next line \xC2\x85, line \xE2\x80\xA8, paragraph \xE2\x80\xA9",
       R"("next line \u0085, line \u2028, paragraph \u2029")"},
      // Other text stays as it is; bytes that are not UTF-8 read as U+FFFD.
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA8 \xE2\x80\xA6", "\"caf\xC3\xA9 \xF0\x9F\x8E\xA8 \xE2\x80\xA6\""},
      {"bad \xff\xC2 end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string q = channel::quoted(c.in);
    EXPECT_EQ(q, c.out);
    EXPECT_EQ(q.find('\n'), std::string::npos);
  }
}

// A dropped call's name costs a line of bounded length, whatever the page
// sent; a cut never splits a character.
TEST(Channel, ToldNamesAreCutToABoundWithTheirLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"kv_set", R"("kv_set")"},
      {std::string(8, 'n'), R"("nnnnnnnn")"},
      {std::string(9, 'n'), R"("nnnnnnnn"... (9 bytes))"},
      {std::string(1 << 20, '\n'), R"("\n\n\n\n\n\n\n\n"... (1048576 bytes))"},
      // "é" is two bytes: the cut goes before it rather than through it.
      {"nnnnnnn\xC3\xA9x", R"("nnnnnnn"... (10 bytes))"},
      {"nnnnnn\xC3\xA9xx", "\"nnnnnn\xC3\xA9\"... (10 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(told_name(c.in, 8), c.out);
  }
}

TEST(Channel, KeysAreFreshAndComparedWhole) {
  const std::string a = random_key(), b = random_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_key(a, a));
  EXPECT_FALSE(same_key(b, a));
  EXPECT_FALSE(same_key(a.substr(0, 63), a));
  EXPECT_FALSE(same_key(a + "0", a));
  EXPECT_FALSE(same_key("", a));
}

TEST(Channel, TheEntryPointKeepsTheKeyOutOfWhatThePageCanRead) {
  // The page can read the source of `invoke` (Function.prototype.toString):
  // the key is held in a constant of the enclosing function only.
  const std::string key(64, 'a');
  std::string script = entry_point_script(key);
  size_t at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(key, at + 1), std::string::npos);
  EXPECT_LT(at, script.find("const invoke"));
}

}  // namespace
}  // namespace webview::channel
