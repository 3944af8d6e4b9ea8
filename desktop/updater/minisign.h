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

#include <sodium.h>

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

// One signature check over data that arrives in pieces. The prehashed form
// ("ED", minisign's default) is checked over the BLAKE2b-512 hash of the
// pieces as they come, so the data never needs to be whole in memory; the
// legacy form ("Ed") signs the data itself, and Ed25519 needs all of it at
// once: `finish` takes the whole data then.
class SignatureCheck {
 public:
  // Parses the signature and checks that `key` made it (by key id).
  static tessary::Result<SignatureCheck> start(const PublicKey& key, std::string_view signature_base64);

  bool needs_whole_data() const { return !prehashed_; }
  // The next piece of the data; prehashed form only (nothing to do otherwise).
  void update(std::string_view piece);
  // Verifies the signature (over the pieces seen, or over `whole_data` for
  // the legacy form), then the global signature over its trusted comment.
  // Returns the verified trusted comment's text. Call once.
  tessary::Result<std::string> finish(std::string_view whole_data = {});

 private:
  SignatureCheck() = default;
  std::array<uint8_t, 32> key_{};
  bool prehashed_ = false;
  std::array<uint8_t, 64> signature_{};
  std::string trusted_comment_;
  std::array<uint8_t, 64> global_signature_{};
  crypto_generichash_state hash_{};
};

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
