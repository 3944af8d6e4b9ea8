#include "webview/request_body.h"

#include <gtest/gtest.h>

namespace webview::request_body {
namespace {

TEST(RequestBody, TheScriptKeepsTheKeyOutOfWhatThePageCanRead) {
  // The page can read the source of the functions it is given (fetch, open,
  // send): the key is held in a constant of the enclosing function.
  const std::string key(64, 'b');
  const std::string script = page_script(key, {"tessary-fs"});
  const size_t at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(key, at + 1), std::string::npos);
  EXPECT_LT(at, script.find("W.fetch = function"));
  EXPECT_NE(script.find(R"("tessary-fs:": true)"), std::string::npos);
}

TEST(RequestBody, OnlyTheWholeKeyVouches) {
  const std::string key(64, 'b');
  EXPECT_TRUE(vouched(key, key));
  for (const std::string& other : {std::string(), std::string(63, 'b'), std::string(65, 'b'), key + ", " + key,
                                   std::string(63, 'b') + "c"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(vouched(other, key));
  }
}

}  // namespace
}  // namespace webview::request_body
