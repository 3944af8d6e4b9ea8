#include "desktop/assets/embedded_file_table.h"

#include <brotli/decode.h>

#include <memory>

namespace tessary_desktop_lib::assets {

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;

  // No unpacked size is stored; start from a guess and grow geometrically.
  std::string out;
  out.resize(std::max<size_t>(stream.size() * 4, 1024));
  size_t produced = 0;
  auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t avail_in = stream.size();
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    size_t avail_out = out.size() - produced;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Bytes after the end of the stream mean the entry is not one clean stream.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    break;
  }
  out.resize(produced);
  return out;
}

std::optional<std::string> EmbeddedFileTable::get(std::string_view path) const {
  const EmbeddedFile* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->stored);
}

}  // namespace tessary_desktop_lib::assets
