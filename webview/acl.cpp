/*
 * Implements the wildcard patterns and the check of one page call against the grant tables.
 * Pattern text and labels both go through decode_utf8, so parse and matches compare code points,
 * not bytes. Parse turns the pattern into tokens; matches walks them with the text, backtracking
 * only to the last star. check_call combines is_local_page (or the caller's own answer) with the
 * denied and allowed maps to pick fitting grants and decide the outcome.
 */
#include "webview/acl.h"

#include <algorithm>

namespace webview {
namespace {

// Bytes that do not form valid UTF-8 become values above the Unicode range,
// one per byte, so they still match only themselves, "?" or "*".
constexpr char32_t kInvalidByteBase = 0x110000;

// The lead byte's high bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4,
// anything else 0. For example, C3 A9 gives length 2 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // When len is 0, ok is already false, so kMin[0] is never the deciding bound. C0 80 decodes to
    // 0, below 0x80, and is rejected as overlong.
    ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // Only the lead byte is consumed, so the bytes after it are decoded again. C3 followed by
      // 'a' gives 0x1100C3, then 'a'.
      out.push_back(kInvalidByteBase + b);
      ++i;
    }
  }
  return out;
}

// `lower` must already be lower-case; only A-Z are folded, so the result never depends on the
// locale.
bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

}  // namespace

tessary::Result<WildcardPattern> WildcardPattern::parse(std::string_view pattern) {
  auto fail = [&](const std::string& why) {
    return tessary::Error{"invalid pattern \"" + std::string(pattern) + "\": " + why};
  };
  std::u32string p = decode_utf8(pattern);
  WildcardPattern out;
  out.text_.assign(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    Token t;
    if (p[i] == U'*') {
      // A run of stars means the same as one.
      if (!out.tokens_.empty() && out.tokens_.back().kind == Token::any_run) continue;
      t.kind = Token::any_run;
    } else if (p[i] == U'?') {
      t.kind = Token::any_char;
    } else if (p[i] == U'[') {
      size_t open = i;
      size_t j = i + 1;
      t.kind = Token::set;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      size_t first = j;
      // A "]" in the first place of the set is a member, not the end: "[]a]" holds ']' and 'a'.
      while (j < p.size() && (p[j] != U']' || j == first)) {
        char32_t lo = p[j], hi = p[j];
        // "-" makes a range only when a character other than "]" follows it, so "[a-]" holds 'a'
        // and '-'.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          hi = p[j + 2];
          if (hi < lo) return fail("reversed range in the set at character " + std::to_string(open));
          j += 2;
        }
        t.ranges.emplace_back(lo, hi);
        ++j;
      }
      // Running out of pattern means no closing "]". `open` counts code points, not bytes.
      if (j >= p.size()) return fail("unclosed '[' at character " + std::to_string(open));
      // The loop's ++i then steps past the "]".
      i = j;
    } else {
      t.ch = p[i];
    }
    out.tokens_.push_back(std::move(t));
  }
  return out;
}

bool WildcardPattern::matches(std::string_view text) const {
  std::u32string s = decode_utf8(text);
  auto fits = [](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::literal: return t.ch == c;
      case Token::any_char: return true;
      case Token::set: {
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                              [c](const auto& r) { return r.first <= c && c <= r.second; });
        return in != t.negated;
      }
      case Token::any_run: break;
    }
    return false;
  };
  // Every token but "*" takes exactly one character, so backtracking to the
  // last star is enough.
  size_t ti = 0, si = 0;
  // star == tokens_.size() means no star has been seen yet.
  size_t star = tokens_.size(), star_si = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::any_run) {
      star = ti++;
      star_si = si;
    } else if (ti < tokens_.size() && fits(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star != tokens_.size()) {
      ti = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::any_run) ++ti;
  return ti == tokens_.size();
}

bool is_local_page(std::string_view page_url) {
  size_t colon = page_url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = page_url.substr(0, colon);
  // Any "tessary-fs:" address is local, whatever follows the colon.
  if (equals_ascii_nocase(scheme, "tessary-fs")) return true;
  if (!equals_ascii_nocase(scheme, "tessary")) return false;
  std::string_view rest = page_url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // Compare the host itself, not a prefix of the address:
  // "tessary://localhost.evil.com/" and "tessary://localhost@evil.com/" are
  // other hosts. User information and a port are not part of the host.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so an "@" inside it cannot end the host early.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    // The port must be digits only. An empty port ("localhost:") passes.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host = host.substr(0, colon);
  }
  return equals_ascii_nocase(host, "localhost");
}

bool is_module_call(std::string_view name) { return name.starts_with("module:"); }

CheckOutcome check_call(const CommandGrants& grants, const CallContext& call) {
  return check_call(grants, call, is_local_page(call.page_url));
}

CheckOutcome check_call(const CommandGrants& grants, const CallContext& call, bool local) {
  const std::string name(call.name);
  CheckOutcome out;
  // A key in `denied` leaves the grant list empty, even when `allowed` also names the command.
  if (!grants.denied.contains(name)) {
    if (auto it = grants.allowed.find(name); it != grants.allowed.end()) {
      auto any_match = [](const std::vector<WildcardPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [label](const WildcardPattern& p) { return p.matches(label); });
      };
      for (const CommandGrant& g : it->second) {
        // A grant with remote_url fits only non-local pages whose address matches it; one without
        // fits only local pages.
        bool page_fits = g.remote_url ? !local && g.remote_url->matches(call.page_url) : local;
        if (page_fits && (any_match(g.webview_patterns, call.webview) ||
                          any_match(g.window_patterns, call.window)))
          out.grants.push_back(&g);
      }
    }
  }
  // An own command from a local page without check_own_commands is allowed with no grant.
  // "module:fs|read" from a local page with no fitting grant is refused.
  const bool needed = is_module_call(call.name) || !local || grants.check_own_commands;
  out.allowed = !needed || !out.grants.empty();
  return out;
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace webview
