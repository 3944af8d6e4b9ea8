// Installing an update on Linux: the package is the new executable itself and
// takes the running executable's place. The package is written beside the
// executable as it arrives, so that its size never costs memory.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/file_io.h"
#include "common/result.h"

namespace tessary_desktop_lib::updater {

// The package being received into "<executable>.update-tmp" in the
// executable's directory. Whatever lay at that name is replaced. Until
// `install` has succeeded the temporary file belongs to this object: it is
// removed when the object goes, so a failed, refused or unverified download
// leaves nothing behind. Not thread-safe; one thread receives and installs.
class PackageFile {
 public:
  // Checks that `executable` is a regular file (its mode is kept for the new
  // one) and opens the temporary file, empty.
  static tessary::Result<PackageFile> create(const std::filesystem::path& executable);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();

  // Appends the next piece of the package.
  tessary::Status append(std::string_view piece);

  // The bytes received so far, mapped read-only (for a check that needs the
  // whole package at once); the view lives as long as the mapping.
  class Mapping {
   public:
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

   private:
    friend class PackageFile;
    Mapping(void* data, size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    size_t size_ = 0;
  };
  tessary::Result<Mapping> map() const;

  // Gives the file the old executable's permission bits, syncs it and
  // renames it over the executable. On failure the executable is as it was.
  tessary::Status install();

  const std::filesystem::path& temporary_path() const { return tmp_; }

 private:
  PackageFile(std::filesystem::path executable, std::filesystem::path tmp, tessary::Fd fd, unsigned mode)
      : executable_(std::move(executable)), tmp_(std::move(tmp)), fd_(std::move(fd)), mode_(mode) {}
  void discard();

  std::filesystem::path executable_, tmp_;
  tessary::Fd fd_;     // invalid once closed
  unsigned mode_ = 0;  // the old executable's permission bits
  bool owns_file_ = true;
};

// The whole install for a package at hand: create, append, install. On
// failure the temporary file is removed, `executable` is left as it was, and
// the error names the step and the system's reason.
tessary::Status install_package(const std::filesystem::path& executable, std::string_view package);

}  // namespace tessary_desktop_lib::updater
