#include "desktop/files/write_atomic.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/regular_file.h"
#include "desktop/files/fs_util.h"

namespace tessary_desktop_lib::files {
namespace {

// Writes, syncs and renames; returns 0 or the failing step's errno. The file
// stays open across the rename; the caller closes it.
int fill_and_rename(int fd, std::string_view bytes, const std::string& tmp,
                    const std::filesystem::path& target) {
  if (int err = tessary::write_all(fd, bytes)) return err;
  if (int err = tessary::sync_file(fd)) return err;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

tessary::Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // The system would read such a path only up to the NUL and write another
  // file than the one named.
  if (target.native().find('\0') != std::string::npos) return tessary::os_error(EINVAL);
  if (auto made = create_dir_all(parent_dir(target)); !made) return made;
  const std::string tmp = target.native() + ".tmp";

  tessary::OpenedFile file = tessary::open_temporary_file(tmp);
  int err = file.error;
  if (err == 0) {
    err = fill_and_rename(file.fd.get(), bytes, tmp, target);
    file.fd.reset();
  }
  if (err != 0) {
    ::unlink(tmp.c_str());  // may find nothing, or fail: the error to report is err
    return err == tessary::kNotRegularFile ? tessary::Error{tessary::read_error_text(err)}
                                           : tessary::os_error(err);
  }
  return {};
}

}  // namespace tessary_desktop_lib::files
