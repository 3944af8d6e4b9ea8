#include "common/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/regular_file.h"

namespace tessary {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(release());
  return rc != 0 && errno != EINTR ? errno : 0;
}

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

OpenedFile open_regular_file(const std::string& path, int flags, mode_t mode) {
  OpenedFile out;
  out.fd = Fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!out.fd.valid()) {
    // A FIFO without a reader, or a socket, refuses a non-blocking open for
    // writing with ENXIO.
    out.error = errno == ENXIO ? kNotRegularFile : errno;
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  }
  if (out.error != 0) out.fd.reset();
  return out;
}

namespace {

constexpr std::string_view kTmp = ".tmp";
constexpr size_t kFreshLetters = 6;
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_letter(char c) { return kLetters.find(c) != std::string_view::npos; }

// `target` + ".tmp." + six random letters or digits + ".tmp".
std::string fresh_name(const std::string& target) {
  unsigned char random[kFreshLetters];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No randomness yet (early boot): any letters do, O_EXCL keeps names apart.
    static std::atomic<uint64_t> counter{0};
    const uint64_t seed = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::getpid());
    for (size_t i = 0; i < kFreshLetters; ++i) random[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string name = target;
  name += kTmp;
  name += '.';
  for (unsigned char r : random) name += kLetters[r % kLetters.size()];
  name += kTmp;
  return name;
}

// Calls `make` with fresh names until one is free; `make` answers 0 when it
// made the file, EEXIST when the name was taken, or another errno that ends
// the search.
template <typename Make>
TemporaryName at_fresh_name(const std::string& target, Make make) {
  constexpr int kAttempts = 64;
  TemporaryName out;
  out.error = EEXIST;
  for (int i = 0; i < kAttempts && out.error == EEXIST; ++i) {
    out.path = fresh_name(target);
    out.error = make(out.path);
  }
  if (out.error != 0) out.path.clear();
  return out;
}

// Empties the file for reuse when it is a leftover of this user's own: a
// regular file that this user owns, under no other name, so that emptying it
// changes no other file and no one else's. Anything else stays unchanged.
bool take_leftover(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         ::ftruncate(fd, 0) == 0;
}

bool lies_there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names a file with no name; 0 or errno (EEXIST when `path` is taken).
int link_unnamed(int fd, const std::string& path) {
  // Through /proc no capability is needed; AT_EMPTY_PATH needs
  // CAP_DAC_READ_SEARCH and serves where /proc is not mounted.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err != ENOENT) return err;
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : err;
}

}  // namespace

TemporaryFile open_temporary_file(const std::string& target, mode_t mode) {
  TemporaryFile out;
  const std::string usual = target + std::string(kTmp);
  // Not emptied on opening: what lies there is looked at first. A link is
  // never followed: the bytes would land wherever it leads.
  OpenedFile file = open_regular_file(usual, O_RDWR | O_CREAT | O_NOFOLLOW, mode);
  if (file.error == 0 && take_leftover(file.fd.get())) {
    out.fd = std::move(file.fd);
    out.path = usual;
    return out;
  }
  file.fd.reset();
  if (file.error != 0 && !lies_there(usual)) {
    // Nothing there to avoid: the directory itself refuses (missing, full,
    // read-only, not ours). (A special file that went meanwhile leaves no
    // errno of its own.)
    out.error = file.error == kNotRegularFile ? EEXIST : file.error;
    return out;
  }
  TemporaryName fresh = at_fresh_name(target, [&](const std::string& path) {
    out.fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode));
    return out.fd.valid() ? 0 : errno;
  });
  out.path = std::move(fresh.path);
  out.error = fresh.error;
  return out;
}

void TemporaryFiles::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  for (const std::string& path : writing_) ::unlink(path.c_str());
  writing_.clear();
}

TemporaryFile TemporaryFiles::open(const std::string& target, mode_t mode) {
  // Made under the lock, so that `abandon` never misses a file that is
  // being made.
  std::lock_guard lock(mu_);
  if (abandoned_) {
    TemporaryFile none;
    none.error = ECANCELED;
    return none;
  }
  TemporaryFile file = open_temporary_file(target, mode);
  if (file.error == 0) writing_.insert(file.path);
  return file;
}

void TemporaryFiles::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  writing_.erase(path);
}

int replace_file(const std::string& target, std::string_view bytes, mode_t mode, TemporaryFiles* temporaries) {
  struct stat st {};
  // A directory cannot be replaced: refused before a byte is written.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  TemporaryFile file = temporaries ? temporaries->open(target, mode) : open_temporary_file(target, mode);
  if (file.error != 0) return file.error;
  int err = write_all(file.fd.get(), bytes);
  if (err == 0) err = sync_file(file.fd.get());
  // Renamed while still open, closed after: the data are synced, so the
  // close has nothing left to report. Once abandoned the file is gone and
  // the rename fails.
  if (err == 0 && ::rename(file.path.c_str(), target.c_str()) != 0) err = errno;
  file.fd.reset();
  if (err != 0) ::unlink(file.path.c_str());  // its own failure would hide err
  if (temporaries) temporaries->forget(file.path);
  return err;
}

OpenedFile open_unnamed_file(const std::string& dir, mode_t mode) {
  OpenedFile out;
  out.fd = Fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!out.fd.valid()) out.error = errno;
  return out;
}

TemporaryName name_temporary_file(int fd, const std::string& target) {
  TemporaryName out;
  out.path = target + std::string(kTmp);
  out.error = link_unnamed(fd, out.path);
  if (out.error != EEXIST) {
    if (out.error != 0) out.path.clear();
    return out;
  }
  return at_fresh_name(target, [&](const std::string& path) { return link_unnamed(fd, path); });
}

std::string without_temporary_suffixes(std::string name) {
  for (;;) {
    std::string_view rest = name;
    if (rest.ends_with(kTmp)) {
      name.resize(name.size() - kTmp.size());
      continue;
    }
    // ".tmp." and six letters or digits: what is left of a fresh name.
    const size_t fresh = kTmp.size() + 1 + kFreshLetters;
    if (rest.size() >= fresh && rest.substr(rest.size() - fresh, kTmp.size() + 1) == ".tmp." &&
        std::all_of(rest.end() - kFreshLetters, rest.end(), is_letter)) {
      name.resize(name.size() - fresh);
      continue;
    }
    return name;
  }
}

}  // namespace tessary
