// The nine core modules as the page of "main" may call them. Only the
// granted operations arrive here (the shell's check refuses every other), on
// the main thread, where the AppHandle queries answer inline.
//
// Window and webview operations act on the window named by an optional
// `label` argument, else on the calling window. Sizes and positions are
// physical pixels: {"width","height"} and {"x","y"}. The path helpers follow
// the POSIX rules of Node's `path` module, on plain strings; the file system
// is never consulted.

#include "desktop/app/core_modules.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/files/app_dirs.h"
#include "desktop/updater/updater.h"
#include "webview/args.h"
#include "webview/paths.h"

namespace tessary_desktop_lib {
namespace {

using nlohmann::json;
using tessary::Error;
using tessary::Result;
using webview::AppHandle;
using webview::Invoke;

// Compact output without ASCII escaping; the replace handler turns invalid UTF-8 in a string into
// U+FFFD instead of throwing.
void resolve_json(const Invoke& call, const json& value) {
  call.resolve(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A success resolves with its value as JSON, and a failure rejects with the error's text.
template <class T>
void answer(const Invoke& call, const Result<T>& result) {
  if (result) resolve_json(call, *result);
  else call.reject(result.error().text);
}

// The operation is the part after the first '|': "module:path|join" gives "join". A name without a
// bar gives an empty view, which matches no operation.
std::string_view operation_of(std::string_view name) {
  size_t bar = name.find('|');
  return bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
}

// The call's arguments: strings through the shell's reader; the few other
// kinds (optional strings, numbers, lists of strings) read here with the same
// opening, so that every rejection names the argument and the operation.
class ModuleArgs {
 public:
  // reader_ is built from op_, so op_ must stay declared before reader_. The reader's own
  // rejections then name the operation and not the full call name.
  explicit ModuleArgs(const Invoke& call)
      : op_(operation_of(call.name)), reader_(op_, call.args_json, call.bytes_payload) {
    // With a bytes payload, object_ stays null, so has() is false for every key.
    if (call.bytes_payload) return;
    // Malformed JSON gives a discarded value instead of an exception; anything that is not an
    // object leaves object_ null.
    json parsed = json::parse(call.args_json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) object_ = std::move(parsed);
  }

  Result<std::string> string(std::string_view key) const { return reader_.string(key); }

  // Absent (or a bytes payload) gives none; present, it must be a string.
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    // A present key is read through the reader, so a wrong type gets the same text as a required
    // string would.
    if (!has(key)) return std::optional<std::string>();
    auto value = reader_.string(key);
    if (!value) return value.error();
    return std::optional<std::string>(std::move(*value));
  }

  Result<double> number(std::string_view key) const {
    // For a missing key, the reader's rejection of the same key is borrowed, so that its wording
    // matches the string arguments.
    if (!has(key)) return reader_.string(key).error();  // the reader's missing-key text
    const json& v = object_.at(std::string(key));
    if (!v.is_number()) return mismatch(key, v, "a number");
    // Integers count as numbers here and convert to double.
    return v.get<double>();
  }

  // Each item must be a string; the first item that is not rejects the whole list and names that
  // item's type.
  Result<std::vector<std::string>> strings(std::string_view key) const {
    if (!has(key)) return reader_.string(key).error();
    const json& v = object_.at(std::string(key));
    if (!v.is_array()) return mismatch(key, v, "a sequence of strings");
    std::vector<std::string> out;
    for (const json& item : v) {
      if (!item.is_string()) return mismatch(key, item, "a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  bool has(std::string_view key) const { return object_.is_object() && object_.contains(std::string(key)); }

  // For example: "invalid args `x` for command `monitor_from_point`: invalid type: string,
  // expected a number".
  Error mismatch(std::string_view key, const json& given, const char* expected) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + op_ + "`: invalid type: " +
                 given.type_name() + ", expected " + expected};
  }

  std::string op_;
  webview::Args reader_;
  json object_;
};

// ---- path helpers: plain strings, POSIX rules ----------------------------------

// Drops empty and "." segments and folds "..": above the start it is kept
// only when the path may climb (relative), else dropped.
std::string fold_segments(std::string_view path, bool allow_above_root) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The bound is <= so that the segment after the last slash is seen; a trailing slash only adds
  // an empty segment, which is skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the last kept segment unless that segment is itself "..". Traced for a
      // relative path, "a/./b/../../../c" keeps [..] and then [.., c], giving "../c".
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (allow_above_root) kept.push_back(seg);
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// Examples: "" gives ".", "//a//b" gives "/a/b", "a/b/../" gives "a/", and "/../x" gives "/x",
// since ".." above the root is dropped.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  bool trailing = path.back() == '/';
  std::string out = fold_segments(path, !absolute);
  // Nothing is left after folding: "/" for an absolute path, "./" for "a/../", and "." for "a/..".
  if (out.empty()) return absolute ? "/" : trailing ? "./" : ".";
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

// Empty parts are skipped before joining, so {"/a", "", "b/"} becomes "/a/b/" and then normalizes
// to "/a/b/". If every part is empty, the result is ".".
std::string join_paths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "." : normalize_path(joined);
}

// From the last segment back to the first absolute one, else from the
// working directory; the result has no trailing "/".
std::string resolve_paths(const std::vector<std::string>& paths, const std::string& cwd) {
  std::string resolved;
  bool absolute = false;
  // n counts down from paths.size() to 0, and n == 0 stands for cwd. The loop stops after the
  // first absolute part: {"a", "/b", "c"} gives "/b/c" and never reaches cwd.
  for (size_t n = paths.size() + 1; n-- > 0 && !absolute;) {
    const std::string& p = n > 0 ? paths[n - 1] : cwd;
    if (p.empty()) continue;
    resolved = resolved.empty() ? p : p + "/" + resolved;
    absolute = p.front() == '/';
  }
  std::string out = fold_segments(resolved, !absolute);
  // An absolute path that folds to nothing, such as "/..", gives "/".
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

std::string dirname_of(std::string_view path) {
  if (path.empty()) return ".";
  bool root = path.front() == '/';
  size_t end = std::string_view::npos;
  bool in_trailing_slashes = true;
  // The scan stops at index 1, so a slash at index 0 never becomes the end. Trailing slashes are
  // passed over, then the next slash back ends the directory: "/a/b/" gives "/a".
  for (size_t i = path.size() - 1; i >= 1; --i) {
    if (path[i] == '/') {
      if (!in_trailing_slashes) {
        end = i;
        break;
      }
    } else {
      in_trailing_slashes = false;
    }
  }
  // No inner slash was found: "a" gives "." and "/a" gives "/".
  if (end == std::string_view::npos) return root ? "/" : ".";
  // Only a path starting with two slashes, such as "//a", ends at index 1; it keeps both.
  if (root && end == 1) return "//";
  return std::string(path.substr(0, end));
}

// The last component, trailing slashes ignored.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/", and any run of slashes, reduces to "/" and has no last component.
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string basename_of(std::string_view path, const std::optional<std::string>& suffix) {
  std::string_view name = last_component(path);
  // The suffix goes only when it is shorter than the name: "a.js" with ".js" gives "a", but ".js"
  // stays ".js".
  if (suffix && !suffix->empty() && name.size() > suffix->size() && name.ends_with(*suffix))
    name.remove_suffix(suffix->size());
  return std::string(name);
}

// ".html" of "index.html"; "" when the name has no dot but a leading one.
std::string extname_of(std::string_view path) {
  std::string_view name = last_component(path);
  size_t dot = name.rfind('.');
  // ".bashrc", "..", and "a" give ""; "a.b.c" gives ".c", and "a." gives ".".
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot));
}

std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it starts with '/'; an unset, empty, or relative value falls back to
  // "/tmp".
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// The base directories a page may ask for by name. "document" and "cache"
// are the page's own two, as in the host object.
Result<std::string> base_directory(AppHandle app, const std::string& name) {
  // Without the AppDirs state, "appLog", "document", and "cache" fall through to the
  // unknown-directory error.
  const std::string& bundle = app.config().bundle_id;
  auto dirs = app.state<const AppDirs>();
  if (name == "home") return webview::paths::home_dir();
  if (name == "appData") return webview::paths::data_dir(bundle);
  if (name == "appCache") return webview::paths::cache_dir(bundle);
  if (name == "appConfig") return webview::paths::config_dir(bundle);
  if (name == "appLog" && dirs) return (dirs->root / "logs").string();
  if (name == "document" && dirs) return dirs->documents.string();
  if (name == "cache" && dirs) return dirs->caches.string();
  if (name == "temp") return temp_dir();
  return Error{"unknown base directory `" + name + "`"};
}

Result<json> path_operation(AppHandle app, std::string_view op, const ModuleArgs& args) {
  if (op == "resolve_directory") {
    auto directory = args.string("directory");
    if (!directory) return directory.error();
    auto sub = args.optional_string("path");
    if (!sub) return sub.error();
    auto base = base_directory(app, *directory);
    if (!base) return base.error();
    // Without "path", the base is returned as it is; with one, the two are joined and normalized,
    // so base "/home/u" with "../x" gives "/home/x".
    if (!*sub) return json(*base);
    return json(join_paths({*base, **sub}));
  }
  if (op == "resolve" || op == "join") {
    auto paths = args.strings("paths");
    if (!paths) return paths.error();
    if (op == "join") return json(join_paths(*paths));
    std::error_code ec;
    // The process's working directory, or "/" when it cannot be read.
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) cwd = "/";
    return json(resolve_paths(*paths, cwd));
  }
  // Every remaining operation needs "path", so an unknown operation without one is rejected for
  // the missing argument before it reaches the not-found error.
  auto path = args.string("path");
  if (!path) return path.error();
  if (op == "normalize") return json(normalize_path(*path));
  if (op == "dirname") return json(dirname_of(*path));
  if (op == "extname") return json(extname_of(*path));
  if (op == "is_absolute") return json(!path->empty() && path->front() == '/');
  if (op == "basename") {
    auto suffix = args.optional_string("ext");
    if (!suffix) return suffix.error();
    return json(basename_of(*path, *suffix));
  }
  return Error{webview::not_found_text("module:path|" + std::string(op))};
}

// ---- windows, webviews, monitors ----------------------------------------------

json position_json(webview::Position p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(webview::Size s) { return {{"width", s.width}, {"height", s.height}}; }

json monitor_json(const std::optional<webview::Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"position", position_json(m->position)},
          {"size", size_json(m->size)},
          {"scaleFactor", m->scale_factor}};
}

