/*
 * Any user switch present, even empty, means false; otherwise true only without a usable GPU.
 */
#include "webview/renderer.h"

namespace webview::renderer {

bool use_renderer_without_gpu(const std::function<const char*(const char*)>& getenv, bool gpu_usable) {
  for (const char* name : kUserSwitches)
    if (getenv(name)) return false;
  return !gpu_usable;
}

}  // namespace webview::renderer
