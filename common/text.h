// Text helpers shared by the serving rules, the path rule and the file scheme.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

// Bytes read as UTF-8 text: each maximal ill-formed sequence becomes U+FFFD;
// overlong forms, surrogates and values above U+10FFFF are ill-formed.
std::string lossy_utf8(std::string_view bytes);

// "%" and two hexadecimal digits become that byte; any other "%" stays. With
// `plus_is_space` (query values) "+" becomes a blank, else it stays.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Unicode's default full upper-casing, by ICU in its root locale (png gives
// PNG, ß gives SS, ᾳ gives ΑΙ): the same under every locale of the process,
// so "gif" gives "GIF" under a Turkish one too. Bytes that are not UTF-8, and
// NUL, are kept.
std::string unicode_upper(std::string_view text);

}  // namespace tessary
