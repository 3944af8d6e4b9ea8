/*
 * Checks the exact script text: compact JSON, keys in byte order so "Z" precedes "mmkv.default"
 * and "A" precedes "b", escaped quotes, backslashes, newlines and control bytes, and non-ASCII
 * left as is.
 */
#include "desktop/shell/host_object.h"

#include <gtest/gtest.h>

#include <regex>

namespace tessary_desktop_lib::shell {
namespace {

TEST(HostObject, CompactSortedAndEscapedAsThePageExpects) {
  AppDirs dirs{"/d", "/d/Documents", "/c/Caches"};
  StoreSnapshot kv{{"mmkv.default", {{"b", "q\"b\\n\nü/\x01"}, {"A", ""}}}, {"Z", {}}};
  std::string script = host_object_script(host_object(dirs, kv, true, "1.2.4"));
  // Build date, number and hash change with every build, so only their shape is matched by the
  // pattern.
  std::regex shape(
      R"(window\.__TESSARY_HOST__ = \{"build":\{"date":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","number":"\d+",)"
      R"("sha":"[0-9a-f]{40}","version":"1\.2\.4"\},)"
      R"("kv":\{"Z":\{\},"mmkv\.default":\{"A":"","b":"q\\"b\\\\n\\nü/\\u0001"\}\},)"
      R"("paths":\{"cache":"/c/Caches","document":"/d/Documents"\},"selfTest":true\};)");
  EXPECT_TRUE(std::regex_match(script, shape)) << script;
}

TEST(HostObject, SplashObject) {
  EXPECT_EQ(splash_object_script("1.2.4"), R"(window.__TESSARY_SPLASH__ = {"version":"1.2.4"};)");
}

}  // namespace
}  // namespace tessary_desktop_lib::shell
