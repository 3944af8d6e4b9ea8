// Which renderer WebKit paints windows with. The decision is plain C++ (and
// tested without a display); `choose` applies it inside the GTK shell.
#pragma once

#include <array>
#include <functional>

typedef struct _GdkDisplay GdkDisplay;

namespace webview::renderer {

// WebKit's own variables that choose or shape its renderer. When the user
// has set any of them, theirs is the choice and the shell sets nothing.
inline constexpr std::array<const char*, 7> kUserSwitches = {
    "WEBKIT_DISABLE_DMABUF_RENDERER",      "WEBKIT_FORCE_DMABUF_RENDERER",
    "WEBKIT_DMABUF_RENDERER_FORCE_SHM",    "WEBKIT_DMABUF_RENDERER_DISABLE_GBM",
    "WEBKIT_DMABUF_RENDERER_BUFFER_FORMAT", "WEBKIT_DISABLE_COMPOSITING_MODE",
    "WEBKIT_FORCE_COMPOSITING_MODE",
};

// Whether the shell should switch WebKit to the renderer that paints without
// a GPU: only when the machine cannot show GPU buffers (`gpu_usable` false)
// and the environment, read through `getenv`, holds none of kUserSwitches.
bool use_renderer_without_gpu(const std::function<const char*(const char*)>& getenv, bool gpu_usable);

// Call on the main thread after the display is open and before the first
// web view exists. Keeps WebKit's GPU renderer where the machine can show
// what it draws, else switches to the one that paints without a GPU. Does
// nothing when the user has chosen through WebKit's own variables.
void choose(GdkDisplay* display);

}  // namespace webview::renderer
