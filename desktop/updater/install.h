// Installing an update on Linux: the package is the new executable itself and
// takes the running executable's place.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tessary_desktop_lib::updater {

// Writes `package` to "<executable>.update-tmp" in the executable's directory,
// gives it the old file's permission bits, syncs it and renames it over
// `executable`. On failure the temporary file is removed, `executable` is left
// as it was, and the error names the step and the system's reason.
tessary::Status install_package(const std::filesystem::path& executable, std::string_view package);

}  // namespace tessary_desktop_lib::updater
