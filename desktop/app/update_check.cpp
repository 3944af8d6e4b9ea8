#include "desktop/app/update_check.h"

namespace tessary_desktop_lib::updater {

void spawn(webview::AppHandle) {}

}  // namespace tessary_desktop_lib::updater
