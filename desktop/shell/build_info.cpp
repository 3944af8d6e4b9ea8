/*
 * Builds the JSON build stamp from the given version text plus the build number, commit hash and
 * build date read from build_settings.
 */
#include "desktop/shell/build_info.h"

#include "desktop/config/build_settings.h"

namespace tessary_desktop_lib::shell {

nlohmann::json build_info(std::string_view version) {
  nlohmann::json info = nlohmann::json::object();
  info["version"] = std::string(version);
  info["number"] = build_settings::build_number();
  info["sha"] = build_settings::build_sha();
  info["date"] = build_settings::build_date();
  return info;
}

}  // namespace tessary_desktop_lib::shell
