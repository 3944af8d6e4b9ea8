// The application scheme's serving rules over a small table, and the pieces
// under them that take outside bytes: the Brotli decoder and the content-type
// recognition.
// Properties: every address is answered from the table (the bytes served are
// those of one of its entries; the page template when nothing else matches),
// with status 200, the webview's origin and the type resolve_app_file gave;
// decoding any bytes and typing any bytes never crash.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "desktop/assets/serve.h"
#include "fuzz/fuzz_check.h"

namespace tessary_desktop_lib::assets {
const EmbeddedFileTable& fixture_frontend();
}

namespace {

using namespace tessary_desktop_lib::assets;

constexpr std::string_view kOrigin = "tessary://localhost";

// The bytes each entry can be served as.
const std::set<std::string>& servable() {
  static const std::set<std::string> all = [] {
    std::set<std::string> out;
    for (const EmbeddedFile& e : fixture_frontend().entries()) {
      if (auto bytes = fixture_frontend().get(e.path)) {
        out.insert(*bytes);
        out.insert(tessary::lossy_utf8(*bytes));
      }
    }
    return out;
  }();
  return all;
}

void serve(std::string_view path) {
  const EmbeddedFileTable& table = fixture_frontend();
  auto file = resolve_app_file(table, path);
  FUZZ_CHECK(file.ok());  // the table has its template
  FUZZ_CHECK(!file->content_type.empty());
  FUZZ_CHECK(servable().count(file->bytes) == 1);

  if (path.find_first_of("?#") != std::string_view::npos) return;
  webview::HttpResponse r = app_response(table, std::string(kOrigin) + std::string(path), kOrigin);
  FUZZ_CHECK(r.status == 200);
  FUZZ_CHECK(r.body == file->bytes);
  bool origin = false, type = false;
  for (const auto& h : r.headers) {
    origin |= h.name == "Access-Control-Allow-Origin" && h.value == kOrigin;
    type |= h.name == "Content-Type" && h.value == file->content_type;
  }
  FUZZ_CHECK(origin && type);
}

}  // namespace

// The first byte chooses what the rest feeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      serve(rest);
      break;
    case 1:
      if (auto decoded = brotli_decode(rest)) FUZZ_CHECK(brotli_decode(rest) == decoded);
      break;
    case 2: {
      // The path is the text after the first NUL, the bytes what comes before.
      size_t nul = rest.find('\0');
      std::string_view bytes = rest.substr(0, nul);
      std::string_view path = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
      FUZZ_CHECK(!content_type_for(bytes, path).empty());
      break;
    }
  }
  return 0;
}
