#include "desktop/app/core_modules.h"

namespace tessary_desktop_lib {

void register_core_modules(webview::Builder&) {}

}  // namespace tessary_desktop_lib
