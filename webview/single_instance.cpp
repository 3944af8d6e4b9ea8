#include "webview/modules.h"

namespace webview {

// Placeholder until the single-instance guard lands: every process runs on.
Module single_instance_module(SecondInstance) { return Module{.name = "single-instance"}; }

}  // namespace webview
