#include "desktop/updater/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "common/os_error.h"

namespace tessary_desktop_lib::updater {

namespace {

// The named package files being received, and whether the program is ending.
// The lock also covers each install's naming and rename, so that the exit
// never meets a package half in place.
struct Unfinished {
  std::mutex mu;
  bool ending = false;
  std::set<std::string> named;
};

Unfinished& unfinished() {
  static auto* kept = new Unfinished;  // never destroyed: the exit uses it last
  return *kept;
}

const tessary::Error kEnding{"the program is ending; the update was not installed"};

}  // namespace

tessary::Error PackageFile::failed(const std::string& what, int err) const {
  return tessary::Error{"could not " + what + " the update package for " + executable_.string() + ": " +
                        tessary::os_error_text(err)};
}

tessary::Result<PackageFile> PackageFile::create(const std::filesystem::path& executable, Storage storage) {
  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0)
    return tessary::Error{"could not read the mode of " + executable.string() + ": " + tessary::os_error_text(errno)};
  if (!S_ISREG(old.st_mode))
    return tessary::Error{"could not replace " + executable.string() + ": not a regular file"};
  const unsigned mode = old.st_mode & 07777;
  // The execute bits come with `install`; until then only the owner may
  // touch the file.
  if (storage == Storage::unnamed) {
    const std::filesystem::path dir = executable.parent_path().empty() ? "." : executable.parent_path();
    tessary::OpenedFile file = tessary::open_unnamed_file(dir.string(), 0600);
    if (file.error == 0) return PackageFile(executable, {}, std::move(file.fd), mode);
  }
  // Made and recorded under the lock, so that the exit removes it whenever
  // it comes.
  Unfinished& u = unfinished();
  std::lock_guard lock(u.mu);
  if (u.ending) return kEnding;
  tessary::TemporaryFile file = tessary::open_temporary_file(executable.string(), 0600);
  PackageFile package(executable, file.path, std::move(file.fd), mode);
  if (file.error != 0) {
    package.named_.clear();  // nothing was made
    return package.failed("create", file.error);
  }
  u.named.insert(package.named_);
  return package;
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : executable_(std::move(other.executable_)),
      named_(std::move(other.named_)),
      fd_(std::move(other.fd_)),
      mode_(other.mode_) {
  other.named_.clear();
}

PackageFile::~PackageFile() { discard(); }

void PackageFile::discard() {
  fd_.reset();
  if (named_.empty()) return;
  Unfinished& u = unfinished();
  std::lock_guard lock(u.mu);
  if (u.named.erase(named_) != 0) ::unlink(named_.c_str());  // else the exit has removed it
  named_.clear();
}

tessary::Status PackageFile::append(std::string_view piece) {
  if (!fd_.valid()) return tessary::Error{"could not write the update package: the file is closed"};
  if (const int err = tessary::write_all(fd_.get(), piece); err != 0) return failed("write", err);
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
  if (!fd_.valid()) return tessary::Error{"could not read the update package: the file is closed"};
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return failed("read", errno);
  const auto size = static_cast<size_t>(st.st_size);
  if (size == 0) return Mapping(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (data == MAP_FAILED) return failed("read", errno);
  return Mapping(data, size);
}

tessary::Status PackageFile::install() {
  if (!fd_.valid()) return tessary::Error{"could not install the update package: the file is closed"};
  tessary::Status status;
  // The mode is set explicitly: the umask must not take the execute bits.
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode_)) != 0) status = failed("set the mode of", errno);
  else if (const int err = tessary::sync_file(fd_.get()); err != 0) status = failed("sync", err);
  if (status) {
    Unfinished& u = unfinished();
    std::lock_guard lock(u.mu);
    std::string from = named_;
    if (u.ending) {
      status = kEnding;
    } else if (from.empty()) {
      tessary::TemporaryName name = tessary::name_temporary_file(fd_.get(), executable_.string());
      if (name.error != 0) status = failed("name", name.error);
      from = name.path;
    }
    if (status && ::rename(from.c_str(), executable_.c_str()) != 0) {
      status = tessary::Error{"could not replace " + executable_.string() + ": " + tessary::os_error_text(errno)};
      if (named_.empty()) ::unlink(from.c_str());  // the name this install gave
    }
    if (status) {
      u.named.erase(named_);
      named_.clear();
    }
  }
  if (!status) {
    discard();
    return status;
  }
  fd_.reset();
  // Make the rename itself durable; the new file is in place either way.
  const tessary::Fd dir(::open(executable_.parent_path().empty() ? "." : executable_.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) tessary::sync_file(dir.get());
  return {};
}

void discard_unfinished_packages() {
  Unfinished& u = unfinished();
  std::lock_guard lock(u.mu);
  u.ending = true;
  for (const std::string& path : u.named) ::unlink(path.c_str());
  u.named.clear();
}

tessary::Status install_package(const std::filesystem::path& executable, std::string_view package,
                                PackageFile::Storage storage) {
  auto file = PackageFile::create(executable, storage);
  if (!file) return file.error();
  if (auto written = file->append(package); !written) return written;
  return file->install();
}

}  // namespace tessary_desktop_lib::updater
