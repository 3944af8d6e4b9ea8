// Semantic versions: strict parsing of "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and
// comparison by precedence (the build tag plays no part).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary_desktop_lib::semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, without the "-"; empty when none
  std::string build;  // build tag, without the "+"; empty when none

  std::string to_string() const;  // "1.2.4", "1.3.0-beta.1+7"
};

// Fails with a text that names the fault.
tessary::Result<Version> parse(std::string_view text);

// Precedence: numbers, then a version without pre-release above one with it,
// then the pre-release identifiers in order (numeric below alphanumeric).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tessary_desktop_lib::semver
