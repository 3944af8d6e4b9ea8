#include "desktop/files/app_dirs.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "desktop/files/scheme.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using tessary::testing::ScopedEnv;
using tessary::testing::ScopedWorkingDir;
using tessary::testing::TempDir;
using tessary_desktop_lib::AppDirs;
namespace files = tessary_desktop_lib::files;
namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string D = "/home/u/.local/share/app.id/Documents";
const std::string C = "/home/u/.cache/app.id/Caches";

TEST(ResolvePath, AcceptsOnlyWholeComponentsOfTheTwoDirectories) {
  const AppDirs dirs{"/home/u/.local/share/app.id", D, C};
  struct Case {
    std::string page_path;
    bool accepted;
  };
  const Case cases[] = {
      {D, true},
      {D + "/", true},
      {D + "/projects/a", true},
      {D + "//x", true},
      {D + "/./x", true},
      {"/home//u/./.local/share/app.id/Documents/x", true},
      {C, true},
      {C + "/canvas_export.png", true},
      // A sibling directory that merely shares the text's beginning.
      {D + "2/x", false},
      {C + "2", false},
      // ".." anywhere, even when it would lead back inside.
      {D + "/../x", false},
      {D + "/a/../b", false},
      {D + "/..", false},
      {"/home/u/.local/share/app.id/../app.id/Documents/x", false},
      // Case matters, whatever the file system does.
      {"/home/u/.local/share/app.id/documents/x", false},
      {"/HOME/u/.cache/app.id/Caches/x", false},
      // The rest of the data directory: the store file and the logs.
      {"/home/u/.local/share/app.id", false},
      {"/home/u/.local/share/app.id/kv.json", false},
      {"/home/u/.local/share/app.id/logs/tessary.log", false},
      // A drive-letter slash is dropped first, leaving a relative path.
      {"/C:" + D, false},
      {"/C:/Users/x", false},
      {"/1:" + D, false},
      {"C:" + D, false},
      {"/C:", false},
      {"//:" + D, false},
      // A NUL byte: the system would stop reading the path there.
      {"\0"s + D, false},
      {D + "/..\0"s, false},
      {D + "\0/x"s, false},
      {D + "/a.json\0.bak"s, false},
      {"/home/u/.local/share/app.id\0/Documents/x"s, false},
      // Empty and relative.
      {"", false},
      {"projects/a", false},
      {D.substr(1), false},
      {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_path);
    auto resolved = dirs.resolve_path(c.page_path);
    ASSERT_EQ(resolved.has_value(), c.accepted);
    // An accepted path comes back exactly as the page gave it.
    if (resolved) {
      EXPECT_EQ(resolved->native(), c.page_path);
    }
  }
}

// A relative HOME gives relative directories. They contain no absolute path,
// not even the one that spells their components after a "/".
TEST(ResolvePath, RelativeDirectoriesContainNoAbsolutePath) {
  const AppDirs dirs{"home/.local/share/app.id", "home/.local/share/app.id/Documents",
                     "home/.cache/app.id/Caches"};
  for (const std::string page_path :
       {"/home/.local/share/app.id/Documents", "/home/.local/share/app.id/Documents/x",
        "//home/.cache/app.id/Caches/x", "home/.local/share/app.id/Documents/x",
        "/C:home/.cache/app.id/Caches/x"}) {
    EXPECT_FALSE(dirs.resolve_path(page_path).has_value()) << page_path;
  }
}

TEST(ToJsPath, TurnsBackslashesAndInvalidBytes) {
  EXPECT_EQ(files::to_js_path("C:\\Users\\x\\Documents"), "C:/Users/x/Documents");
  EXPECT_EQ(files::to_js_path(D), D);
  EXPECT_EQ(files::to_js_path("/a\xff/b"), "/a\xEF\xBF\xBD/b");
}

class ResolveDirs : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv cache{"XDG_CACHE_HOME", (tmp / "xdg-cache").string()};
};

TEST_F(ResolveDirs, CreatesDocumentsAndCaches) {
  auto dirs = AppDirs::resolve("app.id");
  ASSERT_TRUE(dirs.ok()) << dirs.error().text;
  EXPECT_EQ(dirs->root, tmp / "home/.local/share/app.id");
  EXPECT_EQ(dirs->documents, tmp / "home/.local/share/app.id/Documents");
  EXPECT_EQ(dirs->caches, tmp / "xdg-cache/app.id/Caches");
  EXPECT_TRUE(fs::is_directory(dirs->documents));
  EXPECT_TRUE(fs::is_directory(dirs->caches));
  // A second start finds them in place.
  EXPECT_TRUE(AppDirs::resolve("app.id").ok());
}

// Directories named through "." or "..", or relatively, are resolved once
// to a plain absolute form, so that the page's own paths, which the host
// object gives it in that form, pass the path rule: every write answers 204.
TEST(ResolveDirsSpelledOddly, ThePageCanUseWhatItIsGiven) {
  TempDir tmp;
  const fs::path t = tmp.path();
  fs::create_directories(t / "x");
  fs::create_directories(t / "work");
  const struct {
    const char* name;
    std::optional<std::string> home, data, cache;
    fs::path root, caches;
  } cases[] = {
      {"data through ..", (t / "home").string(), (t / "x/../share").string(), std::nullopt,
       t / "share/app.id", t / "home/.cache/app.id/Caches"},
      {"data and cache through . and doubled slashes", (t / "home").string(), t.string() + "/./share/",
       t.string() + "//x/./c/../cache", t / "share/app.id", t / "x/cache/app.id/Caches"},
      {"relative HOME", "home", std::nullopt, std::nullopt, t / "work/home/.local/share/app.id",
       t / "work/home/.cache/app.id/Caches"},
      {"relative HOME through . and ..", "./h/../home/", std::nullopt, std::nullopt,
       t / "work/home/.local/share/app.id", t / "work/home/.cache/app.id/Caches"},
      {"HOME through ..", (t / "x/../home").string(), std::nullopt, std::nullopt,
       t / "home/.local/share/app.id", t / "home/.cache/app.id/Caches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkingDir cwd(t / "work");
    ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), cache("XDG_CACHE_HOME", c.cache);
    auto dirs = AppDirs::resolve("app.id");
    ASSERT_TRUE(dirs.ok()) << dirs.error().text;
    EXPECT_EQ(dirs->root, c.root);
    EXPECT_EQ(dirs->documents, c.root / "Documents");
    EXPECT_EQ(dirs->caches, c.caches);
    // What the page is given, and what it does with it.
    for (const fs::path& dir : {dirs->documents, dirs->caches}) {
      const std::string page_dir = files::to_js_path(dir);
      const std::string url = "tessary-fs://localhost/write?path=" + page_dir + "/saved.txt";
      EXPECT_EQ(files::handle(*dirs, "POST", url, "kept").status, 204) << page_dir;
      EXPECT_EQ(tessary::testing::read_file(dir / "saved.txt"), "kept");
    }
    fs::remove_all(t / "share");
    fs::remove_all(t / "home");
    fs::remove_all(t / "work/home");
  }
}

TEST_F(ResolveDirs, FileInPlaceOfDocumentsFailsBeforeCaches) {
  tessary::testing::write_file(tmp / "home/.local/share/app.id/Documents", "x");
  auto dirs = AppDirs::resolve("app.id");
  ASSERT_FALSE(dirs.ok());
  EXPECT_EQ(dirs.error().text, tessary::os_error_text(EEXIST));
  EXPECT_FALSE(fs::exists(tmp / "xdg-cache"));
}

}  // namespace
