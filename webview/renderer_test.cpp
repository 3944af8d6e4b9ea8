#include "webview/renderer.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace webview::renderer {
namespace {

// On a machine without a usable GPU the shell asks for the renderer that
// paints without one, unless the user has set one of WebKit's own renderer
// variables: then WebKit's web process must see exactly the user's choice.
TEST(Renderer, TheUsersOwnVariablesWin) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool gpu_usable;
    bool without_gpu;
  } cases[] = {
      {"nothing set, no GPU", {}, false, true},
      {"nothing set, a GPU", {}, true, false},
      {"another program's variable", {{"WEBKIT_DEBUG", "all"}, {"GDK_BACKEND", "x11"}}, false, true},
      {"renderer disabled", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, false, false},
      {"renderer forced", {{"WEBKIT_FORCE_DMABUF_RENDERER", "1"}}, false, false},
      {"shared memory forced", {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}}, false, false},
      {"GBM disabled", {{"WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1"}}, false, false},
      {"buffer format chosen", {{"WEBKIT_DMABUF_RENDERER_BUFFER_FORMAT", "XR24"}}, false, false},
      {"compositing disabled", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false, false},
      {"compositing forced", {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, false, false},
      {"set but empty", {{"WEBKIT_DMABUF_RENDERER_DISABLE_GBM", ""}}, false, false},
      {"GBM disabled, a GPU", {{"WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1"}}, true, false},
  };
  for (const auto& c : cases) {
    const auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(use_renderer_without_gpu(getenv, c.gpu_usable), c.without_gpu) << c.name;
  }
}

}  // namespace
}  // namespace webview::renderer
