// The build stamp that the host object carries.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tessary_desktop_lib::shell {

// {"date": UTC build time (20 characters), "number": digits, "sha": 40 hex
// digits, "version": the given text}.
nlohmann::json build_info(std::string_view version);

}  // namespace tessary_desktop_lib::shell
