// Inside the GTK shell only: picks the renderer WebKit paints windows with.
#pragma once

typedef struct _GdkDisplay GdkDisplay;

namespace webview::renderer {

// Call on the main thread after the display is open and before the first
// web view exists. Keeps WebKit's GPU renderer where the machine can show
// what it draws, else switches to the one that paints without a GPU. Does
// nothing when the user has chosen through WebKit's own variables.
void choose(GdkDisplay* display);

}  // namespace webview::renderer
