// The host object that the main page reads at start, and the splash object.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/files/app_dirs.h"

namespace tessary_desktop_lib::shell {

using StoreSnapshot = std::map<std::string, std::map<std::string, std::string>>;

// {"build": ..., "kv": the store, "paths": {"cache", "document"}, "selfTest"}.
nlohmann::json host_object(const AppDirs& dirs, const StoreSnapshot& kv, bool self_test, std::string_view version);

// "window.__TESSARY_HOST__ = <compact JSON>;"
std::string host_object_script(const nlohmann::json& host);

// "window.__TESSARY_SPLASH__ = {"version":"<version>"};"
std::string splash_object_script(std::string_view version);

// Compact JSON with byte-ordered keys; invalid UTF-8 becomes U+FFFD.
std::string compact_json(const nlohmann::json& value);

}  // namespace tessary_desktop_lib::shell
