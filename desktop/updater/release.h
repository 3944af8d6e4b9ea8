// The update service exchange: the endpoint template, the release object and
// the choice of the package for this platform. Pure functions; the transfers
// are in updater.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessary_desktop_lib::updater {

// What the endpoint's placeholders are filled with.
struct Platform {
  std::string target;       // operating system: "linux"
  std::string arch;         // processor architecture: "x86_64"
  std::string bundle_type;  // package kind: "bin"

  // "<target>-<arch>-<bundle_type>", then "<target>-<arch>".
  std::vector<std::string> keys() const;
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" replaced, also where they stand percent-encoded
// ("%7B%7Btarget%7D%7D", hex digits in either case).
std::string fill_endpoint(std::string_view templ, std::string_view current_version,
                          const Platform& platform);

// The failure text for an answer that holds no release.
extern const char* const kInvalidRelease;

// A release as the service announced it, with the package for this platform.
struct Release {
  std::string version;  // as announced, e.g. "1.3.0" or "v1.3.0"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package's address
  std::string signature;  // Base64 text of a minisign signature file
};

// Reads the body of a successful answer other than 204. Fails with the
// service exchange's texts: an invalid release, a missing "url" or
// "signature", or no platform key found in "platforms".
tessary::Result<Release> parse_release(std::string_view body, const Platform& platform);

// Whether `announced` (leading "v"s allowed) is newer than `current` by
// semantic-version precedence. Fails when either does not parse.
tessary::Result<bool> is_newer(std::string_view announced, std::string_view current);

// The version text without its leading "v" characters.
std::string_view strip_v(std::string_view version);

}  // namespace tessary_desktop_lib::updater
