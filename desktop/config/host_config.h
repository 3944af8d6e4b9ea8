// The host's fixed application configuration: identity, package metadata, the
// window icon, the embedded file table, the security policy, the page-call
// grants, the updater's settings and the build settings. Every value is fixed
// when the program is built; nothing is read from a file, the environment or
// the command line.
//
// build_host_config runs once at start-up, before the shell exists; the record
// is then moved into the shell and only read, from any thread, without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/assets/embedded_file_table.h"
#include "desktop/config/semver.h"
#include "webview/acl.h"
#include "webview/webview.h"

namespace tessary_desktop_lib {

struct PackageMeta {
  std::string name;                 // always equal to HostConfig::app_name
  semver::Version version;          // parsed from HostConfig::version_text
  std::string_view authors;         // constant data
  std::string_view description;     // constant data
  std::string_view source_package;  // constant data
};

// 32 x 32 RGBA, not premultiplied, rows from the top; the pixels are constant
// data that live for the whole process.
using IconImage = webview::IconImage;

// An http(s) address split into its parts; only what the build settings need.
struct HttpUrl {
  std::string text;    // as given
  std::string scheme;  // "http" or "https", lower case
  std::string host;
  uint16_t port = 0;   // the scheme's default when the address names none
  std::string path;    // "/" when the address names none; query included
};

// Accepts "http://" or "https://", a host of letters, digits, "." and "-",
// an optional port 1..65535 and an optional path. The error names the fault.
tessary::Result<HttpUrl> parse_http_url(std::string_view text);

// Every member is off or empty in this host.
struct SecurityPolicy {
  std::optional<std::string> csp;
  std::optional<std::string> development_csp;
  bool freeze_prototypes = false;
  bool global_api_object = false;
  bool asset_scheme_enabled = false;
  std::vector<std::string> asset_scheme_paths;
  bool isolation = false;
  std::optional<std::map<std::string, std::string>> response_headers;
  std::vector<std::string> inline_grants;  // grant identifiers declared in the configuration
  bool private_platform_api = false;
};

enum class WindowsInstallMode { basic_ui, quiet, passive };

struct UpdateSettings {
  // URL templates with "{{target}}", "{{arch}}" and "{{current_version}}".
  std::vector<std::string> update_urls;
  // Base64 text of a minisign public-key file.
  std::string public_key;
  WindowsInstallMode windows_install_mode = WindowsInstallMode::passive;
};

struct BuildSettings {
  HttpUrl dev_server;        // read by development builds only
  std::string frontend_dir;  // a directory, never an address: every page comes from the table
  std::vector<std::string> bundle_icons;
};

struct HostConfig {
  std::string app_name;
  std::string executable_name;
  std::string version_text;
  std::string bundle_id;
  PackageMeta package;
  IconImage window_icon;
  std::optional<IconImage> app_icon;  // absent: the host sets no application icon
  const assets::EmbeddedFileTable* embedded_files = nullptr;  // lives for the process
  std::vector<std::string> declared_windows;  // empty: both windows are created in code
  SecurityPolicy security;
  webview::CommandGrants grants;
  UpdateSettings update;
  BuildSettings build;
};

// The configuration of this build, with `table` (which must outlive the
// record) as its embedded files. Fails with a message naming the parse error
// when the development server address, the version text or the grants'
// window pattern does not parse.
tessary::Result<HostConfig> build_host_config(const assets::EmbeddedFileTable& table);

// The same with the version text given; build_host_config passes the build's
// version text.
tessary::Result<HostConfig> build_host_config_from(const assets::EmbeddedFileTable& table,
                                                   std::string_view version_text);

// The window icon's pixels: 32 * 32 * 4 bytes, made once, constant afterwards.
const uint8_t* window_icon_rgba();
inline constexpr uint32_t kWindowIconSize = 32;

}  // namespace tessary_desktop_lib
