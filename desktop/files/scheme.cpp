#include "desktop/files/scheme.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "common/os_error.h"
#include "common/regular_file.h"
#include "desktop/files/fs_util.h"
#include "common/text.h"
#include "desktop/files/write_atomic.h"

namespace tessary_desktop_lib::files {
namespace {

using webview::HttpResponse;
namespace fs = std::filesystem;

HttpResponse no_content() { return response(204, "text/plain", {}); }

HttpResponse error(uint16_t status, const std::string& text) {
  return json(status, {{"error", text}});
}

HttpResponse os_failure(int err) { return error(500, tessary::os_error_text(err)); }

HttpResponse os_failure(const tessary::Error& e) { return error(500, e.text); }

// The URL's path: after "scheme://authority" when there is one, up to the
// query or fragment.
std::string_view url_path(std::string_view url) {
  size_t start = 0;
  if (size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos &&
                                           url.find_first_of("/?#") >= scheme_end) {
    start = url.find_first_of("/?#", scheme_end + 3);
    if (start == std::string_view::npos) return {};
  }
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// ---- operations ------------------------------------------------------------

HttpResponse info_of(const fs::path& path) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  return json(200, {{"exists", exists}, {"isDirectory", exists && S_ISDIR(st.st_mode)}});
}

HttpResponse read_whole(const fs::path& path) {
  // Whatever lies at the path is read or refused at once: a FIFO would
  // otherwise hold the request's thread until some writer opens it.
  tessary::RegularFile file = tessary::read_regular_file(path.native());
  if (file.error == ENOENT) return error(404, "not found");
  if (file.error != 0) return error(500, tessary::read_error_text(file.error));
  return response(200, "application/octet-stream", std::move(file.bytes));
}

HttpResponse list_dir(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_failure(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = tessary::lossy_utf8(raw);
    // Temporary files of whole-file writes are never shown.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // std::string compares bytes as unsigned values: byte order of the UTF-8 text.
  std::stable_sort(names.begin(), names.end());
  return json(200, names);
}

// ---- writes ------------------------------------------------------------------
//
// Writes whose files overlap must not run together. A whole write of "x" uses
// "x" and "x.tmp", one of "x.tmp" uses "x.tmp" and "x.tmp.tmp", and so on; and
// a failed append cuts its file back to its old length, which must not cut off
// what another write added meanwhile. So every write, whole or append, takes
// the lock of its file's name with all trailing ".tmp" removed: "x", "x.tmp"
// and "x.tmp.tmp" share one lock, and each request holds only one lock.

// Of a name: every trailing ".tmp" removed.
std::string without_tmp_suffixes(std::string name) {
  while (name.ends_with(".tmp")) name.resize(name.size() - 4);
  return name;
}

// The locks, picked by a hash of the key; unrelated keys that land on one
// mutex merely wait for each other.
std::mutex& write_lock_for(const fs::path& key) {
  static std::array<std::mutex, 64> stripes;
  const std::string stripped = without_tmp_suffixes(key.native());
  return stripes[std::hash<std::string>{}(stripped) % stripes.size()];
}

// A canonical form, so that "a//b", "a/./b" and a path through a symbolic link
// to the same directory give one key.
fs::path canonical_or_normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// A whole write replaces the name itself (a symbolic link there included), so
// only its directory is resolved.
fs::path whole_write_key(const fs::path& path) {
  return canonical_or_normal(path.parent_path()) / path.filename();
}

// An append reaches the file that the name leads to, links followed.
fs::path append_key(const fs::path& path) { return canonical_or_normal(path); }

// Writes every byte, continuing after short and interrupted writes; 0 or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Opens `path` for appending, creating it when missing; `created` tells
// whether this call made the file. O_NONBLOCK keeps the open of a FIFO from
// waiting for a reader (it has no effect on a regular file).
int open_for_append(const fs::path& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  created = false;
  int fd = ::open(path.c_str(), kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) return fd;
  // Made by someone else meanwhile, or a symbolic link to a missing file
  // (which O_EXCL never follows): create through it as a plain open does.
  return ::open(path.c_str(), kFlags | O_CREAT, 0666);
}

// Cuts a file back to its old length after a failed append. The cut's own
// failure is not reported: the write's error is the one to tell.
void cut_back(int fd, off_t size) {
  while (::ftruncate(fd, size) != 0 && errno == EINTR) {
  }
}
void cut_back(const fs::path& path, off_t size) {
  while (::truncate(path.c_str(), size) != 0 && errno == EINTR) {
  }
}

// The text of an open that failed: a FIFO without a reader or a socket
// refuses a non-blocking open for writing with ENXIO.
std::string append_open_error(int err) {
  return tessary::read_error_text(err == ENXIO ? tessary::kNotRegularFile : err);
}

// An append changes the file only when it succeeds: when a write fails
// midway (a full disk), the file is cut back to its old length, and a file
// that this append created is removed again, so that the page's 500 means
// that nothing changed. Missing parent directories that it made stay, as
// they do for a failed whole write.
HttpResponse append_to(const fs::path& path, std::string_view body) {
  if (auto made = create_dir_all(parent_dir(path)); !made) return os_failure(made.error());
  std::lock_guard lock(write_lock_for(append_key(path)));
  bool created = false;
  int fd = open_for_append(path, created);
  if (fd < 0) return error(500, append_open_error(errno));

  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = tessary::kNotRegularFile;
  } else {
    err = write_all(fd, body);
    if (err != 0 && !created) cut_back(fd, st.st_size);
  }
  // A file system that writes back late may report the failure only here.
  if (::close(fd) != 0 && errno != EINTR && err == 0) {
    err = errno;
    if (!created) cut_back(path, st.st_size);
  }
  if (err != 0) {
    if (created) ::unlink(path.c_str());
    return error(500, tessary::read_error_text(err));
  }
  return no_content();
}

HttpResponse write_whole(const fs::path& path, std::string_view body) {
  std::lock_guard lock(write_lock_for(whole_write_key(path)));
  if (auto written = write_atomic(path, body); !written) return os_failure(written.error());
  return no_content();
}

HttpResponse make_dir(const fs::path& path) {
  if (auto made = create_dir_all(path); !made) return os_failure(made.error());
  return no_content();
}

HttpResponse remove_path(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // "A/." and "A/" name A: remove A itself, as "A" would. Left as they are,
    // remove_all would empty A, then fail to remove "A/.", and a link named
    // "link/" would be followed into its target. remove_all removes a
    // symbolic link itself and never descends into one.
    std::error_code ec;
    fs::remove_all(dir_itself(path), ec);
    if (ec && ec.value() != ENOENT) return os_failure(ec.value());
    return no_content();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  return no_content();
}

}  // namespace

HttpResponse response(uint16_t status, std::string_view content_type, std::string body) {
  HttpResponse out;
  out.status = status;
  out.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Cross-Origin-Resource-Policy", "cross-origin"},
                 {"Content-Type", std::string(content_type)}};
  out.body = std::move(body);
  return out;
}

