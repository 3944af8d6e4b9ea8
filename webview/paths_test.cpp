/*
 * Tests the path resolver by setting HOME, the XDG variables and the working directory through
 * scoped guards that restore them afterwards, then comparing each result with an expected string.
 * The home directory's fallback is checked against the account's entry in the user database.
 */
#include "webview/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using tessary::testing::ScopedEnv;
using tessary::testing::ScopedWorkingDir;
using tessary::testing::TempDir;
using Env = std::optional<std::string>;

// Reference for the fallback: the account's home as getpwuid gives it, or "" when the account has
// no entry.
std::string account_home() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_dir : "";
}

TEST(Paths, HomeComesFromEnvironmentElseUserDatabase) {
  {
    ScopedEnv home("HOME", "/h/me");
    EXPECT_EQ(*webview::paths::home_dir(), "/h/me");
  }
  // An empty HOME counts as unset: both cases must fall back to the user database.
  for (const Env& value : {Env(""), Env()}) {
    ScopedEnv home("HOME", value);
    auto dir = webview::paths::home_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().text;
    EXPECT_EQ(*dir, account_home());
  }
}

TEST(Paths, XdgVariablesCountOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/h");
  struct Case {
    Env xdg;
    std::string data, cache, config;
  };
  // Unset, empty and relative values all fall back to HOME; only "/x" is used, and the same value
  // feeds all three variables.
  const Case cases[] = {
      {Env(), "/h/.local/share/app.id", "/h/.cache/app.id", "/h/.config/app.id"},
      {Env(""), "/h/.local/share/app.id", "/h/.cache/app.id", "/h/.config/app.id"},
      {Env("relative/dir"), "/h/.local/share/app.id", "/h/.cache/app.id", "/h/.config/app.id"},
      {Env("/x"), "/x/app.id", "/x/app.id", "/x/app.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdg);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(*webview::paths::data_dir("app.id"), c.data);
    EXPECT_EQ(*webview::paths::cache_dir("app.id"), c.cache);
    EXPECT_EQ(*webview::paths::config_dir("app.id"), c.config);
  }
}

TEST(Paths, EachVariableGovernsItsOwnDirectory) {
  // The trailing separator of "/h/" is removed by the lexical normalization, so the cache
  // directory comes out as "/h/.cache/b".
  ScopedEnv home("HOME", "/h/");
  ScopedEnv data("XDG_DATA_HOME", "/d");
  ScopedEnv cache("XDG_CACHE_HOME", Env());
  ScopedEnv config("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(*webview::paths::data_dir("b"), "/d/b");
  EXPECT_EQ(*webview::paths::cache_dir("b"), "/h/.cache/b");
  EXPECT_EQ(*webview::paths::config_dir("b"), "/c/b");
}

// Every user of a directory (the store, the single-instance guard, the page)
// must name it alike, so the resolver gives one plain absolute form.
TEST(Paths, DirectoriesComeBackAbsoluteAndPlain) {
  // The working directory is a fresh temporary one, so that relative HOME values resolve to known
  // paths under it.
  TempDir tmp;
  const std::string t = tmp.path().string();
  std::filesystem::create_directories(tmp.path() / "work");
  ScopedWorkingDir cwd(tmp.path() / "work");
  ScopedEnv cache("XDG_CACHE_HOME", Env());
  ScopedEnv config("XDG_CONFIG_HOME", Env());
  const struct {
    Env home, data;
    std::string data_dir, config_dir;
  } cases[] = {
      {Env("/h"), Env("/x/../d/"), "/d/b", "/h/.config/b"},
      {Env("/h//./i/"), Env("//d/./e"), "/d/e/b", "/h/i/.config/b"},
      {Env("home"), Env(), t + "/work/home/.local/share/b", t + "/work/home/.config/b"},
      {Env("./h/../home/"), Env(), t + "/work/home/.local/share/b", t + "/work/home/.config/b"},
  };
  // Traces: "/x/../d/" normalizes to "/d", giving "/d/b"; "//d/./e" gives "/d/e/b"; "home" and
  // "./h/../home/" are both taken against t/work and end as t/work/home.
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.home + " " + c.data.value_or("<unset>"));
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    EXPECT_EQ(*webview::paths::data_dir("b"), c.data_dir);
    EXPECT_EQ(*webview::paths::config_dir("b"), c.config_dir);
  }
}

TEST(Paths, RuntimeDirOnlyWhenAbsolute) {
  struct Case {
    Env value;
    Env expected;
  };
  // Only an absolute value comes back; relative, empty and unset values all give none, with no
  // fallback.
  const Case cases[] = {{Env("/run/user/1"), Env("/run/user/1")},
                        {Env("run/user/1"), Env()},
                        {Env(""), Env()},
                        {Env(), Env()}};
  for (const Case& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(webview::paths::runtime_dir(), c.expected);
  }
}

}  // namespace
