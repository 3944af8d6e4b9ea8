/*
 * Builds the host's fixed configuration record from compile-time constants and the build settings,
 * and includes a small parser for http(s) addresses. build_host_config passes the build's version
 * text to build_host_config_from. That function fills identity, package metadata, the icon, the
 * table pointer, the grants, the updater settings and the build settings in that order. It returns
 * the first error from the version parse, the grant build or the address parse. The record stores
 * the caller's table by address, so the table must outlive it.
 */
#include "desktop/config/host_config.h"

#include <charconv>

#include "desktop/config/build_settings.h"
#include "desktop/config/grants.h"

namespace tessary_desktop_lib {
namespace {

constexpr std::string_view kAppName = "Tessary";
constexpr std::string_view kBundleId = "com.velmora.tessary.desktop";
constexpr std::string_view kDescription =
    "Tessary's desktop host for Linux and macOS: a native C++ shell around the system webview "
    "that serves the embedded web front end and drawing engine";
constexpr std::string_view kSourcePackage = "tessary-desktop";
constexpr std::string_view kDevServer = "http://localhost:8085";
constexpr std::string_view kFrontendDir = "../dist-web";
constexpr std::string_view kBundleIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico",
};

// Only ASCII letters, digits, '.' and '-' pass, so a space, an underscore, '@' or '[' in the host
// makes parsing fail.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

}  // namespace

tessary::Result<HttpUrl> parse_http_url(std::string_view text) {
  // The message quotes the whole input, so a caller can tell which address failed.
  auto fail = [&](const std::string& why) {
    return tessary::Error{"invalid URL \"" + std::string(text) + "\": " + why};
  };
  HttpUrl url;
  url.text.assign(text);
  std::string_view rest = text;
  if (rest.starts_with("http://")) {
    url.scheme = "http";
    // These scheme defaults stand unless the authority has a colon. The prefix match is
    // case-sensitive, so an upper-case scheme is rejected.
    url.port = 80;
  } else if (rest.starts_with("https://")) {
    url.scheme = "https";
    url.port = 443;
  } else {
    return fail("the scheme must be http or https");
  }
  // The scheme's length plus three strips the "://" separator.
  rest.remove_prefix(url.scheme.size() + 3);
  // The authority ends at the first '/', '?' or '#'. Everything from there, including any query or
  // fragment, becomes the path.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  url.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // A path that begins with '?' or '#' gets a leading slash, so "?q" becomes "/?q". The path is
  // never empty here, because a found end gives at least one character.
  if (url.path.front() != '/') url.path.insert(0, "/");
  // The first colon splits host from port. With no colon, substr takes the whole authority as the
  // host.
  size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return fail("empty host");
  for (char c : host)
    if (!is_host_char(c)) return fail(std::string("invalid character '") + c + "' in host");
  url.host.assign(host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    // from_chars into unsigned fails on empty text and on overflow. The end check rejects trailing
    // characters such as "80a". The range check turns away 0 and values like 65536.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 ||
        value > 65535)
      return fail("invalid port number");
    url.port = static_cast<uint16_t>(value);
  }
  return url;
}

tessary::Result<HostConfig> build_host_config(const assets::EmbeddedFileTable& table) {
  return build_host_config_from(table, build_settings::version_text());
}

tessary::Result<HostConfig> build_host_config_from(const assets::EmbeddedFileTable& table,
                                                   std::string_view version_text) {
  HostConfig config;
  config.app_name = kAppName;
  config.executable_name = kAppName;
  // The version text is stored first and then parsed from the stored copy, so both fields describe
  // the same text.
  config.version_text = version_text;
  config.bundle_id = kBundleId;

  auto version = semver::parse(config.version_text);
  // The semver error is returned unchanged, so its message reaches the caller as semver::parse
  // wrote it.
  if (!version.ok()) return version.error();
  config.package.name = config.app_name;
  config.package.version = std::move(version).value();
  config.package.authors = "";
  config.package.description = kDescription;
  config.package.source_package = kSourcePackage;

  // The icon refers to the process-wide pixels from window_icon_rgba rather than holding a copy.
  config.window_icon = {window_icon_rgba(), kWindowIconSize, kWindowIconSize};
  // Only the table's address is kept.
  config.embedded_files = &table;

  auto grants = build_command_grants();
  if (!grants.ok()) return grants.error();
  config.grants = std::move(grants).value();

  config.update.update_urls = {build_settings::update_endpoint()};
  config.update.public_key = build_settings::update_public_key();
  config.update.windows_install_mode = WindowsInstallMode::passive;

  // The constant address is parsed on every call. Its failure would stop the whole record from
  // being built.
  auto dev_server = parse_http_url(kDevServer);
  if (!dev_server.ok()) return dev_server.error();
  config.build.dev_server = std::move(dev_server).value();
  config.build.frontend_dir = kFrontendDir;
  // The security policy, app_icon and declared_windows are not set here, so they keep their
  // defaults.
  config.build.bundle_icons.assign(std::begin(kBundleIcons), std::end(kBundleIcons));
  return config;
}

}  // namespace tessary_desktop_lib
