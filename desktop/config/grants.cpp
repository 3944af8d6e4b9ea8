#include "desktop/config/grants.h"

#include <vector>

namespace tessary_desktop_lib {
namespace {

// Commands of the core modules that the page is not granted. With the granted
// ones they make each module's permission list (an allow and a deny per command).
constexpr std::string_view kAppOther[] = {
    "show", "hide", "set_theme", "set_dock_visibility", "default_window_icon",
    "fetch_data_store_identifiers", "remove_data_store",
};
constexpr std::string_view kWebviewOther[] = {
    "create", "create_window", "close", "show", "hide", "set_size", "set_position",
    "set_focus", "set_zoom", "set_background_color", "set_auto_resize", "reparent", "print",
    "clear_browsing_data",
};
constexpr std::string_view kWindowOther[] = {
    "create", "center", "request_user_attention", "set_title", "set_theme",
    "set_enabled", "set_resizable", "set_maximizable", "set_minimizable", "set_closable",
    "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close", "destroy",
    "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
    "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
    "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
    "set_fullscreen", "set_simple_fullscreen", "set_focus", "set_focusable",
    "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
    "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
    "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label",
    "set_overlay_icon", "set_icon", "set_title_bar_style", "set_background_color",
    "set_traffic_light_position",
};

// The installed modules' commands; none of them is granted to any page.
constexpr std::string_view kDialog[] = {"open", "save", "message", "ask", "confirm"};
constexpr std::string_view kDialogDefault[] = {"message", "ask", "confirm"};
constexpr std::string_view kOpener[] = {"open_url", "open_path", "reveal_item_in_dir"};
constexpr std::string_view kOpenerDefault[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kUpdater[] = {"check", "download", "install", "download_and_install"};
constexpr std::string_view kWindowState[] = {"save_window_state", "restore_state", "filename"};

// The opener's permission that names no command: the addresses it may open.
constexpr std::string_view kOpenerUrlsPermission = "allow-default-urls";
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

struct ModuleDescription {
  std::string_view key;
  std::span<const std::string_view> default_commands;
  std::span<const std::string_view> other_commands;
};

constexpr std::span<const std::string_view> kNone;

// The installed modules list all their commands as "other" and name their
// default commands separately, since those are not a leading run.
const ModuleDescription kCoreModules[] = {
    {"app", core_operations::kApp, kAppOther},
    {"event", core_operations::kEvent, kNone},
    {"image", core_operations::kImage, kNone},
    {"menu", core_operations::kMenu, kNone},
    {"path", core_operations::kPath, kNone},
    {"resources", core_operations::kResources, kNone},
    {"tray", core_operations::kTray, kNone},
    {"webview", core_operations::kWebview, kWebviewOther},
    {"window", core_operations::kWindow, kWindowOther},
};
const ModuleDescription kInstalledModules[] = {
    {"dialog", kDialogDefault, kDialog},
    {"opener", kOpenerDefault, kOpener},
    {"updater", kUpdater, kUpdater},
    {"window-state", kWindowState, kWindowState},
};

std::string allow_id(std::string_view command) { return "allow-" + std::string(command); }

void add_command_permissions(webview::ModulePermissions& m,
                             std::span<const std::string_view> commands) {
  for (std::string_view c : commands) {
    m.permissions.push_back({allow_id(c), {std::string(c)}, {}, {}});
    m.permissions.push_back({"deny-" + std::string(c), {}, {std::string(c)}, {}});
  }
}

std::vector<std::string> allow_ids(std::span<const std::string_view> commands) {
  std::vector<std::string> ids;
  for (std::string_view c : commands) ids.push_back(allow_id(c));
  return ids;
}

// The descriptions the table was resolved from: the core set, each core module
// (its granted commands are its default set) and the installed modules.
std::map<std::string, webview::ModulePermissions> module_permissions() {
  std::map<std::string, webview::ModulePermissions> out;
  webview::ModulePermissions& core = out["core"];
  for (const ModuleDescription& d : kCoreModules) {
    webview::ModulePermissions& m = out["core:" + std::string(d.key)];
    add_command_permissions(m, d.default_commands);
    add_command_permissions(m, d.other_commands);
    m.default_set = allow_ids(d.default_commands);
    core.default_set.push_back("core:" + std::string(d.key) + ":default");
  }
  for (const ModuleDescription& d : kInstalledModules) {
    webview::ModulePermissions& m = out[std::string(d.key)];
    add_command_permissions(m, d.other_commands);
    m.default_set = allow_ids(d.default_commands);
  }
  webview::ModulePermissions& opener = out["opener"];
  webview::ScopeValues urls;
  urls.allow.assign(std::begin(kOpenerUrls), std::end(kOpenerUrls));
  opener.permissions.push_back({std::string(kOpenerUrlsPermission), {}, {}, urls});
  opener.default_set.emplace_back(kOpenerUrlsPermission);
  return out;
}

}  // namespace

std::string module_call_name(std::string_view module, std::string_view operation) {
  return "module:" + std::string(module) + "|" + std::string(operation);
}

tessary::Result<webview::CommandGrants> build_command_grants(std::string_view window_pattern) {
  webview::CommandGrants grants;
  for (const CoreModuleOperations& m : kGrantedCoreOperations) {
    for (std::string_view op : m.operations) {
      // Parsed for every entry, as the resolved grant carries its own copy.
      auto pattern = webview::WildcardPattern::parse(window_pattern);
      if (!pattern.ok()) return pattern.error();
      webview::CommandGrant grant;  // local pages only, no webview pattern, no scope
      grant.window_patterns.push_back(std::move(pattern).value());
      grants.allowed[module_call_name(m.module, op)].push_back(std::move(grant));
    }
  }
  grants.module_permissions = module_permissions();
  return grants;
}

}  // namespace tessary_desktop_lib
