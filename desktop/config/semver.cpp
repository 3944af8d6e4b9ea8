/*
 * Parses semantic version text with a single-pass cursor and orders versions by precedence. parse
 * builds a Parser whose run reads major, '.', minor, '.', patch, then an optional '-' pre-release
 * and '+' build tag, and finally requires the end of input. The first failing step stores a
 * reason, which fail() prefixes with the quoted text. compare orders the three numbers, then
 * splits the pre-release strings at dots through compare_pre and compare_identifier; it never
 * reads the build tag.
 */
#include "desktop/config/semver.h"

#include <algorithm>
#include <charconv>

namespace tessary_desktop_lib::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  // '_' is excluded, so in "a_b" the identifier stops at the underscore and the leftover check
  // reports it.
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Reads the version text left to right; every failure names what was being
// read and where, so a build that embeds a bad version says why.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  tessary::Result<Version> run() {
    Version v;
    // Short-circuit evaluation stops at the first failing step, so reason_ names the first fault.
    // For "1.2", expect after minor meets the end and gives "unexpected end of input after minor
    // version number".
    if (!number(v.major, "major") || !expect('.', "major") ||
        !number(v.minor, "minor") || !expect('.', "minor") ||
        !number(v.patch, "patch"))
      return fail();
    const char* last = "patch version number";
    if (peek() == '-') {
      ++pos_;
      if (!identifiers(v.pre, "pre-release", true)) return fail();
      last = "pre-release";
    }
    if (peek() == '+') {
      ++pos_;
      if (!identifiers(v.build, "build", false)) return fail();
      last = "build";
    }
    if (pos_ != text_.size()) {
      reason_ = "unexpected character " + quoted(text_[pos_]) + " after " + last;
      return fail();
    }
    return v;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  std::string here() const {
    return pos_ < text_.size() ? "unexpected character " + quoted(text_[pos_])
                               : std::string("unexpected end of input");
  }

  // Bytes outside printable ASCII are shown as \xNN so the message stays one
  // clean line of text.
  static std::string quoted(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes 0x20 to 0x7e are shown as they are. Every other byte is written as \x followed by its
    // two lowercase hex digits, high nibble first.
    if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
    const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
  }

  bool number(uint64_t& out, const char* part) {
    size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    if (pos_ == start) {
      // No digits at the cursor means the part is missing. For "v1.2.4" this gives "unexpected
      // character 'v' while parsing major version number".
      reason_ = here() + " while parsing " + part + " version number";
      return false;
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    // A lone "0" is accepted; only a multi-digit number that starts with zero, such as "01", is
    // rejected.
    if (digits.size() > 1 && digits[0] == '0') {
      reason_ = std::string("invalid leading zero in ") + part + " version number";
      return false;
    }
    // from_chars into uint64_t reports an error for values above its maximum.
    // "18446744073709551615" parses, but one more fails with the "exceeds" message.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      reason_ = std::string("value of ") + part + " version number exceeds 18446744073709551615";
      return false;
    }
    return true;
  }

  bool expect(char c, const char* after) {
    if (peek() == c) {
      ++pos_;
      return true;
    }
    reason_ = here() + " after " + after + " version number, expected '" + c + "'";
    return false;
  }

  // Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Numeric identifiers
  // of a pre-release take no leading zero; those of a build tag may.
  bool identifiers(std::string& out, const char* part, bool strict_numbers) {
    size_t start = pos_;
    for (;;) {
      // Each pass reads one dot-separated segment.
      size_t id_start = pos_;
      while (is_identifier_char(peek())) ++pos_;
      std::string_view id = text_.substr(id_start, pos_ - id_start);
      // A segment is reported as empty when it stops at the end, at '.' or at '+'. For "1.2.4-"
      // and "1.2.4-a..b" that is the case. Any other character gives an unexpected-character
      // message instead.
      if (id.empty()) {
        char c = peek();
        reason_ = (c == '\0' || c == '.' || c == '+')
                      ? std::string("empty identifier segment in ") + part
                      : here() + " in " + part + " identifier";
        return false;
      }
      // This check runs only for the pre-release, where "01" is rejected. A build tag such as
      // "001.x" is kept.
      if (strict_numbers && id.size() > 1 && id[0] == '0' && all_digits(id)) {
        reason_ = std::string("invalid leading zero in ") + part + " identifier";
        return false;
      }
      // The loop ends at the first character that is not a dot. run's '+' check or its leftover
      // check then handles that character: for "beta!" it reports '!' after pre-release.
      if (peek() != '.') break;
      ++pos_;
    }
    // The whole dotted text is stored, without the leading '-' or '+'.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  tessary::Error fail() const {
    return tessary::Error{"invalid semantic version \"" + std::string(text_) + "\": " + reason_};
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string reason_;
};

// Numeric identifiers compare as numbers of any length: fewer digits is
// smaller (no leading zeros), equal length compares digit by digit.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  // An identifier counts as numeric only when it is all digits. The parser ensures identifiers are
  // never empty.
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros, more digits means a larger number. So "11" ranks above "2" by length
    // alone, and numbers wider than 64 bits still compare.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // Whenever exactly one side is numeric, that side ranks lower.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // Non-numeric identifiers compare byte by byte in ASCII order.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // When only a is empty, true <=> false yields greater, so a release ranks above its
  // pre-releases. Two empty pre-releases compare equal.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // none ranks above any
  for (;;) {
    size_t ad = a.find('.'), bd = b.find('.');
    auto c = compare_identifier(a.substr(0, ad), b.substr(0, bd));
    if (c != 0) return c;
    // When all shared segments match and one side has no more, the shorter ranks lower. For
    // "alpha" against "alpha.1", false <=> true gives less.
    if (ad == std::string_view::npos || bd == std::string_view::npos)
      return (ad != std::string_view::npos) <=> (bd != std::string_view::npos);
    a.remove_prefix(ad + 1);
    b.remove_prefix(bd + 1);
  }
}

}  // namespace

std::string Version::to_string() const {
  // The numbers are printed without leading zeros, so any text the parser accepted is reproduced
  // exactly.
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

tessary::Result<Version> parse(std::string_view text) { return Parser(text).run(); }

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The build tag is deliberately left out, so versions that differ only there compare equal.
  return compare_pre(a.pre, b.pre);
}

}  // namespace tessary_desktop_lib::semver
