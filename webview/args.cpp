#include "webview/args.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace webview {
namespace {

using nlohmann::json;

// Shortest text that reads back as the same double, never in exponent form,
// always with a decimal point: 1.5, 100.0, 0.0000001.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A string as the JSON reader quotes it in a type mismatch: in double quotes,
// with quote, backslash and control characters escaped.
std::string quoted_string(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          unsigned char u = static_cast<unsigned char>(c);
          out += "\\u{";
          if (u >= 16) out += hex[u >> 4];
          out += hex[u & 15];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted_string(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unknown value";
}

}  // namespace

struct Args::Impl {
  json object;  // null unless the arguments are a JSON object
};

Args::Args(std::string command, std::string_view args_json, bool bytes_payload)
    : command_(std::move(command)), bytes_payload_(bytes_payload), impl_(new Impl) {
  if (bytes_payload_) return;
  // Text that is not an object (or not JSON) holds no member: every key then
  // reads as missing.
  json parsed = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) impl_->object = std::move(parsed);
}

Args::~Args() { delete impl_; }

namespace {

// Finds `key` and checks its type; the error carries the reader's full text.
template <class T>
tessary::Result<T> read(const std::string& command, bool bytes_payload, const json& object,
                        std::string_view key, json::value_t type, const char* expected) {
  const std::string k(key);
  const std::string opening = "invalid args `" + k + "` for command `" + command + "`: ";
  if (bytes_payload)
    return tessary::Error{opening + "command " + command + " expected a value for key " + k +
                          " but the IPC call used a bytes payload"};
  const std::string missing = opening + "command " + command + " missing required key " + k;
  if (!object.is_object()) return tessary::Error{missing};
  auto it = object.find(k);
  if (it == object.end()) return tessary::Error{missing};
  if (it->type() != type)
    return tessary::Error{opening + "invalid type: " + describe(*it) + ", expected " + expected};
  return it->get<T>();
}

}  // namespace

tessary::Result<std::string> Args::string(std::string_view key) const {
  return read<std::string>(command_, bytes_payload_, impl_->object, key, json::value_t::string,
                           "a string");
}

tessary::Result<bool> Args::boolean(std::string_view key) const {
  return read<bool>(command_, bytes_payload_, impl_->object, key, json::value_t::boolean,
                    "a boolean");
}

}  // namespace webview
