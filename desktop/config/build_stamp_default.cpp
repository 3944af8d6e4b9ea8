// The build stamp of code linked without an executable's own: a build of no
// revision. An executable's stamp, generated at every build, replaces it.
#include "desktop/config/build_settings.h"

namespace tessary_desktop_lib::build_settings {

const char* build_date() { return "1970-01-01T00:00:00Z"; }
const char* build_number() { return "0"; }
const char* build_sha() { return "0000000000000000000000000000000000000000"; }

}  // namespace tessary_desktop_lib::build_settings
