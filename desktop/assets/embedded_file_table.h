// The front end and engine files that the executable carries: one table of
// entries, each stored as one complete Brotli stream, generated at build time
// by the embedder (embedder/) from the front-end directory.
//
// The table is a read-only view over constant data that lives for the whole
// process; copying it copies a few pointers. It takes no lock and may be read
// from any thread at once.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessary_desktop_lib::assets {

struct EmbeddedFile {
  // Begins with "/", folders separated by "/", compared byte for byte.
  std::string_view path;
  // One complete Brotli stream, nothing before or after it.
  std::string_view stored;
};

// A page's own script sources (empty in this build; kept for the shape of the
// table).
struct PageScriptSources {
  std::string_view page;
  std::span<const std::string_view> sources;
};

class EmbeddedFileTable {
 public:
  constexpr EmbeddedFileTable() = default;
  // `entries` must be sorted by path in byte order with no path twice;
  // `script_sources` holds "'sha256-<Base64>'" for each script file.
  constexpr EmbeddedFileTable(std::span<const EmbeddedFile> entries,
                              std::span<const std::string_view> script_sources,
                              std::span<const PageScriptSources> page_script_sources = {})
      : entries_(entries), script_sources_(script_sources), page_sources_(page_script_sources) {}

  // The whole entry at `path`, decompressed into a new buffer; nothing when no
  // entry has exactly that path or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;

  // The entry with exactly this path, or null.
  const EmbeddedFile* find(std::string_view path) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const EmbeddedFile& e, std::string_view p) { return e.path < p; });
    return it != entries_.end() && it->path == path ? &*it : nullptr;
  }

  std::span<const EmbeddedFile> entries() const { return entries_; }
  std::span<const std::string_view> script_sources() const { return script_sources_; }
  // The script sources listed for one page; empty for every page here.
  std::span<const std::string_view> page_script_sources(std::string_view page) const {
    for (const PageScriptSources& p : page_sources_)
      if (p.page == page) return p.sources;
    return {};
  }

 private:
  std::span<const EmbeddedFile> entries_;
  std::span<const std::string_view> script_sources_;
  std::span<const PageScriptSources> page_sources_;
};

// Decodes one complete Brotli stream; nothing when it is not exactly one
// valid stream.
std::optional<std::string> brotli_decode(std::string_view stream);

// The shipped front end (TESSARY_FRONTEND_DIR), defined by the library that
// tessary_embed_frontend(tessary_frontend ...) generates.
const EmbeddedFileTable& embedded_frontend();

}  // namespace tessary_desktop_lib::assets
