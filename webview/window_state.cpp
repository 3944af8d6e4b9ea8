#include "webview/modules.h"

namespace webview {

// Placeholder until window placement is remembered.
Module window_state_module(std::vector<std::string>) { return Module{.name = "window-state"}; }

}  // namespace webview
