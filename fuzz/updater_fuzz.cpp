// The updater's parsing of what comes from outside: the release object, the
// endpoint template, versions, public keys and minisign signatures.
// Properties: nothing crashes; an accepted release is one JSON object (no
// NUL byte, after which the JSON reader would stop looking) naming a version
// that compares; and a signature verifies only over the one text that the test
// key ever signed (its secret half was thrown away), whatever the fuzzer does
// to the signature file, the key or the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/updater/minisign.h"
#include "desktop/updater/release.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tessary_desktop_lib::updater;

// Base64 of a minisign public-key file, and of the signature of kSigned by
// its secret key (trusted comment "timestamp:0\tfile:pkg\tversion:1.3.0").
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkRGMEVGRjIxM0NBODdCMApSV1N3aDhvVDh1L3dM"
    "U2lIVGYrUGRlUkY2WERrSm9nVk1ZRnNDandrTk9iVVR6WGZvOWw2WStJZwo=";
constexpr std::string_view kSigned = "package bytes\n";

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace

// The first byte chooses what the rest feeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const Platform platform{"linux", "x86_64", "bin"};
  switch (data[0] % 6) {
    case 0: {
      auto release = parse_release(rest, platform);
      if (release) {
        FUZZ_CHECK(is_newer(release->version, "1.2.4").ok());
        // One JSON object and nothing after it: no NUL, which JSON never holds.
        FUZZ_CHECK(rest.find('\0') == std::string_view::npos);
      }
      else FUZZ_CHECK(!release.error().text.empty());
      break;
    }
    case 1: {
      auto key = parse_public_key(rest);
      if (!key) FUZZ_CHECK(!key.error().text.empty());
      break;
    }
    case 2: {
      // Signed data, NUL, signature file's Base64.
      auto [signed_data, signature] = split_at_nul(rest);
      static const auto key = parse_public_key(kPublicKey);
      FUZZ_CHECK(key.ok());
      auto comment = verify_signature(*key, signed_data, signature);
      if (comment) {
        FUZZ_CHECK(signed_data == kSigned);
        (void)check_signed_version(*comment, "1.3.0");
      }
      break;
    }
    case 3: {
      // Signed data, NUL, signature, NUL, announced version.
      auto [signed_data, more] = split_at_nul(rest);
      auto [signature, announced] = split_at_nul(more);
      if (verify_package(kPublicKey, signed_data, signature, announced)) FUZZ_CHECK(signed_data == kSigned);
      break;
    }
    case 4: {
      std::string url = fill_endpoint(rest, "1.2.4", platform);
      for (std::string_view placeholder : {"{{target}}", "{{arch}}", "{{current_version}}", "{{bundle_type}}"})
        FUZZ_CHECK(url.find(placeholder) == std::string::npos);
      break;
    }
    case 5: {
      auto [a, b] = split_at_nul(rest);
      auto ab = is_newer(a, b), ba = is_newer(b, a);
      FUZZ_CHECK(ab.ok() == ba.ok());
      if (ab) FUZZ_CHECK(!(*ab && *ba));  // never newer both ways
      (void)check_signed_version(a, b);
      break;
    }
  }
  return 0;
}