// The rectangle is half-open: with x at 0 and width 1920, x = 1920 belongs to the next monitor and
// not this one.
bool contains(const webview::Monitor& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width &&
         y < m.position.y + m.size.height;
}

// The first monitor in the order of app.monitors() that holds the point; none gives null in
// monitor_json.
std::optional<webview::Monitor> monitor_at(AppHandle app, double x, double y) {
  for (const webview::Monitor& m : app.monitors())
    if (contains(m, x, y)) return m;
  return std::nullopt;
}

Result<webview::WindowInfo> target_window(AppHandle app, const Invoke& call, const ModuleArgs& args) {
  auto label = args.optional_string("label");
  if (!label) return label.error();
  // Without a label, the window that sent the call is the target.
  std::string name = label->value_or(call.window);
  auto info = app.window_info(name);
  if (!info) return Error{"window `" + name + "` not found"};
  return std::move(*info);
}

using InfoQuery = std::function<json(const webview::WindowInfo&)>;

const std::map<std::string_view, InfoQuery>& window_queries() {
  using W = webview::WindowInfo;
  // Built once. The keys view string literals, so they stay valid for the whole run.
  static const std::map<std::string_view, InfoQuery> queries = {
      {"scale_factor", [](const W& w) { return json(w.scale_factor); }},
      {"inner_position", [](const W& w) { return position_json(w.inner_position); }},
      {"outer_position", [](const W& w) { return position_json(w.outer_position); }},
      {"inner_size", [](const W& w) { return size_json(w.inner_size); }},
      {"outer_size", [](const W& w) { return size_json(w.outer_size); }},
      {"is_fullscreen", [](const W& w) { return json(w.fullscreen); }},
      {"is_minimized", [](const W& w) { return json(w.minimized); }},
      {"is_maximized", [](const W& w) { return json(w.maximized); }},
      {"is_focused", [](const W& w) { return json(w.focused); }},
      {"is_decorated", [](const W& w) { return json(w.decorated); }},
      {"is_resizable", [](const W& w) { return json(w.resizable); }},
      {"is_maximizable", [](const W& w) { return json(w.maximizable); }},
      {"is_minimizable", [](const W& w) { return json(w.minimizable); }},
      {"is_closable", [](const W& w) { return json(w.closable); }},
      {"is_visible", [](const W& w) { return json(w.visible); }},
      {"is_enabled", [](const W& w) { return json(w.enabled); }},
      {"is_always_on_top", [](const W& w) { return json(w.always_on_top); }},
      {"title", [](const W& w) { return json(w.title); }},
      {"theme", [](const W& w) { return json(w.theme); }},
  };
  return queries;
}

