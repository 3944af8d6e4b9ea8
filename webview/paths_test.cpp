#include "webview/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace {

using tessary::testing::ScopedEnv;
using Env = std::optional<std::string>;

std::string account_home() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_dir : "";
}

TEST(Paths, HomeComesFromEnvironmentElseUserDatabase) {
  {
    ScopedEnv home("HOME", "/h/me");
    EXPECT_EQ(*webview::paths::home_dir(), "/h/me");
  }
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
  ScopedEnv home("HOME", "/h/");
  ScopedEnv data("XDG_DATA_HOME", "/d");
  ScopedEnv cache("XDG_CACHE_HOME", Env());
  ScopedEnv config("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(*webview::paths::data_dir("b"), "/d/b");
  EXPECT_EQ(*webview::paths::cache_dir("b"), "/h/.cache/b");
  EXPECT_EQ(*webview::paths::config_dir("b"), "/c/b");
}

TEST(Paths, RuntimeDirOnlyWhenAbsolute) {
  struct Case {
    Env value;
    Env expected;
  };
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
