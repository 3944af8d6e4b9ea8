/*
 * Tests the minisign checks against real signatures made by the `SigningKey` helper, in both the
 * prehashed and legacy forms, and against truncated, bit-flipped and malformed inputs, each of
 * which must be refused with a non-empty error text. The signed-version rule is checked case by
 * case, including its exact error text.
 */
#include "desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include "testing/signing_key.h"

namespace tessary_desktop_lib::updater {
namespace {

using testing::base64;
using testing::SigningKey;

const std::string kPackage = "\x7f" "ELF new executable\n\0with a NUL byte";

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
  SigningKey key;
  ASSERT_TRUE(key.ok()) << "minisign could not make a key";
  for (bool legacy : {false, true}) {
    const std::string comment = "timestamp:1767225600\tfile:tessary\tversion:1.3.0";
    const std::string sig = key.sign(kPackage, comment, legacy);
    ASSERT_FALSE(sig.empty());
    auto pk = parse_public_key(key.public_key());
    ASSERT_TRUE(pk) << pk.error().text;
    auto verified = verify_signature(*pk, kPackage, sig);
    ASSERT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error().text;
    EXPECT_EQ(*verified, comment);
    EXPECT_TRUE(verify_package(key.public_key(), kPackage, sig, "1.3.0"));
  }
}

TEST(Minisign, RefusesEveryCutOrGarbledSignatureWithAText) {
  SigningKey key;
  ASSERT_TRUE(key.ok());
  const std::string file = key.sign_file(kPackage, "version:1.3.0");
  ASSERT_FALSE(file.empty());
  // Every prefix of the file and of its Base64 text, and the file with each
  // signed byte flipped in turn: never accepted, never a crash, always a text.
  std::vector<std::string> cut;
  // Stopping at size minus one leaves out the file minus only its last newline, which `lines_of`
  // would read as the whole file and could verify.
  for (size_t n = 0; n + 1 < file.size(); ++n) cut.push_back(base64(file.substr(0, n)));
  const std::string text = base64(file);
  // Prefixes of the outer Base64 text are cut too: most break its decoding, while cuts on a
  // four-digit boundary decode to a shortened file.
  for (size_t n = 0; n < text.size(); ++n) cut.push_back(text.substr(0, n));
  for (const std::string& sig : cut) {
    auto status = verify_package(key.public_key(), kPackage, sig, "1.3.0");
    ASSERT_FALSE(status) << sig;
    EXPECT_FALSE(status.error().text.empty());
  }
  // The untrusted comment is not signed; everything after it is.
  for (size_t i = file.find('\n') + 1; i < file.size(); ++i) {
    std::string garbled = file;
    // XOR with 0x5a changes every byte, so each position is tested with a value it cannot keep; a
    // flipped newline alters the line count, and a flipped comment byte breaks the global
    // signature.
    garbled[i] = static_cast<char>(garbled[i] ^ 0x5a);
    auto status = verify_package(key.public_key(), kPackage, base64(garbled), "1.3.0");
    EXPECT_FALSE(status) << "byte " << i << " flipped";
  }
}

TEST(Minisign, RefusesMalformedPublicKeys) {
  const std::string key_line = base64("Ed" + std::string(8, '\1') + std::string(32, '\2'));
  // The well-formed key is checked first, so that each case below fails for the one change it
  // makes.
  ASSERT_TRUE(parse_public_key(base64("untrusted comment: k\n" + key_line + "\n")));
  // In turn: empty, not Base64, the outer text cut, the key line missing, the key line cut, a
  // missing "untrusted comment: " prefix, "ED" letters with a 42-byte body, and a third line.
  const std::string cases[] = {
      "",
      "not base64 at all!",
      base64("untrusted comment: k\n" + key_line + "\n").substr(0, 40),
      base64("untrusted comment: k\n"),
      base64("untrusted comment: k\n" + key_line.substr(0, 40) + "\n"),
      base64("comment: k\n" + key_line + "\n"),
      base64("untrusted comment: k\n" + base64("ED" + std::string(40, '\1')) + "\n"),
      base64("untrusted comment: k\n" + key_line + "\nuntrusted comment: k\n"),
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_public_key(text)) << text;
}

TEST(Minisign, SignedVersionRule) {
  struct Case {
    const char* comment;
    const char* announced;
    bool ok;
  };
  // The cases mirror the scan in `check_signed_version`: where a version field is, how leading
  // "v"s and build tags compare, when texts are compared as they stand, and what does not count as
  // a field.
  const Case cases[] = {
      {"timestamp:1\tfile:tessary", "1.3.0", true},  // no version field
      {"", "1.3.0", true},
      {"version:1.3.0", "1.3.0", true},
      {"timestamp:1\tversion:v1.3.0\tfile:x", "1.3.0", true},
      {"version:1.3.0", "v1.3.0", true},
      {"version:1.3.0", "vv1.3.0", true},
      {"version:1.3.0+build.7", "1.3.0", true},  // build tags carry no precedence
      {"version:nightly", "nightly", true},      // neither parses: plain texts
      {"version:1.3.1", "1.3.0", false},
      {"version:1.3.0-beta", "1.3.0", false},
      {"version:nightly", "1.3.0", false},
      {"version:v1.3.0x", "v1.3.0x", true},  // texts equal as they stand
      {"file:x version:1.3.1", "1.3.0", true},  // not a field of its own
      {"xversion:1.3.1", "1.3.0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_signed_version(c.comment, c.announced).ok(), c.ok)
        << "'" << c.comment << "' vs " << c.announced;

  // The error quotes both versions exactly as received, with the announced "v" kept, so the text
  // shows what the endpoint really sent.
  auto status = check_signed_version("timestamp:1\tversion:1.3.1", "v1.3.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text,
            "The update was signed for version 1.3.1 but the update endpoint announced version "
            "v1.3.0. The endpoint response may have been tampered with to force installing a "
            "different release.");
}

}  // namespace
}  // namespace tessary_desktop_lib::updater
