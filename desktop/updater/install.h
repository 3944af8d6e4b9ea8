// Installing an update on Linux: the package is the new executable itself and
// takes the running executable's place. The package is written beside the
// executable as it arrives, so that its size never costs memory, into a file
// with no name until the install: a download that ends any other way, the
// process's own end included (a kill too), leaves nothing behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/file_io.h"
#include "common/result.h"

namespace tessary_desktop_lib::updater {

// The package being received in the executable's directory. Until `install`
// has succeeded the file belongs to this object and goes with it. Not
// thread-safe; one thread receives and installs.
class PackageFile {
 public:
  // Where the package is received: a file with no name (O_TMPFILE), or,
  // where the file system has none, a temporary file beside the executable
  // (tessary::open_temporary_file) that `discard_unfinished_packages`
  // removes at exit. `named` is chosen by tests only.
  enum class Storage { unnamed, named };

  // Checks that `executable` is a regular file (its mode is kept for the new
  // one) and opens the package's file, empty.
  static tessary::Result<PackageFile> create(const std::filesystem::path& executable,
                                             Storage storage = Storage::unnamed);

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

  // Gives the file the old executable's permission bits, syncs it, names it
  // beside the executable and renames it over the executable. On failure
  // the executable is as it was and the file is gone.
  tessary::Status install();

 private:
  PackageFile(std::filesystem::path executable, std::string named, tessary::Fd fd, unsigned mode)
      : executable_(std::move(executable)), named_(std::move(named)), fd_(std::move(fd)), mode_(mode) {}
  void discard();
  tessary::Error failed(const std::string& what, int err) const;

  std::filesystem::path executable_;
  std::string named_;  // the temporary file's name; empty for an unnamed file
  tessary::Fd fd_;     // invalid once installed or discarded
  unsigned mode_ = 0;  // the old executable's permission bits
};

// Removes the named package files still being received, and makes every
// later `create` of one, and every install, fail. Called at exit: the
// process ends with _exit, which cuts the updater thread off wherever it is.
// Any thread; waits for an install that is renaming its file.
void discard_unfinished_packages();

// The whole install for a package at hand: create, append, install. On
// failure `executable` is left as it was, no file is left beside it, and the
// error names the step and the system's reason.
tessary::Status install_package(const std::filesystem::path& executable, std::string_view package,
                                PackageFile::Storage storage = PackageFile::Storage::unnamed);

}  // namespace tessary_desktop_lib::updater
