#include "desktop/assets/content_sniff.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

namespace tessary_desktop_lib::assets {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFreeDeleter>;

// Enough for every magic rule of the database, whose farthest lie within the
// first 32 KiB, and far from the size of a large bundle, which the guess
// would otherwise scan whole for whether it looks like text.
constexpr size_t kSniffBytes = 64 * 1024;

}  // namespace

std::optional<std::string> sniff_binary_type(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  gboolean uncertain = TRUE;
  GChars type(g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(bytes.data()),
                                   std::min(bytes.size(), kSniffBytes), &uncertain));
  if (!type || uncertain) return std::nullopt;
  if (g_content_type_is_unknown(type.get()) || g_content_type_is_a(type.get(), "text/plain"))
    return std::nullopt;
  GChars mime(g_content_type_get_mime_type(type.get()));
  if (!mime) return std::nullopt;
  return std::string(mime.get());
}

}  // namespace tessary_desktop_lib::assets
