/*
 * Implements both ends of the command channel: it makes the per-session key, builds the injected
 * entry point script around it, and splits each posted message into key, kind, name and payload.
 * Argument text then goes through read_args, which bounds its nesting before anything recursive
 * parses it, turns lone surrogate escapes into U+FFFD and checks that it is JSON. told_name and
 * quoted turn untrusted names into one escaped line for standard error. Nothing here keeps state
 * between calls.
 */
#include "webview/channel.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "common/text.h"

namespace webview::channel {
namespace {

using nlohmann::json;

// Accepts digits of either case; -1 lets escape_at reject a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1 when there is none.
long escape_at(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The UTF-16 surrogate ranges: high D800–DBFF, low DC00–DFFF.
bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A JSON string field as text; nullopt when it is not one.
std::optional<std::string> json_string(std::string_view field) {
  // Surrogates are replaced first, so a lone surrogate in the name reads as U+FFFD; text that does
  // not parse yields a discarded value, which is not a string.
  json parsed = json::parse(replace_lone_surrogates(field), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

// Splits off the text before the next newline; the rest stays in `text`.
std::string_view next_field(std::string_view& text) {
  // With no newline the whole rest is the field and `text` becomes empty, so later fields read as
  // empty.
  size_t end = text.find('\n');
  std::string_view field = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return field;
}

}  // namespace

// Each of 32 draws gives its low 8 bits as two hex digits, low nibble first, making 64 digits;
// this is also why the key never needs escaping in the script.
std::string random_key() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 32; ++i) {
    unsigned v = rd();
    key += hex[v & 15];
    key += hex[(v >> 4) & 15];
  }
  return key;
}

bool same_key(std::string_view given, std::string_view key) {
  // Only a length mismatch returns early; equal lengths always scan every byte, ORing the XOR of
  // each pair.
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) diff |= given[i] ^ key[i];
  return diff == 0;
}

// The key is spliced raw into a JavaScript string literal, so it must hold no quote, backslash or
// newline.
std::string entry_point_script(std::string_view key) {
  return R"JS((() => {
  // Taken now, before any script of the page runs: the page may replace
  // globals and prototype members later. A message is one string made by
  // concatenation, so no setter, getter or toJSON of the page ever sees it
  // (it carries the key); the page's own code sees only its own arguments.
  const key = ")JS" + std::string(key) + R"JS(";
  const handler = window.webkit.messageHandlers.tessary;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const hasOwn = Object.hasOwn;
  const BufferType = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const rejected = Promise.reject.bind(Promise);
  const ownProperty = Object.getOwnPropertyDescriptor;
  const describe = (error) => {
    try { return toText(error); } catch (_) { return "an error without a text"; }
  };
  // The host answers with text, a JSON envelope {"ok": value} or
  // {"err": text}, which WebKit hands over as the message of the error it
  // rejects with. An answer WebKit makes up on its own (undefined) has none.
  const answer = (text) => {
    const envelope = parse(text);
    if (hasOwn(envelope, "err")) throw envelope.err;
    return envelope.ok;
  };
  const textOf = (error) => {
    if (typeof error !== "object" || error === null) return error;
    const message = ownProperty(error, "message");
    return message && message.value;
  };
  const send = (kind, name, payload) => {
    try {
      return then(post(key + "\n" + kind + "\n" + name + "\n" + payload), answer,
                  (error) => answer(textOf(error)));
    } catch (error) {
      return rejected(describe(error));
    }
  };
  const invoke = (name, args) => {
    let nameText;
    try {
      nameText = stringify(toText(name));
    } catch (error) {
      return send("unreadable", "\"\"", stringify("the command name cannot be read: " + describe(error)));
    }
    let kind = "args", payload = "";
    try {
      if (args === undefined) payload = "{}";
      else if (args instanceof BufferType || isView(args)) kind = "bytes";
      else {
        payload = stringify(args);
        // A value without a JSON form (a function, a symbol) sends none.
        if (typeof payload !== "string") payload = "null";
      }
    } catch (error) {
      kind = "unreadable";
      payload = stringify("the arguments cannot be read: " + describe(error));
    }
    return send(kind, nameText, payload);
  };
  Object.defineProperty(window, "__TESSARY_IPC__", { value: Object.freeze({ invoke }) });
})();)JS";
}

// The first three fields are split at newlines; everything after the third newline is the payload,
// which may itself hold newlines. The name is read before the kind is judged, so a name that is
// not a JSON string makes the call unreadable whatever its kind; for example "k\nargs\nfoo\n{}"
// fails because foo has no quotes.
Message read_message(std::string_view text) {
  Message msg;
  msg.key = std::string(next_field(text));
  std::string_view kind = next_field(text);
  std::optional<std::string> name = json_string(next_field(text));
  if (name) msg.name = std::move(*name);
  if (!name) {
    msg.kind = Message::Kind::unreadable;
    msg.payload = "the call is not in the channel's form";
  } else if (kind == "args") {
    msg.kind = Message::Kind::args;
    // The payload is not checked here; read_args validates it later.
    msg.payload = std::string(text);
  } else if (kind == "bytes") {
    msg.kind = Message::Kind::bytes;
  } else {
    msg.kind = Message::Kind::unreadable;
    // An "unreadable" reason must itself be a JSON string; any other kind, or an unparseable
    // reason, gets the generic text.
    std::optional<std::string> why = kind == "unreadable" ? json_string(text) : std::nullopt;
    msg.payload = why ? std::move(*why) : "the call is not in the channel's form";
  }
  return msg;
}

tessary::Result<std::string> read_args(std::string_view text) {
  // Counted on the text: nothing recursive has touched it yet.
  if (nesting(text) > kMaxNesting)
    return tessary::Error{"the arguments are nested deeper than " + std::to_string(kMaxNesting) + " levels"};
  // The returned text is this replaced copy, not the original.
  std::string args = replace_lone_surrogates(text);
  if (!json::accept(args)) return tessary::Error{"the arguments cannot be read: they are not JSON"};
  return args;
}

std::string invalid_args_text(std::string_view command, std::string_view why) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(why);
}

// Scans outside and inside strings; for example "[{},[[]]]" gives 3. The text need not be valid
// JSON.
size_t nesting(std::string_view json) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    long unit = escape_at(json, i);
    if (unit < 0) {
      // Another escape: copy it whole, so that an escaped quotation mark or
      // backslash is never taken for the end of the string.
      out.append(json.substr(i, 2));
      i += 2;
    } else if (is_high(unit) && is_low(escape_at(json, i + 6))) {
      out.append(json.substr(i, 12));
      i += 12;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(json.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

std::string told_name(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return quoted(name);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return quoted(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

std::string quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  const std::string utf8 = tessary::lossy_utf8(text);
  auto escape = [&](unsigned cp, std::string& out) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // Past the end this gives 0, which fails every range test below.
    auto next = [&](size_t k) { return i + k < utf8.size() ? static_cast<unsigned char>(utf8[i + k]) : 0u; };
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      escape(b, out);
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // C1 controls
      escape(next(1), out);
      i += 1;
    } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // U+2028, U+2029
      // U+2028 is E2 80 A8: 0x2000 | (0xA8 - 0x80) = 0x2028.
      escape(0x2000 | (next(2) - 0x80), out);
      i += 2;
    } else {
      // Other bytes, including the bytes of multibyte characters, are copied one at a time.
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

}  // namespace webview::channel