Result<json> window_operation(AppHandle app, const Invoke& call, std::string_view op, const ModuleArgs& args) {
  // The operations up to activity_name need no window; from target_window on, a bad label is
  // rejected before the operation is even looked up.
  if (op == "get_all") return json(app.window_labels());
  if (op == "primary_monitor") return monitor_json(app.primary_monitor());
  if (op == "available_monitors") {
    json all = json::array();
    for (const webview::Monitor& m : app.monitors()) all.push_back(monitor_json(m));
    return all;
  }
  if (op == "monitor_from_point") {
    auto x = args.number("x");
    if (!x) return x.error();
    auto y = args.number("y");
    if (!y) return y.error();
    return monitor_json(monitor_at(app, *x, *y));
  }
  if (op == "cursor_position") {
    auto at = app.cursor_position();
    if (!at) return Error{"the cursor position is not available"};
    return position_json(*at);
  }
  if (op == "activity_name") return Error{"activity names exist only on Android"};
  if (op == "scene_identifier") return Error{"scene identifiers exist only on iOS"};

  auto window = target_window(app, call, args);
  if (!window) return window.error();
  if (op == "toggle_maximize") {
    app.toggle_maximize(window->label);
    return json(nullptr);
  }
  if (op == "current_monitor") {
    // The centre of the outer rectangle: a position of (100, 50) and a size of 800x600 give (500,
    // 350). A centre on no monitor gives null.
    double cx = window->outer_position.x + window->outer_size.width / 2.0;
    double cy = window->outer_position.y + window->outer_size.height / 2.0;
    return monitor_json(monitor_at(app, cx, cy));
  }
  auto query = window_queries().find(op);
  if (query == window_queries().end()) return Error{webview::not_found_text(call.name)};
  return query->second(*window);
}

