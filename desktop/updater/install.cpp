#include "desktop/updater/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/regular_file.h"

namespace tessary_desktop_lib::updater {

namespace {

tessary::Error failed(const std::string& what, const std::filesystem::path& path, int err) {
  return tessary::Error{"could not " + what + " " + path.string() + ": " +
                        tessary::os_error_text(err)};
}

}  // namespace

tessary::Result<PackageFile> PackageFile::create(const std::filesystem::path& executable) {
  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0) return failed("read the mode of", executable, errno);
  if (!S_ISREG(old.st_mode))
    return tessary::Error{"could not replace " + executable.string() + ": not a regular file"};
  std::filesystem::path tmp = executable;
  tmp += ".update-tmp";
  // The execute bits come with `install`; until then only the owner may
  // touch the file.
  tessary::OpenedFile file = tessary::open_temporary_file(tmp.string(), 0600);
  if (file.error != 0)
    return failed("create", tmp, file.error == tessary::kNotRegularFile ? EEXIST : file.error);
  return PackageFile(executable, std::move(tmp), std::move(file.fd), old.st_mode & 07777);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : executable_(std::move(other.executable_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::move(other.fd_)),
      mode_(other.mode_),
      owns_file_(other.owns_file_) {
  other.owns_file_ = false;
}

PackageFile::~PackageFile() { discard(); }

void PackageFile::discard() {
  fd_.reset();
  if (owns_file_) ::unlink(tmp_.c_str());
  owns_file_ = false;
}

tessary::Status PackageFile::append(std::string_view piece) {
  if (!fd_.valid()) return tessary::Error{"could not write " + tmp_.string() + ": the file is closed"};
  if (const int err = tessary::write_all(fd_.get(), piece); err != 0) return failed("write", tmp_, err);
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
  if (!fd_.valid()) return tessary::Error{"could not read " + tmp_.string() + ": the file is closed"};
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return failed("read", tmp_, errno);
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
  if (!fd_.valid()) return tessary::Error{"could not install " + tmp_.string() + ": the file is closed"};
  tessary::Status status;
  // The mode is set explicitly: the umask must not take the execute bits.
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode_)) != 0) status = failed("set the mode of", tmp_, errno);
  else if (const int err = tessary::sync_file(fd_.get()); err != 0) status = failed("sync", tmp_, err);
  const int closed = fd_.close();
  if (closed != 0 && status) status = failed("close", tmp_, closed);
  if (status && ::rename(tmp_.c_str(), executable_.c_str()) != 0)
    status = failed("replace", executable_, errno);
  if (!status) {
    discard();
    return status;
  }
  owns_file_ = false;
  // Make the rename itself durable; the new file is in place either way.
  const tessary::Fd dir(::open(executable_.parent_path().empty() ? "." : executable_.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) tessary::sync_file(dir.get());
  return {};
}

tessary::Status install_package(const std::filesystem::path& executable, std::string_view package) {
  auto file = PackageFile::create(executable);
  if (!file) return file.error();
  if (auto written = file->append(package); !written) return written;
  return file->install();
}

}  // namespace tessary_desktop_lib::updater
