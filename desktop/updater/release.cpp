/*
 * Builds the update request address and reads the service's answer into a `Release`.
 * `fill_endpoint` fills four placeholders in both plain and percent-encoded form, using
 * `replace_all` and the local `replace_encoded`. `parse_release` first checks the body's shape: a
 * JSON object, a semver `version`, and optional `notes` and `pub_date` that must be text, with
 * `pub_date` in RFC 3339 form. It then picks the package. A non-null `platforms` object decides
 * alone, trying `Platform::keys()` in order. Only when `platforms` is absent or null are the
 * top-level `url` and `signature` read. `is_newer` compares the announced and current versions
 * after `strip_v`.
 */
#include "desktop/updater/release.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "desktop/config/semver.h"
#include "desktop/updater/text_util.h"

namespace tessary_desktop_lib::updater {

namespace {

using nlohmann::json;

// Replaces every "%7B%7B<name>%7D%7D" with `value`, the hex digits matched in
// either case.
std::string replace_encoded(std::string_view text, std::string_view name, std::string_view value) {
  // Both markers are kept lower-case because `matches_at` lower-cases only the text, never the
  // pattern.
  const std::string open = "%7b%7b", close = "%7d%7d";
  auto matches_at = [&](size_t pos, std::string_view lower) {
    // Checks the bounds first, so a marker that would run past the end never matches.
    if (pos + lower.size() > text.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[pos + i])) != lower[i]) return false;
    return true;
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The hex digits match in either case, but `name` is compared exactly. So "%7B%7btarget%7d%7D"
    // is replaced, while "%7B%7BTARGET%7D%7D" is kept. The first match guarantees `i + 6 <= size`,
    // so the `substr` start stays in range.
    if (matches_at(i, open) && text.substr(i + open.size(), name.size()) == name &&
        matches_at(i + open.size() + name.size(), close)) {
      out += value;
      // Skips the whole marker, 6 + name + 6 bytes (18 for "target"), so the inserted value is
      // never scanned again.
      i += open.size() + name.size() + close.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Reads exactly `count` decimal digits at `pos` into `value`. It fails on a short text or a
// non-digit, and then `value` may hold a partial number.
bool digits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// "2026-01-31T12:00:00Z", "2026-01-31T12:00:00.5+01:00" and the like.
bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // `digits(s, 0, 4, ...)` and `s.size() < 19` run before any `s[...]` access, so the
  // fixed-position checks never index past the end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // Only ranges are checked. The day is 1..31 whatever the month, and a second of 60 is accepted.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  size_t pos = 19;
  // An optional fraction of any length, but a bare "." with no digits fails.
  if (pos < s.size() && s[pos] == '.') {
    const size_t first = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == first) return false;
  }
  // "Z" or "z" must be the last character.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  int oh, om;
  // An offset must be exactly "+hh:mm" or "-hh:mm" at the end. For "2026-01-31T12:00:00.5+01:00",
  // the fraction ends at 21 and 21 + 6 = 27 is the size. The size test comes first, so `s[pos +
  // 3]` is in range.
  return pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && digits(s, pos + 1, 2, oh) &&
         s[pos + 3] == ':' && digits(s, pos + 4, 2, om) && oh <= 23 && om <= 59;
}

// An optional text member: absent or null is fine, anything but a text is not.
bool optional_text(const json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  // Absent or null leaves `out` untouched, so the field stays empty.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Every shape failure in `parse_release`, and a non-2xx status in the updater, returns this exact
// text.
const char* const kInvalidRelease = "Could not fetch a valid release JSON from the remote";

std::vector<std::string> Platform::keys() const {
  // Most specific first: for linux/x86_64/bin this gives "linux-x86_64-bin", then "linux-x86_64".
  return {target + "-" + arch + "-" + bundle_type, target + "-" + arch};
}

std::string fill_endpoint(std::string_view templ, std::string_view current_version,
                          const Platform& platform) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"current_version", current_version},
      {"target", platform.target},
      {"arch", platform.arch},
      {"bundle_type", platform.bundle_type},
  };
  std::string url(templ);
  for (const auto& [name, value] : fills) {
    // Each name is replaced in its "{{name}}" form, then in its percent-encoded form, before the
    // next name is handled.
    url = replace_all(url, "{{" + std::string(name) + "}}", value);
    url = replace_encoded(url, name, value);
  }
  return url;
}

