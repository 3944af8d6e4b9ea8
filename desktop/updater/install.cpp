#include "desktop/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.h"

namespace tessary_desktop_lib::updater {

namespace {

tessary::Error failed(const std::string& what, const std::filesystem::path& path, int err) {
  return tessary::Error{"could not " + what + " " + path.string() + ": " +
                        tessary::os_error_text(err)};
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes and syncs the temporary file; the caller removes it on failure.
tessary::Status write_temporary(const std::filesystem::path& tmp, std::string_view package,
                                mode_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return failed("create", tmp, errno);
  tessary::Status status;
  if (const int err = write_all(fd, package); err != 0) status = failed("write", tmp, err);
  // The mode is set explicitly: the umask must not take the execute bits.
  else if (::fchmod(fd, mode) != 0) status = failed("set the mode of", tmp, errno);
  else if (::fsync(fd) != 0) status = failed("sync", tmp, errno);
  if (::close(fd) != 0 && status) status = failed("close", tmp, errno);
  return status;
}

}  // namespace

tessary::Status install_package(const std::filesystem::path& executable, std::string_view package) {
  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0) return failed("read the mode of", executable, errno);
  if (!S_ISREG(old.st_mode))
    return tessary::Error{"could not replace " + executable.string() + ": not a regular file"};

  std::filesystem::path tmp = executable;
  tmp += ".update-tmp";
  tessary::Status status = write_temporary(tmp, package, old.st_mode & 07777);
  if (status && ::rename(tmp.c_str(), executable.c_str()) != 0)
    status = failed("replace", executable, errno);
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  // Make the rename itself durable; the new file is in place either way.
  const int dir = ::open(executable.parent_path().empty() ? "." : executable.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tessary_desktop_lib::updater

