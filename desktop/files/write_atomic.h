// The one atomic whole-file write: whoever reads the target next finds either
// its old content or the complete new content.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tessary_desktop_lib::files {

// Replaces `target` with `bytes`: creates missing parent directories, writes
// and fsyncs the temporary file `target` + ".tmp" (reusing and emptying one
// left behind; a FIFO or other special file there is replaced, never waited
// on), then renames it over the target. On failure the temporary file
// is removed, the target is left as it was, and the failing step's system
// error is returned. A target holding a NUL byte is refused with EINVAL before
// anything is touched. Prints nothing.
//
// Holds no lock. Calls for different targets may run in parallel; calls for
// the same target share the temporary name and must be kept apart by the
// caller.
tessary::Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tessary_desktop_lib::files
