// The one atomic whole-file write: whoever reads the target next finds either
// its old content or the complete new content.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/file_io.h"
#include "common/result.h"

namespace tessary_desktop_lib::files {

// Replaces `target` with `bytes`: creates missing parent directories, writes
// and fsyncs a temporary file beside the target, then renames it over the
// target. The temporary file is `target` + ".tmp" (a leftover of an earlier
// write there is emptied and reused), or a fresh name ending in ".tmp" when
// something else lies there, which is kept as it is (tessary::
// open_temporary_file). A directory at `target` is refused with EISDIR before
// anything is made. On failure the temporary file is removed, the target is
// left as it was, and the failing step's system error is returned. A target
// holding a NUL byte is refused with EINVAL before anything is touched.
// Prints nothing.
//
// With `temporaries`, the temporary file is made through it (an ending
// program removes it there; the write then fails with ECANCELED).
//
// Holds no lock. Calls for different targets may run in parallel; calls for
// the same target may share the temporary file and must be kept apart by the
// caller, as must calls whose targets give one tessary::
// without_temporary_suffixes.
tessary::Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             tessary::TemporaryFiles* temporaries = nullptr);

}  // namespace tessary_desktop_lib::files
