/*
 * Checks the embedded table against the fixture and shipped directories: each file comes back byte
 * for byte through get and through resolve_app_file, and only exact paths are found. Script
 * sources must equal the scripts' SHA-256 digests, a multi-megabyte entry must decode whole, and
 * malformed streams must read as absent.
 */
#include "desktop/assets/embedded_file_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "desktop/assets/serve.h"
#include "testing/temp_dir.h"

namespace tessary_desktop_lib::assets {
// Declared here so the tests can reach the fixture table.
const EmbeddedFileTable& fixture_frontend();
}

namespace {

namespace fs = std::filesystem;
using namespace tessary_desktop_lib::assets;
using tessary::testing::read_file;

// Table path ("/a/b.js") to file, for every regular file under `root`.
std::vector<std::pair<std::string, fs::path>> files_under(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string path;
    // Each relative component gets a leading "/", so "a/b.js" under root becomes "/a/b.js", the
    // table's path form.
    for (const fs::path& part : e.path().lexically_relative(root)) path += "/" + part.native();
    out.emplace_back(path, e.path());
  }
  return out;
}

std::string brotli(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  // EXPECT, not ASSERT: gtest's ASSERT macros only compile in functions returning void.
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Every byte but "/" and the unreserved ones as a percent escape, so that the
// look-up's decoding gives the path back exactly.
std::string percent_encode(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // The RFC 3986 unreserved characters and "/" pass; "café menu.txt" becomes
    // "caf%C3%A9%20menu.txt", one escape per UTF-8 byte.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out += '%';
      // High nibble, then low nibble: 0x20 gives "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The whole directory, and nothing else, comes back byte for byte.
void expect_table_matches_directory(const EmbeddedFileTable& table, const fs::path& root) {
  auto files = files_under(root);
  // Equal counts, plus every file being found below, mean the table holds nothing else.
  ASSERT_EQ(table.entries().size(), files.size()) << root;
  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    std::string bytes = read_file(file);
    std::optional<std::string> got = table.get(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);

    auto served = resolve_app_file(table, percent_encode(path));
    ASSERT_TRUE(served.ok()) << served.error().text;
    // resolve_app_file passes HTML through lossy_utf8, so the expectation applies the same
    // conversion; every other file must match exactly.
    EXPECT_EQ(served->bytes, path.ends_with(".html") ? tessary::lossy_utf8(bytes) : bytes);
    EXPECT_FALSE(served->content_type.empty());
  }
}

TEST(EmbeddedFileTable, FixtureDirectoryRoundTrips) {
  expect_table_matches_directory(fixture_frontend(), TESSARY_ASSETS_FIXTURE_DIR);
}

// The front end that ships (whatever it holds at the time of the build).
TEST(EmbeddedFileTable, ShippedFrontEndRoundTrips) {
  expect_table_matches_directory(embedded_frontend(), TESSARY_FRONTEND_DIR);
}

TEST(EmbeddedFileTable, OnlyExactPathsAreFound) {
  const EmbeddedFileTable& table = fixture_frontend();
  EXPECT_TRUE(table.get("/engine/worker.js"));
  // Each miss differs from the entry in one way: no leading "/", cut short, a trailing "/", case,
  // a longer extension, the folder, the root, or empty.
  for (const char* miss : {"engine/worker.js", "/engine/worker.j", "/engine/worker.js/",
                           "/Engine/worker.js", "/engine/worker.jsx", "/engine", "/", ""})
    EXPECT_FALSE(table.get(miss)) << miss;
}

TEST(EmbeddedFileTable, ScriptSourcesAreTheDigestsOfTheScripts) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::string> expected;
  auto files = files_under(TESSARY_ASSETS_FIXTURE_DIR);
  // Sorting by table path gives the order that the table's script_sources must follow.
  std::sort(files.begin(), files.end());
  for (const auto& [path, file] : files) {
    if (!path.ends_with(".js") && !path.ends_with(".mjs")) continue;
    std::string bytes = read_file(file);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // 32 digest bytes give 44 Base64 characters plus the terminating zero.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.push_back("'sha256-" + std::string(b64) + "'");
  }
  ASSERT_EQ(expected.size(), 3u);  // two engine scripts and one .mjs bundle

  auto sources = fixture_frontend().script_sources();
  ASSERT_EQ(std::vector<std::string>(sources.begin(), sources.end()), expected);
  // 8 characters for "'sha256-", then 44 Base64 characters and the closing quote.
  for (std::string_view s : sources) EXPECT_EQ(s.size(), 53u);
  EXPECT_TRUE(fixture_frontend().page_script_sources("/index.html").empty());
}

TEST(EmbeddedFileTable, LargeEntryDecodesWhole) {
  // Larger than the engine module, mixing incompressible and repetitive runs.
  std::string bytes(9'500'000, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = (i / 65536) % 2 ? static_cast<char>(rng()) : static_cast<char>(i % 251);
  // Quality 1 keeps encoding the 9.5 MB fast.
  std::string stored = brotli(bytes, 1);
  const EmbeddedFile entries[] = {{"/engine/engine_web_bg.wasm", stored}};
  EmbeddedFileTable table(entries, {});
  std::optional<std::string> got = table.get("/engine/engine_web_bg.wasm");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == bytes);  // not EXPECT_EQ: a failure would print 9 MB
}

TEST(EmbeddedFileTable, BrokenStreamsCountAsAbsent) {
  std::string good = brotli("hello, stream", 11);
  // Each must fail: empty and cut-short input never reach success, a second stream or a stray byte
  // leaves input unread, and the last is not a valid stream.
  const std::string cases[] = {
      "",                                   // nothing at all
      good.substr(0, good.size() - 1),      // cut short
      good + good,                          // a second stream behind the first
      good + "x",                           // a stray byte behind it
      std::string("\xff\xff\xff\xff", 4),   // not Brotli
  };
  // Proves the intact stream decodes, so each failure below comes from its alteration.
  ASSERT_EQ(brotli_decode(good), "hello, stream");
  for (const std::string& stored : cases) {
    const EmbeddedFile entries[] = {{"/a", stored}};
    EXPECT_FALSE(EmbeddedFileTable(entries, {}).get("/a")) << testing::PrintToString(stored);
  }
}

}  // namespace
