// The store file's reader, kv::parse, against nlohmann's own parser as the
// judge of what is JSON: kv::parse must accept exactly one object of objects
// of strings (no byte-order mark, no NUL, nothing but JSON white space around
// it), never crash, and give the same map as the judge, the last of a
// repeated name winning. An accepted map written by kv::serialize reads back
// the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/kv/store.h"
#include "fuzz/fuzz_check.h"

namespace {

using tessary_desktop_lib::kv::Map;
using nlohmann::json;

// The judge: nlohmann's DOM parser over the bytes, with a callback that marks
// every value that stands where the store's shape allows none, including
// values that a later repeated name would replace.
std::optional<Map> judge(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the reader would skip it
  // Its lexer takes a NUL byte for the end of the input, whatever the
  // adapter; JSON has no raw NUL anywhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  bool shape_ok = true;
  auto check = [&](int depth, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        if (depth > 1) shape_ok = false;
        break;
      case json::parse_event_t::array_start:
        shape_ok = false;
        break;
      case json::parse_event_t::value:
        if (!value.is_object() && !(depth == 2 && value.is_string())) shape_ok = false;
        break;
      default:
        break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !shape_ok || !doc.is_object()) return std::nullopt;
  Map map;
  for (auto& [instance, keys] : doc.items()) {
    if (!keys.is_object()) return std::nullopt;
    auto& out = map[instance];
    for (auto& [key, value] : keys.items()) {
      if (!value.is_string()) return std::nullopt;
      out[key] = value.get<std::string>();
    }
  }
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessary_desktop_lib::kv::parse(text);
  auto expected = judge(text);
  FUZZ_CHECK(parsed.ok() == expected.has_value());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(*parsed == *expected);
  auto written = tessary_desktop_lib::kv::serialize(*parsed);
  FUZZ_CHECK(written.ok());
  auto again = tessary_desktop_lib::kv::parse(*written);
  FUZZ_CHECK(again.ok() && *again == *parsed);
  return 0;
}