// Removes every leading lower-case 'v' ("vv1.0" becomes "1.0"); an upper-case 'V' stays.
std::string_view strip_v(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

tessary::Result<bool> is_newer(std::string_view announced, std::string_view current) {
  auto a = semver::parse(strip_v(announced));
  // The error names the text as given, with its "v" prefix, not the stripped one.
  if (!a) return tessary::Error{"invalid version " + std::string(announced) + ": " + a.error().text};
  auto c = semver::parse(strip_v(current));
  if (!c) return tessary::Error{"invalid version " + std::string(current) + ": " + c.error().text};
  // Strictly greater, so an equal version is not newer.
  return semver::compare(*a, *c) > 0;
}

tessary::Result<Release> parse_release(std::string_view body, const Platform& platform) {
  // Without exceptions, bad JSON yields a discarded value that is not an object, so the next check
  // also covers syntax errors and an empty body.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The reader stops at a NUL byte as at the end; JSON has none, so a body with one is no release.
  if (!doc.is_object() || body.find('\0') != std::string_view::npos) return tessary::Error{kInvalidRelease};

  Release release;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return tessary::Error{kInvalidRelease};
  release.version = version->get<std::string>();
  // The version must parse as semver, but it is stored as announced, "v" included.
  if (!semver::parse(strip_v(release.version))) return tessary::Error{kInvalidRelease};
  // `pub_date` is only validated when it is present and not null.
  if (!optional_text(doc, "notes", release.notes) ||
      !optional_text(doc, "pub_date", release.pub_date) ||
      (release.pub_date && !is_rfc3339(*release.pub_date)))
    return tessary::Error{kInvalidRelease};

  auto platforms = doc.find("platforms");
  // A null `platforms` counts as absent and falls through to the top-level fields.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return tessary::Error{kInvalidRelease};
    const std::vector<std::string> keys = platform.keys();
    for (const std::string& key : keys) {
      auto entry = platforms->find(key);
      // An entry that is not an object, or lacks a text `url` or `signature`, is skipped rather
      // than failing, so the next key gets its turn.
      if (entry == platforms->end() || !entry->is_object()) continue;
      auto url = entry->find("url");
      auto signature = entry->find("signature");
      if (url == entry->end() || !url->is_string() || signature == entry->end() ||
          !signature->is_string())
        continue;
      release.url = url->get<std::string>();
      release.signature = signature->get<std::string>();
      // The first usable key wins, and top-level `url` and `signature` are ignored even when
      // present.
      return release;
    }
    std::string tried;
    // Quotes the keys in order, e.g. "`linux-x86_64-bin`, `linux-x86_64`".
    for (const std::string& key : keys) tried += (tried.empty() ? "`" : ", `") + key + "`";
    return tessary::Error{"None of the fallback platforms " + tried +
                          " were found in the response `platforms` object"};
  }

  auto url = doc.find("url");
  // A missing or null `url` is reported before `signature` is looked at.
  if (url == doc.end() || url->is_null())
    return tessary::Error{"the `url` field was not set on the updater response"};
  auto signature = doc.find("signature");
  if (signature == doc.end() || signature->is_null())
    return tessary::Error{"the `signature` field was not set on the updater response"};
  // Types are checked only after both fields exist, so `{"url":5}` with no signature reports the
  // missing signature.
  if (!url->is_string() || !signature->is_string()) return tessary::Error{kInvalidRelease};
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

}  // namespace tessary_desktop_lib::updater
