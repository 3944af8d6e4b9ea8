#include "desktop/updater/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.h"

namespace tessary_desktop_lib::updater {

namespace {

tessary::Error failed(const std::string& what, const std::filesystem::path& path, int err) {
  return tessary::Error{"could not " + what + " " + path.string() + ": " +
                        tessary::os_error_text(err)};
}

// The file writing of the install, in one place: every byte, continuing
// after short and interrupted writes, and a sync that an interruption does
// not fail. Each returns 0 or the errno of the failed call.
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

int sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens the temporary file for writing, emptied. Anything but a regular file
// at its name (a link, a FIFO, a socket, a device) is removed and a fresh
// file made in its place: the name belongs to the install, a link must not
// lead the package elsewhere, and opening a FIFO would wait for a reader for
// good (O_NONBLOCK refuses it at once and does nothing to a regular file).
// The execute bits come with `install`; until then only the owner may touch it.
int open_temp(const std::filesystem::path& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno != ENXIO && errno != ELOOP) return -1;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
  }
  ::unlink(tmp.c_str());  // a failure shows in the open below
  return ::open(tmp.c_str(), kFlags | O_EXCL, 0600);
}

}  // namespace

tessary::Result<PackageFile> PackageFile::create(const std::filesystem::path& executable) {
  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0) return failed("read the mode of", executable, errno);
  if (!S_ISREG(old.st_mode))
    return tessary::Error{"could not replace " + executable.string() + ": not a regular file"};
  std::filesystem::path tmp = executable;
  tmp += ".update-tmp";
  const int fd = open_temp(tmp);
  if (fd < 0) return failed("create", tmp, errno);
  return PackageFile(executable, std::move(tmp), fd, old.st_mode & 07777);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : executable_(std::move(other.executable_)),
      tmp_(std::move(other.tmp_)),
      fd_(other.fd_),
      mode_(other.mode_),
      owns_file_(other.owns_file_) {
  other.fd_ = -1;
  other.owns_file_ = false;
}

PackageFile::~PackageFile() { discard(); }

void PackageFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (owns_file_) ::unlink(tmp_.c_str());
  owns_file_ = false;
}

tessary::Status PackageFile::append(std::string_view piece) {
  if (fd_ < 0) return tessary::Error{"could not write " + tmp_.string() + ": the file is closed"};
  if (const int err = write_all(fd_, piece); err != 0) return failed("write", tmp_, err);
  return {};
}

PackageFile::Mapping::Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

PackageFile::Mapping::~Mapping() {
  if (data_) ::munmap(data_, size_);
}

tessary::Result<PackageFile::Mapping> PackageFile::map() const {
  if (fd_ < 0) return tessary::Error{"could not read " + tmp_.string() + ": the file is closed"};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failed("read", tmp_, errno);
  const auto size = static_cast<size_t>(st.st_size);
  if (size == 0) return Mapping(nullptr, 0);
  // The descriptor is write-only; the mapping needs one that reads.
  const int rd = ::open(tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rd < 0) return failed("read", tmp_, errno);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, rd, 0);
  const int err = errno;
  ::close(rd);
  if (data == MAP_FAILED) return failed("read", tmp_, err);
  return Mapping(data, size);
}

tessary::Status PackageFile::install() {
  if (fd_ < 0) return tessary::Error{"could not install " + tmp_.string() + ": the file is closed"};
  tessary::Status status;
  // The mode is set explicitly: the umask must not take the execute bits.
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) status = failed("set the mode of", tmp_, errno);
  else if (const int err = sync_file(fd_); err != 0) status = failed("sync", tmp_, err);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && status) status = failed("close", tmp_, errno);
  if (status && ::rename(tmp_.c_str(), executable_.c_str()) != 0)
    status = failed("replace", executable_, errno);
  if (!status) {
    discard();
    return status;
  }
  owns_file_ = false;
  // Make the rename itself durable; the new file is in place either way.
  const int dir = ::open(executable_.parent_path().empty() ? "." : executable_.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    sync_file(dir);
    ::close(dir);
  }
  return {};
}

tessary::Status install_package(const std::filesystem::path& executable, std::string_view package) {
  auto file = PackageFile::create(executable);
  if (!file) return file.error();
  if (auto written = file->append(package); !written) return written;
  return file->install();
}

}  // namespace tessary_desktop_lib::updater