HttpResponse json(uint16_t status, const nlohmann::json& value) {
  return response(status, "application/json",
                  value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t end = query.find('&', start);
    std::string_view piece =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return tessary::lossy_utf8(tessary::percent_decode(piece.substr(eq + 1), true));
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

HttpResponse handle(const AppDirs& dirs, std::string_view method, std::string_view url,
                    std::string body, std::optional<std::string> body_error) {
  // Only the path and the query count: a fragment is no part of "path".
  url = url.substr(0, url.find('#'));
  size_t question = url.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : url.substr(question + 1);

  // The path is checked before the operation is even looked at.
  std::optional<fs::path> path;
  if (auto param = query_param(query, "path")) path = dirs.resolve_path(*param);
  if (!path) return error(403, "path outside the app directories");

  std::string_view operation = url_path(url);
  operation.remove_prefix(std::min(operation.find_first_not_of('/'), operation.size()));

  if (method == "GET") {
    if (operation == "info") return info_of(*path);
    if (operation == "read") return read_whole(*path);
    if (operation == "list") return list_dir(*path);
  } else if (method == "POST") {
    if (operation == "write") {
      // A body cut short would be written as if it were whole.
      if (body_error) return error(500, *body_error);
      if (query_param(query, "append") == "1") return append_to(*path, body);
      return write_whole(*path, body);
    }
    if (operation == "mkdir") return make_dir(*path);
    if (operation == "remove") return remove_path(*path);
  }
  return error(404, "unknown operation " + std::string(method) + " /" + std::string(operation));
}

}  // namespace tessary_desktop_lib::files
