/*
 * Tests of the page-call grant table from build_command_grants, each test building its own copy.
 * They check its shape (92 allowed names, one local "main"-window entry each, nothing denied, no
 * scopes, own commands unchecked), that window-changing, installed-module and own commands are
 * absent, and the permission descriptions' counts and identifier forms. They then check that the
 * table equals what the core default set resolves to, that a bad window pattern fails the build,
 * and how check_call answers calls from various pages and windows.
 */
#include "desktop/config/grants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tessary_desktop_lib {
namespace {

const std::set<std::string> kCoreModuleNames = {"app",       "event", "image",   "menu",  "path",
                                                "resources", "tray",  "webview", "window"};
const char* const kOwnCommands[] = {"kv_set",       "kv_remove",     "log_error",     "app_ready",
                                    "save_file_as", "open_external", "self_test_done"};

webview::CommandGrants grants() {
  auto g = build_command_grants();
  // On failure the parse error's text is printed, so a broken pattern shows up in every test that
  // uses this.
  EXPECT_TRUE(g.ok()) << g.error().text;
  return std::move(g).value();
}

TEST(Grants, OneLocalMainWindowEntryForEachOfThe92CoreOperations) {
  const webview::CommandGrants g = grants();
  // 92 is the sum of the nine core lists: 8+4+5+22+8+1+12+4+28.
  EXPECT_EQ(g.allowed.size(), 92u);
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.scopes_by_number.empty());
  EXPECT_TRUE(g.scopes_by_module.empty());
  // Own commands are left unchecked, so check_call lets them through from local pages without an
  // entry in allowed.
  EXPECT_FALSE(g.check_own_commands);
  for (const auto& [name, entries] : g.allowed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("module:"));
    const size_t bar = name.find('|');
    ASSERT_NE(bar, std::string::npos);
    // "module:" is 7 characters, so for "module:window|title" bar is 13 and substr(7, 6) gives
    // "window".
    EXPECT_TRUE(kCoreModuleNames.contains(name.substr(7, bar - 7)));
    const std::string op = name.substr(bar + 1);
    EXPECT_FALSE(op.empty());
    // Operation names are lower-case letters and underscores only, so a name with another case is
    // refused.
    EXPECT_TRUE(std::all_of(op.begin(), op.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].remote_url.has_value());  // local pages only
    ASSERT_EQ(entries[0].window_patterns.size(), 1u);
    EXPECT_EQ(entries[0].window_patterns[0].text(), "main");
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_FALSE(entries[0].scope_number.has_value());
  }
  // The shared list names the same operations, in module order.
  size_t listed = 0;
  for (const CoreModuleOperations& m : kGrantedCoreOperations)
    for (std::string_view op : m.operations) {
      EXPECT_TRUE(g.allowed.contains(module_call_name(m.module, op))) << m.module << "|" << op;
      ++listed;
    }
  EXPECT_EQ(listed, 92u);
  EXPECT_EQ(module_call_name("window", "title"), "module:window|title");
}

// Every name probed here is one the page must never get: window or webview changes, installed
// modules' calls and own commands.
TEST(Grants, NoWindowOrWebviewChangesAndNoInstalledModuleOrOwnCommand) {
  const webview::CommandGrants g = grants();
  for (const char* name : {"module:window|close", "module:window|set_size", "module:window|set_position",
                           "module:window|show", "module:window|hide", "module:window|create",
                           "module:window|minimize", "module:webview|create", "module:webview|close"})
    EXPECT_FALSE(g.allowed.contains(name)) << name;
  for (const char* own : kOwnCommands) EXPECT_FALSE(g.allowed.contains(own)) << own;
  for (const auto& [name, entries] : g.allowed)
    for (const char* installed : {"updater", "single-instance", "dialog", "opener", "window-state"})
      EXPECT_FALSE(name.starts_with(std::string("module:") + installed + "|")) << name;
}

