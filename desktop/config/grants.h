// The page-call grant table of the host: the operations of the shell's nine
// core modules that the page of the "main" window may call, and the table
// that build_host_config stores as HostConfig::grants.
//
// The operation names below are the one list both sides use: the shell
// implements each under module_call_name(module, operation), and the grant
// table holds exactly these names. Read-only data; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "webview/acl.h"

namespace tessary_desktop_lib {

namespace core_operations {

inline constexpr std::string_view kApp[] = {
    "name", "version", "shell_version", "identifier", "bundle_type",
    "register_listener", "remove_listener", "supports_multiple_windows",
};
inline constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
inline constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
inline constexpr std::string_view kMenu[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
    "is_enabled", "set_enabled", "set_accelerator", "set_as_macos_window_menu",
    "set_as_macos_help_menu", "is_checked", "set_checked", "set_icon",
};
inline constexpr std::string_view kPath[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
    "is_absolute",
};
inline constexpr std::string_view kResources[] = {"close"};
inline constexpr std::string_view kTray[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};
inline constexpr std::string_view kWebview[] = {"get_all", "position", "size", "toggle_devtools"};
// Queries only, but for toggle_maximize: no page may move, resize, show,
// hide, close or create a window.
inline constexpr std::string_view kWindow[] = {
    "get_all", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
    "is_enabled", "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "activity_name",
    "scene_identifier", "toggle_maximize",
};

}  // namespace core_operations

struct CoreModuleOperations {
  std::string_view module;  // as in "module:<module>|<operation>"
  std::span<const std::string_view> operations;
};

// The nine core modules in order, each with the operations granted to the page
// of "main" (92 in all).
inline constexpr CoreModuleOperations kGrantedCoreOperations[] = {
    {"app", core_operations::kApp},
    {"event", core_operations::kEvent},
    {"image", core_operations::kImage},
    {"menu", core_operations::kMenu},
    {"path", core_operations::kPath},
    {"resources", core_operations::kResources},
    {"tray", core_operations::kTray},
    {"webview", core_operations::kWebview},
    {"window", core_operations::kWindow},
};

// The only window whose page is granted module operations.
inline constexpr std::string_view kGrantedWindowPattern = "main";

// "module:<module>|<operation>", the name a page sends for a module call.
std::string module_call_name(std::string_view module, std::string_view operation);

// The host's grant table: one entry per granted operation (local pages only,
// window pattern parsed once per entry, no webview pattern, no scope), nothing
// denied, no scopes, own commands unchecked from local pages, and the
// modules' permission descriptions. Fails with the pattern's parse error.
tessary::Result<webview::CommandGrants> build_command_grants(
    std::string_view window_pattern = kGrantedWindowPattern);

}  // namespace tessary_desktop_lib
