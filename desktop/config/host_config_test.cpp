/*
 * Tests the configuration record field by field against the constants and build settings. It
 * checks version parsing through build_host_config_from, the http(s) address parser on accepted
 * and rejected inputs, and the shape of the drawn window icon.
 */
#include "desktop/config/host_config.h"

#include <gtest/gtest.h>

#include "desktop/config/build_settings.h"

namespace tessary_desktop_lib {
namespace {

TEST(HostConfig, HoldsTheFixedValues) {
  // A default-constructed table is enough, because the record only keeps its address, which the
  // test compares below.
  const assets::EmbeddedFileTable table;
  auto built = build_host_config(table);
  // The error text is streamed on failure, so a broken version or address shows its parse message.
  ASSERT_TRUE(built.ok()) << built.error().text;
  const HostConfig& c = *built;

  EXPECT_EQ(c.app_name, "Tessary");
  EXPECT_EQ(c.executable_name, "Tessary");
  EXPECT_EQ(c.version_text, build_settings::version_text());
  EXPECT_EQ(c.bundle_id, "com.velmora.tessary.desktop");

  EXPECT_EQ(c.package.name, c.app_name);
  // Writing the version back must reproduce the build's text, so that text has to be in the
  // canonical form to_string produces.
  EXPECT_EQ(c.package.version.to_string(), build_settings::version_text());
  EXPECT_TRUE(c.package.authors.empty());
  EXPECT_FALSE(c.package.description.empty());
  // The description is joined from two literals; this guards against a line break slipping in.
  EXPECT_EQ(c.package.description.find('\n'), std::string_view::npos);
  EXPECT_EQ(c.package.source_package, "tessary-desktop");

  EXPECT_EQ(c.window_icon.width, 32u);
  EXPECT_EQ(c.window_icon.height, 32u);
  // This compares pointers: the record must refer to the shared pixels, not to a copy.
  EXPECT_EQ(c.window_icon.rgba, window_icon_rgba());
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_EQ(c.embedded_files, &table);
  EXPECT_TRUE(c.declared_windows.empty());

  const SecurityPolicy& s = c.security;
  EXPECT_FALSE(s.csp || s.development_csp || s.response_headers);
  EXPECT_FALSE(s.freeze_prototypes || s.global_api_object || s.asset_scheme_enabled ||
               s.isolation || s.private_platform_api);
  EXPECT_TRUE(s.asset_scheme_paths.empty() && s.inline_grants.empty());

  // The grant count is pinned, so adding or removing a grant means updating this number.
  EXPECT_EQ(c.grants.allowed.size(), 92u);

  EXPECT_EQ(c.update.update_urls, std::vector<std::string>{build_settings::update_endpoint()});
  EXPECT_EQ(c.update.public_key, build_settings::update_public_key());
  EXPECT_EQ(c.update.windows_install_mode, WindowsInstallMode::passive);

  EXPECT_EQ(c.build.dev_server.scheme, "http");
  EXPECT_EQ(c.build.dev_server.host, "localhost");
  EXPECT_EQ(c.build.dev_server.port, 8085);
  EXPECT_EQ(c.build.frontend_dir, "../dist-web");
  EXPECT_EQ(c.build.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(HostConfig, ParsesTheVersionIntoThreeNumbers) {
  const assets::EmbeddedFileTable table;
  auto built = build_host_config_from(table, "1.2.4");
  ASSERT_TRUE(built.ok()) << built.error().text;
  const semver::Version& v = built->package.version;
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 4u);
  EXPECT_TRUE(v.pre.empty() && v.build.empty());
}

TEST(HostConfig, AVersionTextThatDoesNotParseStopsTheBuildNamingTheError) {
  const assets::EmbeddedFileTable table;
  // Each bad text must fail with exactly the message semver::parse gives. That shows
  // build_host_config_from passes the error through untouched.
  for (const char* bad : {"1.2", "v1.2.4", "1.2.4.5", "01.2.4", ""}) {
    SCOPED_TRACE(bad);
    auto built = build_host_config_from(table, bad);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text, semver::parse(bad).error().text);
  }
}

TEST(HostConfig, HttpUrls) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
  };
  // In rows expected to fail, host, port and path are unused. Those rows only check that the error
  // quotes the input.
  const Case cases[] = {
      {"http://localhost:8085", true, "localhost", 8085, "/"},
      {"https://updates.example.com/api/x?y=1", true, "updates.example.com", 443, "/api/x?y=1"},
      {"http://127.0.0.1/", true, "127.0.0.1", 80, "/"},
      {"http://localhost:8085?q", true, "localhost", 8085, "/?q"},
      {"ftp://localhost:8085", false, "", 0, ""},
      {"localhost:8085", false, "", 0, ""},
      {"http://:8085", false, "", 0, ""},
      {"http://local host", false, "", 0, ""},
      {"http://localhost:", false, "", 0, ""},
      {"http://localhost:0", false, "", 0, ""},
      {"http://localhost:65536", false, "", 0, ""},
      {"http://localhost:80a", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_http_url(c.text);
    ASSERT_EQ(url.ok(), c.ok) << (url.ok() ? "" : url.error().text);
    if (!c.ok) {
      // The error must contain the input wrapped in double quotes, as the fail lambda builds it.
      EXPECT_NE(url.error().text.find(std::string("\"") + c.text + "\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    // The original text is kept verbatim, even when a slash was added to the path.
    EXPECT_EQ(url->text, c.text);
  }
}

TEST(HostConfig, WindowIconIsTheMark) {
  const uint8_t* px = window_icon_rgba();
  ASSERT_NE(px, nullptr);
  // A second call returns the same pointer, which shows the pixels are drawn once and kept.
  EXPECT_EQ(window_icon_rgba(), px);  // made once
  // The index runs row by row with four bytes per pixel and alpha last. For x = 1, y = 2 it gives
  // (2 * 32 + 1) * 4 + 3 = 263.
  auto alpha = [&](int x, int y) { return px[(y * 32 + x) * 4 + 3]; };
  auto luma = [&](int x, int y) {
    const uint8_t* p = &px[(y * 32 + x) * 4];
    // This is an integer luma with weights 3, 6 and 1 out of 10 for red, green and blue, so it
    // stays within 0..255.
    return (p[0] * 3 + p[1] * 6 + p[2]) / 10;
  };
  // Softened, transparent corners.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  // A partly transparent rim along the edges.
  for (auto [x, y] : {std::pair{16, 0}, {0, 16}, {31, 16}, {16, 31}}) {
    EXPECT_GT(alpha(x, y), 0);
    EXPECT_LT(alpha(x, y), 255);
  }
  // An opaque square inside, mostly dark, carrying a light stroke.
  int dark = 0, light = 0;
  // Rows and columns 3 to 28 form a 26 x 26 interior that must be fully opaque.
  for (int y = 3; y < 29; ++y)
    for (int x = 3; x < 29; ++x) {
      EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
      if (luma(x, y) < 64) ++dark;
      if (luma(x, y) > 192) ++light;
    }
  // More than half of the 676 interior pixels, that is over 338, must be dark, and more than 20
  // must be light.
  EXPECT_GT(dark, 26 * 26 / 2);
  EXPECT_GT(light, 20);
}

}  // namespace
}  // namespace tessary_desktop_lib
