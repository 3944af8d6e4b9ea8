/*
 * Verifies minisign signatures in three layers: the outer Base64 text is decoded and split into
 * lines, each line's own Base64 is decoded strictly into fixed-size fields, and `SignatureCheck`
 * then runs libsodium's Ed25519 check over either the data or its streamed BLAKE2b-512 hash.
 * `SignatureCheck::start` must come first, `update` may follow any number of times, and `finish`
 * ends the check once, returning the trusted comment only after the global signature over it
 * holds. `check_signed_version` then ties that comment to the announced version, and
 * `verify_package` runs all of it in that order.
 */
#include "desktop/updater/minisign.h"

#include <sodium.h>

#include <vector>

#include "desktop/config/semver.h"
#include "desktop/updater/release.h"

namespace tessary_desktop_lib::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kSignatureLength = crypto_sign_BYTES;  // 64

// Strict Base64 (standard alphabet, padded); `ignore` lists characters that
// may stand between the digits.
tessary::Result<std::vector<uint8_t>> base64_decode(std::string_view text, const char* ignore) {
  // The bound is generous: every 4 digits give at most 3 bytes, and ignored characters only
  // lengthen `text`; a 56-digit line gets room for 45 bytes and decodes to at most 42.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  // Passing nullptr for the end pointer makes libsodium refuse any trailing characters it cannot
  // use, so a cut or padded-wrong text fails here rather than decoding partly.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return tessary::Error{"invalid Base64"};
  out.resize(length);
  return out;
}

// Splits a minisign file into lines ("\n" or "\r\n"); a final newline ends
// the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines at all; "a\r\n\nb" gives "a", "" and "b", so a blank line still
  // counts toward the line totals the parsers check.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a newline left, the rest is the last line and the loop stops before `remove_prefix`
    // would run past the end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