TEST(Grants, PermissionDescriptions) {
  const webview::CommandGrants g = grants();
  struct Module {
    const char* key;
    size_t permissions;
    size_t default_set;
  };
  // Each core module has an allow and a deny per command, so app's 8 granted plus 7 other give 30,
  // and window's 28 plus 50 give 156. "core" has no permissions, only the nine modules' default
  // sets. Opener's 7 are 3 commands doubled plus the URL permission, and its default set is 2
  // commands plus that permission.
  const Module modules[] = {
      {"core", 0, 9},           {"core:app", 30, 8},     {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22},   {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 24, 12},   {"core:webview", 36, 4},
      {"core:window", 156, 28}, {"dialog", 10, 3},       {"opener", 7, 3},
      {"updater", 8, 4},        {"window-state", 6, 3},
  };
  EXPECT_EQ(g.module_permissions.size(), std::size(modules));
  size_t total = 0;
  for (const Module& m : modules) {
    SCOPED_TRACE(m.key);
    auto it = g.module_permissions.find(m.key);
    ASSERT_NE(it, g.module_permissions.end());
    const webview::ModulePermissions& mp = it->second;
    EXPECT_EQ(mp.permissions.size(), m.permissions);
    EXPECT_EQ(mp.default_set.size(), m.default_set);
    total += mp.permissions.size();
    std::set<std::string> ids;
    for (const webview::Permission& p : mp.permissions) {
      // An identifier may appear only once within a module's list.
      EXPECT_TRUE(ids.insert(p.identifier).second) << "twice: " << p.identifier;
      // A single-command allow or deny must be named "allow-" or "deny-" plus that command.
      if (p.allow_commands.size() == 1 && p.deny_commands.empty()) {
        EXPECT_EQ(p.identifier, "allow-" + p.allow_commands[0]);
      } else if (p.deny_commands.size() == 1 && p.allow_commands.empty()) {
        EXPECT_EQ(p.identifier, "deny-" + p.deny_commands[0]);
      } else {  // the one permission that names no command
        EXPECT_EQ(p.identifier, "allow-default-urls");
        EXPECT_TRUE(p.allow_commands.empty() && p.deny_commands.empty());
      }
    }
    // A default set names permissions of its own module (the core set names
    // the modules' sets).
    if (std::string(m.key) != "core") {
      // "core" is skipped because its default set names "core:<module>:default" sets rather than
      // permissions of its own.
      for (const std::string& id : mp.default_set) EXPECT_TRUE(ids.contains(id)) << id;
    }
  }
  // 357 is 326 for the core modules plus 31 for the installed ones.
  EXPECT_EQ(total, 357u);
  const auto& opener = g.module_permissions.at("opener").permissions;
  auto urls = std::find_if(opener.begin(), opener.end(),
                           [](const webview::Permission& p) { return p.identifier == "allow-default-urls"; });
  ASSERT_NE(urls, opener.end());
  // The URL patterns must appear in this order, matching kOpenerUrls.
  EXPECT_EQ(urls->scope.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(urls->scope.deny.empty());
}

// Resolving each core module's default set to its allowed commands must give exactly the keys of
// allowed, so the table and the descriptions cannot drift apart.
TEST(Grants, TableIsTheResolutionOfTheCoreDefaultSet) {
  const webview::CommandGrants g = grants();
  std::set<std::string> resolved;
  for (const std::string& set : g.module_permissions.at("core").default_set) {
    ASSERT_TRUE(set.starts_with("core:") && set.ends_with(":default")) << set;
    // For "core:window:default", dropping the 8 characters of ":default" leaves "core:window", and
    // substr(5) leaves "window".
    const std::string key = set.substr(0, set.size() - std::string(":default").size());
    const std::string module = key.substr(5);
    const webview::ModulePermissions& mp = g.module_permissions.at(key);
    for (const std::string& id : mp.default_set)
      for (const webview::Permission& p : mp.permissions)
        if (p.identifier == id)
          for (const std::string& c : p.allow_commands) resolved.insert(module_call_name(module, c));
  }
  std::set<std::string> keys;
  for (const auto& [name, entries] : g.allowed) keys.insert(name);
  EXPECT_EQ(resolved, keys);
}

TEST(Grants, WindowPatternThatDoesNotParseStopsTheBuild) {
  auto g = build_command_grants("main[");
  ASSERT_FALSE(g.ok());
  // The error text must quote the pattern that failed to parse.
  EXPECT_NE(g.error().text.find("\"main[\""), std::string::npos) << g.error().text;
}

TEST(Grants, CheckOfPageCalls) {
  const webview::CommandGrants g = grants();
  const char* main_page = "tessary://localhost/";
  const char* splash_page = "tessary://localhost/splash.html";

  for (const auto& [name, entries] : g.allowed) {
    SCOPED_TRACE(name);
    // The window label is passed in both window positions of the call.
    webview::CheckOutcome from_main = webview::check_call(g, {name, main_page, "main", "main"});
    EXPECT_TRUE(from_main.allowed);
    ASSERT_EQ(from_main.grants.size(), 1u);
    // The outcome must point at the table's own entry, not at a copy.
    EXPECT_EQ(from_main.grants[0], &entries[0]);
    EXPECT_FALSE(webview::check_call(g, {name, splash_page, "splash", "splash"}).allowed);
    // The window matches but the page is remote, and no entry has a remote_url, so the call must
    // be refused.
    EXPECT_FALSE(webview::check_call(g, {name, "https://example.com/", "main", "main"}).allowed);
  }
  for (const char* own : kOwnCommands) {
    SCOPED_TRACE(own);
    // Own commands must pass from the splash page too, since they are not checked against any
    // window.
    EXPECT_TRUE(webview::check_call(g, {own, splash_page, "splash", "splash"}).allowed);
    EXPECT_TRUE(webview::check_call(g, {own, main_page, "main", "main"}).allowed);
    EXPECT_FALSE(webview::check_call(g, {own, "https://example.com/", "main", "main"}).allowed);
  }

  struct Case {
    const char* name;
    const char* page;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"module:window|title", "tessary-fs://localhost/read?path=x", "main", true},
      {"module:window|title", "tessary://localhost", "main", true},
      {"module:window|title", "tessary://localhost.evil.com/", "main", false},
      {"module:window|title", "tessary://other/", "main", false},
      {"module:window|close", main_page, "main", false},
      {"module:window|set_size", main_page, "main", false},
      {"module:dialog|message", main_page, "main", false},
      {"module:opener|open_url", main_page, "main", false},
      {"module:nosuch|title", main_page, "main", false},
      {"module:window|Title", main_page, "main", false},
      {"module:window|title", main_page, "main2", false},
      {"no_such_command", main_page, "main", true},  // passes; the dispatcher answers not found
      {"KV_SET", main_page, "main", true},
      {"kv_set", "tessary://localhost.evil.com/", "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.page + " in " + c.window);
    EXPECT_EQ(webview::check_call(g, {c.name, c.page, c.window, c.window}).allowed, c.allowed);
  }
  // The refusal text must name the call as it was sent.
  EXPECT_EQ(webview::not_allowed_text("module:nosuch|title"), "Command module:nosuch|title not allowed by ACL");
}

}  // namespace
}  // namespace tessary_desktop_lib
