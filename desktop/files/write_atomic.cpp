#include "desktop/files/write_atomic.h"

#include <cerrno>
#include <string>

#include "common/file_io.h"
#include "common/os_error.h"
#include "desktop/files/fs_util.h"

namespace tessary_desktop_lib::files {

tessary::Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             tessary::TemporaryFiles* temporaries) {
  // The system would read such a path only up to the NUL and write another
  // file than the one named.
  if (target.native().find('\0') != std::string::npos) return tessary::os_error(EINVAL);
  // A directory at the target is refused by replace_file before anything is
  // made; its parents exist, so none is made here either.
  if (auto made = create_dir_all(parent_dir(target)); !made) return made;
  if (const int err = tessary::replace_file(target.native(), bytes, 0666, temporaries)) return tessary::os_error(err);
  return {};
}

}  // namespace tessary_desktop_lib::files