tessary::Result<std::string> decode_file(std::string_view base64_text, const char* what) {
  // The outer text may be wrapped or indented, so whitespace is ignored there; the Base64 lines
  // inside the file are decoded with no characters ignored.
  auto bytes = base64_decode(base64_text, " \t\r\n");
  if (!bytes) return tessary::Error{std::string("the ") + what + " is not valid Base64 text"};
  return std::string(bytes->begin(), bytes->end());
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

struct SignatureFile {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, kSignatureLength> signature{};
  std::string trusted_comment;
  std::array<uint8_t, kSignatureLength> global_signature{};
};

tessary::Result<SignatureFile> parse_signature(std::string_view base64_text) {
  auto file = decode_file(base64_text, "update signature");
  if (!file) return file.error();
  const auto lines = lines_of(*file);
  const tessary::Error malformed{"the update signature is not a minisign signature"};
  // A signature file is exactly four lines: untrusted comment, signature, trusted comment, global
  // signature. One line more or less, even a trailing blank one, is refused.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return malformed;

  auto sig = base64_decode(lines[1], nullptr);
  // 74 bytes: the two algorithm letters, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 2 + 8 + kSignatureLength) return malformed;
  SignatureFile out;
  // Only "Ed" and "ED" are accepted; any other pair is refused with its own text instead of the
  // generic malformed one.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.prehashed = true;
  else
    return tessary::Error{"the update signature uses an unknown algorithm"};
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());

  // The comment is kept as raw text after the prefix; it means nothing until `finish` has checked
  // the global signature over it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3], nullptr);
  if (!global || global->size() != kSignatureLength) return malformed;
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

bool sodium_ready() {
  // A function-local static runs `sodium_init` once even with several threads; a negative result
  // means libsodium did not start, and that answer is kept for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

tessary::Result<PublicKey> parse_public_key(std::string_view base64_text) {
  auto file = decode_file(base64_text, "update verification key");
  if (!file) return file.error();
  const auto lines = lines_of(*file);
  const tessary::Error malformed{"the update verification key is not a minisign public key"};
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) return malformed;
  auto key = base64_decode(lines[1], nullptr);
  // Public keys carry only "Ed" (the key type, not the hashing mode), and 42 bytes: letters,
  // 8-byte id, 32-byte key.
  if (!key || key->size() != 2 + 8 + 32 || (*key)[0] != 'E' || (*key)[1] != 'd') return malformed;
  PublicKey out;
  std::copy(key->begin() + 2, key->begin() + 10, out.key_id.begin());
  std::copy(key->begin() + 10, key->end(), out.key.begin());
  return out;
}

tessary::Result<SignatureCheck> SignatureCheck::start(const PublicKey& key,
                                                     std::string_view signature_base64) {
  if (!sodium_ready()) return tessary::Error{"the cryptography library could not start"};
  auto sig = parse_signature(signature_base64);
  if (!sig) return sig.error();
  // Matching key ids gives a clear error for a file signed by another key before any cryptographic
  // work; the Ed25519 check still decides.
  if (sig->key_id != key.key_id)
    return tessary::Error{"the update was signed with another key than the update verification key"};
  SignatureCheck check;
  check.key_ = key.key;
  check.prehashed_ = sig->prehashed;
  check.signature_ = sig->signature;
  check.trusted_comment_ = std::move(sig->trusted_comment);
  check.global_signature_ = sig->global_signature;
  // The hash state is set up only for the prehashed form, so `update` and `finish` touch `hash_`
  // only when it has been initialized.
  if (check.prehashed_) crypto_generichash_init(&check.hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return check;
}

void SignatureCheck::update(std::string_view piece) {
  // For the legacy form the pieces are ignored here and `finish` needs the whole data instead.
  if (prehashed_)
    crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

tessary::Result<std::string> SignatureCheck::finish(std::string_view whole_data) {
  int rc;
  if (prehashed_) {
    unsigned char hash[crypto_generichash_BYTES_MAX];  // 64: BLAKE2b-512
    crypto_generichash_final(&hash_, hash, sizeof hash);
    // The 64-byte hash digest is the message that is checked, which is why the data itself is not
    // needed here.
    rc = crypto_sign_verify_detached(signature_.data(), hash, sizeof hash, key_.data());
  } else {
    rc = crypto_sign_verify_detached(signature_.data(),
                                     reinterpret_cast<const unsigned char*>(whole_data.data()),
                                     whole_data.size(), key_.data());
  }
  if (rc != 0) return tessary::Error{"the update's signature does not verify"};

  // The trusted comment counts only once the global signature covers it.
  std::string signed_part(signature_.begin(), signature_.end());
  // The global signature covers the 64 raw signature bytes followed by the comment text, binding
  // the comment to this signature.
  signed_part += trusted_comment_;
  if (crypto_sign_verify_detached(global_signature_.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key_.data()) != 0)
    return tessary::Error{"the trusted comment of the update's signature does not verify"};
  // Moving the comment out leaves the object empty, which is why `finish` may be called only once.
  return std::move(trusted_comment_);
}

tessary::Result<std::string> verify_signature(const PublicKey& key, std::string_view data,
                                              std::string_view signature_base64) {
  auto check = SignatureCheck::start(key, signature_base64);
  if (!check) return check.error();
  check->update(data);
  // The same `data` goes to both calls so that either form works: `update` hashes it for "ED", and
  // `finish` reads it directly for "Ed".
  return check->finish(data);
}

tessary::Status check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = trusted_comment;
  // Only the first field that starts with "version:" decides; later ones are never looked at.
  while (true) {
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    // Fields are split on tabs only, so "file:x version:1.3.1" is one field that does not start
    // with "version:" and the comment passes.
    if (starts_with(field, kField)) {
      const std::string_view signed_version = field.substr(kField.size());
      auto a = semver::parse(strip_v(signed_version));
      auto b = semver::parse(strip_v(announced));
      // For "version:v1.3.0" against "1.3.0" both parse after the "v" is dropped and compare
      // equal; for "nightly" neither parses, so the texts must match exactly.
      const bool same = (a && b) ? semver::compare(*a, *b) == 0 : signed_version == announced;
      if (same) return {};
      return tessary::Error{"The update was signed for version " + std::string(signed_version) +
                            " but the update endpoint announced version " + std::string(announced) +
                            ". The endpoint response may have been tampered with to force "
                            "installing a different release."};
    }
    // No tab left means the last field was just checked; a comment with no version field passes.
    if (tab == std::string_view::npos) return {};
    rest.remove_prefix(tab + 1);
  }
}

tessary::Status verify_package(std::string_view public_key_base64, std::string_view data,
                               std::string_view signature_base64, std::string_view announced) {
  auto key = parse_public_key(public_key_base64);
  if (!key) return key.error();
  auto comment = verify_signature(*key, data, signature_base64);
  if (!comment) return comment.error();
  return check_signed_version(*comment, announced);
}

}  // namespace tessary_desktop_lib::updater
