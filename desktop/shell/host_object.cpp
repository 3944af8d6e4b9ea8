/*
 * Assembles the object the main page reads at start and wraps it, or the splash's version object,
 * in a script that assigns it to a window global.
 */
#include "desktop/shell/host_object.h"

#include "desktop/shell/build_info.h"

namespace tessary_desktop_lib::shell {

std::string compact_json(const nlohmann::json& value) {
  // Indent -1 yields one line with no added spaces, ensure_ascii false keeps non-ASCII text as
  // UTF-8, and replace substitutes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json host_object(const AppDirs& dirs, const StoreSnapshot& kv, bool self_test, std::string_view version) {
  nlohmann::json host = nlohmann::json::object();
  host["build"] = build_info(version);
  host["kv"] = kv;
  host["paths"] = {{"cache", files::to_js_path(dirs.caches)}, {"document", files::to_js_path(dirs.documents)}};
  host["selfTest"] = self_test;
  return host;
}

std::string host_object_script(const nlohmann::json& host) {
  return "window.__TESSARY_HOST__ = " + compact_json(host) + ";";
}

std::string splash_object_script(std::string_view version) {
  return "window.__TESSARY_SPLASH__ = " + compact_json({{"version", std::string(version)}}) + ";";
}

}  // namespace tessary_desktop_lib::shell
