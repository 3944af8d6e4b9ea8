// The command channel's reading of what a page sends: read_message and
// read_args never crash on any text; arguments that pass are JSON that
// nlohmann reads, nested at most the bound, and say what the page sent with
// only lone surrogates replaced; a log line's quoting is always one line. The
// input is used whole as a message, as arguments and as a name, and, split at
// its first NUL byte, as the name and payload of a well-formed message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "webview/channel.h"

namespace {

using nlohmann::json;
namespace channel = webview::channel;

void check_args(std::string_view text) {
  auto args = channel::read_args(text);
  const size_t depth = channel::nesting(text);
  // Replacing escapes never moves a bracket or a string's end.
  const std::string replaced = channel::replace_lone_surrogates(text);
  FUZZ_CHECK(channel::nesting(replaced) == depth);
  FUZZ_CHECK(channel::replace_lone_surrogates(replaced) == replaced);
  if (depth > channel::kMaxNesting) {
    FUZZ_CHECK(!args.ok());
    return;
  }
  FUZZ_CHECK(args.ok() == json::accept(replaced));
  if (!args) return;
  FUZZ_CHECK(*args == replaced);
  // Text that nlohmann reads as it stands means the same after reading.
  if (json::accept(text)) FUZZ_CHECK(json::parse(*args) == json::parse(text));
}

void check_quoted(std::string_view text) {
  const std::string q = channel::quoted(text);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(q.find_first_of("\n\r") == std::string::npos);
  FUZZ_CHECK(tessary::lossy_utf8(q) == q);
  // Nothing a terminal or a line reader takes for a line break: no C1
  // control, no line or paragraph separator.
  for (size_t i = 0; i + 1 < q.size(); ++i) {
    auto b = static_cast<unsigned char>(q[i]), next = static_cast<unsigned char>(q[i + 1]);
    FUZZ_CHECK(!(b == 0xC2 && next >= 0x80 && next <= 0x9F));
    FUZZ_CHECK(!(b == 0xE2 && next == 0x80 && i + 2 < q.size() &&
                 (static_cast<unsigned char>(q[i + 2]) == 0xA8 || static_cast<unsigned char>(q[i + 2]) == 0xA9)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  channel::Message whole = channel::read_message(input);
  FUZZ_CHECK(whole.key == input.substr(0, input.find('\n')));
  check_args(input);
  check_quoted(input);
  check_quoted(whole.name);

  // A message as the entry point makes it: the name comes back as UTF-8, the
  // payload unchanged.
  size_t nul = input.find('\0');
  std::string name = tessary::lossy_utf8(input.substr(0, nul));
  std::string payload(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  std::string text = "key\nargs\n" + json(name).dump() + "\n" + payload;
  channel::Message made = channel::read_message(text);
  FUZZ_CHECK(made.key == "key");
  FUZZ_CHECK(made.kind == channel::Message::Kind::args);
  FUZZ_CHECK(made.name == name);
  FUZZ_CHECK(made.payload == payload);
  return 0;
}
