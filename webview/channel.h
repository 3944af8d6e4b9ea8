// The command channel's two ends in plain C++: the entry point script that
// every page gets, and the reading of the messages it sends. Built and tested
// without a display; the shell hands WebKit the script and passes each
// message's text here.
//
// A call travels as one string of four fields separated by newlines:
//
//   <key> "\n" <kind> "\n" <name> "\n" <payload>
//
// `kind` is "args" (payload: the arguments as JSON text), "bytes" (the page
// passed raw bytes; payload empty) or "unreadable" (payload: a JSON string
// saying why the entry point could not turn the call into text); `name` is a
// JSON string. The entry point writes the name and the payload with
// JSON.stringify, which writes a lone UTF-16 surrogate as a "\u" escape, so
// the string is always well-formed. Reading turns each such escape into
// U+FFFD, as the web platform does when it encodes text as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace webview::channel {

// Arguments nested deeper than this are refused before anything parses them.
inline constexpr size_t kMaxNesting = 256;

// A fresh key: 256 random bits as 64 hexadecimal digits, from the system's
// random source.
std::string random_key();

// Whether `given` is `key`, compared without an early exit, so that the time
// taken tells nothing of the key.
bool same_key(std::string_view given, std::string_view key);

// The script that defines `window.__TESSARY_IPC__.invoke(name, args)`. It
// takes everything it uses when it is injected, before the page's own
// scripts, and builds each message by string concatenation, so that nothing
// the page defines later (globals, prototype members, setters, toJSON) sees
// the key. `key` must not need escaping in a JavaScript string. The host
// answers a call with text, the JSON envelope {"ok": value} or {"err": text},
// which arrives as the message of the error that WebKit rejects the post
// with; the entry point resolves or rejects the page's promise from it.
std::string entry_point_script(std::string_view key);

struct Message {
  enum class Kind { args, bytes, unreadable };
  std::string key;
  Kind kind = Kind::unreadable;
  std::string name;     // UTF-8; "" when the text holds none
  std::string payload;  // args: the JSON text as sent; unreadable: the reason
};

// Reads a message's text. Never fails: text in any other shape gives a
// message whose key is the text before its first newline (or all of it),
// which the key check then refuses.
Message read_message(std::string_view text);

// The arguments as handlers receive them: lone surrogates read as U+FFFD,
// nesting at most kMaxNesting levels, valid JSON. The error is the reason,
// for invalid_args_text.
tessary::Result<std::string> read_args(std::string_view json);

// "invalid args for command `<command>`: <why>"
std::string invalid_args_text(std::string_view command, std::string_view why);

// The deepest nesting of arrays and objects in JSON text, counted in one
// pass without recursion. Brackets inside strings do not count.
size_t nesting(std::string_view json);

// JSON text with each "\u" escape of a lone surrogate (a high one not
// followed by a low one, or a low one alone) replaced by "\ufffd".
std::string replace_lone_surrogates(std::string_view json);

// A page's command name for a line of standard error: quoted, cut to at most
// `max_bytes` of it (at a character's boundary) and then followed by "..."
// and the whole name's length in bytes.
std::string told_name(std::string_view name, size_t max_bytes);

// `text` in double quotes for a line of standard error, always one line:
// quotation mark and backslash escaped, control characters (C0, DEL, C1) and
// the Unicode line and paragraph separators written as "\u" escapes, bytes
// that are not UTF-8 read as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace webview::channel
