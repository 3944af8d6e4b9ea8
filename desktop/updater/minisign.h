// Verification of minisign signatures with libsodium (Ed25519, BLAKE2b-512).
//
// Both the verification key and a release's signature travel as Base64 text
// of the minisign file:
//   public key: "untrusted comment: ..." line, then Base64 of
//               "Ed" + 8-byte key id + 32-byte Ed25519 key;
//   signature:  "untrusted comment: ..." line, Base64 of "Ed" (legacy: over
//               the data) or "ED" (over its BLAKE2b-512 hash) + key id +
//               64-byte signature, "trusted comment: <text>" line, Base64 of
//               the global signature over (signature || text).
// Any malformed input is an error text, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary_desktop_lib::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Decodes the Base64 text of a minisign public-key file.
tessary::Result<PublicKey> parse_public_key(std::string_view base64_text);

// Verifies `signature_base64` (Base64 text of a minisign signature file)
// over `data` with `key`, then its trusted comment. Returns the verified
// trusted comment's text.
tessary::Result<std::string> verify_signature(const PublicKey& key, std::string_view data,
                                              std::string_view signature_base64);

// The signed-version rule: when a tab-separated field of the trusted comment
// begins with "version:", it must name `announced` (leading "v"s dropped,
// compared as semantic versions, or as plain texts when either does not
// parse). A comment without such a field passes.
tessary::Status check_signed_version(std::string_view trusted_comment, std::string_view announced);

// The whole check before an install: signature, trusted comment, version.
tessary::Status verify_package(std::string_view public_key_base64, std::string_view data,
                               std::string_view signature_base64, std::string_view announced);

}  // namespace tessary_desktop_lib::updater