// Each window holds one webview, of the same label, filling its window.
Result<json> webview_operation(AppHandle app, const Invoke& call, std::string_view op, const ModuleArgs& args) {
  if (op == "get_all") {
    json all = json::array();
    for (const std::string& label : app.window_labels())
      all.push_back({{"label", label}, {"windowLabel", label}});
    return all;
  }
  auto window = target_window(app, call, args);
  if (!window) return window.error();
  // The webview fills its window, so it sits at (0, 0) within it and has the window's inner size.
  if (op == "position") return position_json({0, 0});
  if (op == "size") return size_json(window->inner_size);
  if (op == "toggle_devtools") {
    app.toggle_devtools(window->label);
    return json(nullptr);
  }
  return Error{webview::not_found_text(call.name)};
}

Result<json> app_operation(AppHandle app, const Invoke& call, std::string_view op) {
  const webview::ShellConfig& config = app.config();
  if (op == "name") return json(config.app_name);
  // The shell is built with the host and carries its version.
  if (op == "version" || op == "shell_version") return json(config.version);
  if (op == "identifier") return json(config.bundle_id);
  if (op == "bundle_type") return json(updater::current_platform().bundle_type);
  // Listeners are accepted and dropped; nothing is ever sent to them.
  if (op == "register_listener" || op == "remove_listener") return json(nullptr);
  if (op == "supports_multiple_windows") return json(true);
  return Error{webview::not_found_text(call.name)};
}

// Events go nowhere in this host: a listener gets an id and is never called.
Result<json> event_operation(std::string_view op) {
  // Shared by every call: ids start at 1 and increase with each "listen". Every other event
  // operation resolves null.
  static std::atomic<uint32_t> next_listener{1};
  if (op == "listen") return json(next_listener++);
  return json(nullptr);
}

using Operation = std::function<Result<json>(AppHandle, const Invoke&, std::string_view, const ModuleArgs&)>;

webview::ModuleHandler handler(Operation operation) {
  // Each call gets its own ModuleArgs, parsed once, and the operation name taken from its name.
  return [operation = std::move(operation)](AppHandle app, Invoke call) {
    ModuleArgs args(call);
    answer(call, operation(app, call, operation_of(call.name), args));
  };
}

webview::ModuleHandler unsupported(std::string text) {
  // Every operation of such a module is rejected with the same fixed text.
  return [text = std::move(text)](AppHandle, Invoke call) { call.reject(text); };
}

}  // namespace

void register_core_modules(webview::Builder& builder) {
  // Nine modules: four are refused outright, and the lambdas adapt the shorter operation
  // signatures to the common Operation type.
  builder
      .module_commands("app", handler([](AppHandle app, const Invoke& call, std::string_view op,
                                         const ModuleArgs&) { return app_operation(app, call, op); }))
      .module_commands("event", handler([](AppHandle, const Invoke&, std::string_view op, const ModuleArgs&) {
                         return event_operation(op);
                       }))
      .module_commands("image", unsupported("images are not supported by this host"))
      .module_commands("menu", unsupported("menus are not supported by this host"))
      .module_commands("path", handler([](AppHandle app, const Invoke&, std::string_view op,
                                          const ModuleArgs& args) { return path_operation(app, op, args); }))
      .module_commands("resources", unsupported("the host holds no resources for the page"))
      .module_commands("tray", unsupported("tray icons are not supported by this host"))
      .module_commands("webview", handler(webview_operation))
      .module_commands("window", handler(window_operation));
}

}  // namespace tessary_desktop_lib
