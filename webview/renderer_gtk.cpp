// The renderer WebKit paints windows with. WebKit's default shares GPU
// buffers between its web process and this one (DMA-BUF); where no usable
// GPU is at hand (Xvfb, a virtual machine without a render node, a remote X
// display) it falls back on whatever software GL the machine has, and with
// some of them (Mesa's softpipe, for one) paints nothing at all though the
// page runs. There the shell asks WebKit for its other renderer, which paints
// everywhere.

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "webview/renderer.h"

namespace webview::renderer {
namespace {

// A DRM render node this process may open: the kernel's door to a GPU.
bool has_render_node() {
  for (int minor = 128; minor < 192; ++minor) {
    char path[32];
    snprintf(path, sizeof path, "/dev/dri/renderD%d", minor);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

// An X server hands GPU buffers to its clients through DRI3; Xvfb, VNC
// servers and remote displays have no such extension.
bool x_server_takes_gpu_buffers(GdkDisplay* display) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error);
}

}  // namespace

void choose(GdkDisplay* display) {
  const auto from_environment = [](const char* name) -> const char* { return getenv(name); };
  // The probes run only when the user has left the choice to the shell.
  if (!use_renderer_without_gpu(from_environment, false)) return;
  bool gpu = has_render_node();
  if (gpu && display && GDK_IS_X11_DISPLAY(display)) gpu = x_server_takes_gpu_buffers(display);
  // Read by WebKit when it creates its first view and inherited by its web
  // processes, none of which exist yet.
  if (use_renderer_without_gpu(from_environment, gpu)) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

}  // namespace webview::renderer
