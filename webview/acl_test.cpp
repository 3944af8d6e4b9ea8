#include "webview/acl.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

WildcardPattern pattern(const char* text) {
  auto p = WildcardPattern::parse(text);
  EXPECT_TRUE(p.ok()) << text;
  return std::move(p).value();
}

TEST(WildcardPattern, MatchesTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},     // whole label, not a prefix
      {"main", "xmain", false},
      {"main", "Main", false},      // case counts
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "splash", true},
      {"main*", "main", true},
      {"main*", "main-2", true},
      {"*-tool", "a-tool", true},
      {"*-tool", "a-tool-b", false},
      {"a*b*c", "abxbc", true},     // needs backtracking past the first "b"
      {"a*b*c", "abxbd", false},
      {"a**", "a", true},
      {"?", "é", true},             // one character, not one byte
      {"??", "é", false},
      {"win?", "win1", true},
      {"win?", "win", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "winx", false},
      {"win[!0-9]", "winx", true},
      {"win[^0-9]", "win7", false},
      {"[]a]", "]", true},          // "]" first is a member
      {"[a-]", "-", true},          // "-" last is a member
      {"[*]", "*", true},           // brackets make a special character literal
      {"[*]", "x", false},
      {"a\\b", "a\\b", true},       // backslash is an ordinary character
      {"[é-ü]", "ö", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    EXPECT_EQ(pattern(c.pattern).matches(c.label), c.match);
  }
}

TEST(WildcardPattern, RejectsMalformedSetsNamingTheFault) {
  for (const char* bad : {"main[", "[]", "[!", "win[0-9", "[z-a]"}) {
    SCOPED_TRACE(bad);
    auto p = WildcardPattern::parse(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().text.find(std::string("\"") + bad + "\""), std::string::npos)
        << p.error().text;
  }
  EXPECT_NE(WildcardPattern::parse("[z-a]").error().text.find("reversed range"), std::string::npos);
  EXPECT_NE(WildcardPattern::parse("main[").error().text.find("unclosed '['"), std::string::npos);
}

TEST(Acl, LocalPages) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"tessary://localhost/", true},
      {"tessary://localhost", true},
      {"tessary://localhost/splash.html", true},
      {"tessary://localhost?x=1", true},
      {"TESSARY://LOCALHOST/", true},
      {"tessary-fs://localhost/read?path=%2Fa", true},
      {"tessary-fs://anything", true},
      {"tessary://localhost.evil.com/", false},
      {"tessary://other/", false},
      {"tessary://localhost:8080/", true},    // same scheme and host
      {"tessary://user@localhost/", true},
      {"tessary://localhost@evil.com/", false},
      {"tessary://localhost:evil.com/", false},
      {"tessary://evil.com#tessary://localhost/", false},
      {"tessary:localhost/", false},
      {"tessary-fsx://localhost/", false},
      {"https://localhost/", false},
      {"http://tessary://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_local_page(c.url), c.local);
  }
}

TEST(Acl, ModuleCallForm) {
  EXPECT_TRUE(is_module_call("module:window|title"));
  EXPECT_TRUE(is_module_call("module:nosuch|x"));
  EXPECT_FALSE(is_module_call("kv_set"));
  EXPECT_FALSE(is_module_call("Module:window|title"));
  EXPECT_FALSE(is_module_call(""));
}

TEST(Acl, Texts) {
  EXPECT_EQ(not_allowed_text("module:window|close"), "Command module:window|close not allowed by ACL");
  EXPECT_EQ(not_found_text("kv_sett"), "Command kv_sett not found");
}

// A small table exercising every branch of the check; the host's real table
// is checked with the configuration.
CommandGrants fixture() {
  CommandGrants g;
  CommandGrant main_local;
  main_local.window_patterns.push_back(pattern("main"));
  g.allowed["module:window|title"].push_back(main_local);

  CommandGrant remote;
  remote.remote_url = pattern("https://*.example.com/*");
  remote.window_patterns.push_back(pattern("*"));
  g.allowed["module:event|emit"].push_back(remote);

  CommandGrant by_webview;
  by_webview.webview_patterns.push_back(pattern("panel-*"));
  g.allowed["module:image|size"].push_back(by_webview);

  g.allowed["module:path|join"].push_back(main_local);
  g.denied["module:path|join"].push_back(main_local);

  g.allowed["kv_set"].push_back(remote);  // an own command granted to remote pages
  return g;
}

TEST(Acl, CheckCall) {
  const CommandGrants g = fixture();
  const char* local = "tessary://localhost/";
  const char* remote = "https://app.example.com/page";
  struct Case {
    const char* name;
    const char* page;
    const char* window;
    const char* webview;
    bool own_checked;
    bool allowed;
    size_t entries;
  };
  const Case cases[] = {
      {"module:window|title", local, "main", "main", false, true, 1},
      {"module:window|title", local, "splash", "splash", false, false, 0},
      {"module:window|title", remote, "main", "main", false, false, 0},
      {"module:window|close", local, "main", "main", false, false, 0},   // not granted
      {"module:nosuch|op", local, "main", "main", false, false, 0},
      {"module:event|emit", remote, "any", "any", false, true, 1},
      {"module:event|emit", local, "any", "any", false, false, 0},        // remote-only entry
      {"module:event|emit", "https://example.org/", "any", "any", false, false, 0},
      {"module:image|size", local, "other", "panel-1", false, true, 1},   // webview label fits
      {"module:image|size", local, "panel-1", "other", false, false, 0},
      {"module:path|join", local, "main", "main", false, false, 0},       // denied wins
      {"kv_set", local, "splash", "splash", false, true, 0},              // own, local: no grant needed
      {"no_such_command", local, "main", "main", false, true, 0},         // passes; dispatch says not found
      {"app_ready", remote, "main", "main", false, false, 0},
      {"kv_set", remote, "main", "main", false, true, 1},
      {"app_ready", local, "main", "main", true, false, 0},               // own commands checked
      {"kv_set", local, "main", "main", true, false, 0},                  // its entry is for remote pages
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.page + " in " + c.window + "/" + c.webview +
                 (c.own_checked ? " (own checked)" : ""));
    CommandGrants table = g;
    table.check_own_commands = c.own_checked;
    CheckOutcome out = check_call(table, {c.name, c.page, c.window, c.webview});
    EXPECT_EQ(out.allowed, c.allowed);
    EXPECT_EQ(out.grants.size(), c.entries);
  }
}

// The shell knows from the sending document whether a call is local; the
// address the view shows then decides nothing (it may be another document's).
TEST(Acl, CheckCallByTheSendersKnownPlace) {
  const CommandGrants g = fixture();
  const char* local = "tessary://localhost/";
  const char* remote = "https://app.example.com/page";
  struct Case {
    const char* name;
    const char* shown;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"app_ready", local, false, false},              // a remote document while the view shows a local page
      {"module:window|title", local, false, false},
      {"app_ready", remote, true, true},               // a local document while the view shows a remote page
      {"module:window|title", remote, true, true},
      {"module:event|emit", remote, true, false},      // remote-only entry
      {"kv_set", remote, false, true},                 // a remote grant's pattern still sees the address
      {"kv_set", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " showing " + c.shown + (c.local ? ", local sender" : ", remote sender"));
    EXPECT_EQ(check_call(g, {c.name, c.shown, "main", "main"}, c.local).allowed, c.allowed);
  }
}

}  // namespace
}  // namespace webview
