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
#include <new>
#include <vector>

#include "common/file_io.h"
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

// A URL scheme: an ASCII letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && letter(text[0]) && std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The URL's path: after the scheme and, when "//" follows it, the authority;
// up to the query or fragment. "tessary-fs:info?path=..." has the path
// "info", as "tessary-fs://localhost/info?path=..." has "/info".
std::string_view url_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const size_t colon = url.find(':'); colon != std::string_view::npos && is_scheme(url.substr(0, colon))) {
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    const size_t slash = url.find('/', 2);
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return url;
}

// ---- operations ------------------------------------------------------------

HttpResponse info_of(const fs::path& path) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  return json(200, {{"exists", exists}, {"isDirectory", exists && S_ISDIR(st.st_mode)}});
}

HttpResponse read_whole(const fs::path& path) {
  // Whatever lies at the path is read or refused at once: a FIFO would
  // otherwise hold the request's worker until some writer opens it.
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
// "x" and a temporary file, "x.tmp" or, when something else lies there,
// "x.tmp.<six letters>.tmp"; one of "x.tmp" uses "x.tmp" and "x.tmp.tmp" or
// "x.tmp.tmp.<six letters>.tmp", and so on; and a failed append cuts its file
// back to its old length, which must not cut off what another write added
// meanwhile. So every write, whole or append, takes the lock of its file's
// name less every temporary suffix (tessary::without_temporary_suffixes):
// "x", "x.tmp", "x.tmp.tmp" and "x.tmp.AbC123" share one lock, and each
// request holds only one lock.

// The locks, picked by a hash of the key; unrelated keys that land on one
// mutex merely wait for each other.
std::mutex& write_lock_for(const fs::path& key) {
  static std::array<std::mutex, 64> stripes;
  const std::string stripped = tessary::without_temporary_suffixes(key.native());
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

// Opens the regular file `path` for appending, creating it when missing;
// `created` tells whether this call made the file. Whatever else lies there
// (a FIFO, a socket, a device) is refused at once, never waited on.
tessary::OpenedFile open_for_append(const fs::path& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND;
  created = false;
  tessary::OpenedFile file = tessary::open_regular_file(path.native(), kFlags);
  if (file.error != ENOENT) return file;
  file = tessary::open_regular_file(path.native(), kFlags | O_CREAT | O_EXCL);
  if (file.error != EEXIST) {
    created = file.error == 0;
    return file;
  }
  // Made by someone else meanwhile, or a symbolic link to a missing file
  // (which O_EXCL never follows): create through it as a plain open does.
  return tessary::open_regular_file(path.native(), kFlags | O_CREAT);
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

// An append changes the file only when it succeeds: when a write fails
// midway (a full disk), the file is cut back to its old length, and a file
// that this append created is removed again, so that the page's 500 means
// that nothing changed. Missing parent directories that it made stay, as
// they do for a failed whole write.
HttpResponse append_to(const fs::path& path, std::string_view body) {
  if (auto made = create_dir_all(parent_dir(path)); !made) return os_failure(made.error());
  std::lock_guard lock(write_lock_for(append_key(path)));
  bool created = false;
  tessary::OpenedFile file = open_for_append(path, created);
  if (file.error != 0) return error(500, tessary::read_error_text(file.error));

  struct stat st;
  int err = 0;
  if (::fstat(file.fd.get(), &st) != 0) {
    err = errno;
  } else {
    err = tessary::write_all(file.fd.get(), body);
    if (err != 0 && !created) cut_back(file.fd.get(), st.st_size);
  }
  // A file system that writes back late may report the failure only here.
  if (const int closed = file.fd.close(); closed != 0 && err == 0) {
    err = closed;
    if (!created) cut_back(path, st.st_size);
  }
  if (err != 0) {
    if (created) ::unlink(path.c_str());
    return error(500, tessary::read_error_text(err));
  }
  return no_content();
}

HttpResponse write_whole(const fs::path& path, std::string_view body, tessary::TemporaryFiles* temporaries) {
  std::lock_guard lock(write_lock_for(whole_write_key(path)));
  if (auto written = write_atomic(path, body, temporaries); !written) return os_failure(written.error());
  return no_content();
}

HttpResponse make_dir(const fs::path& path) {
  if (auto made = create_dir_all(path); !made) return os_failure(made.error());
  return no_content();
}

HttpResponse remove_path(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // "A/." and "A/" name A: remove A itself, as "A" would. A link named
    // "link/" is still the link: it is removed itself, never followed.
    const fs::path itself = dir_itself(path);
    if (::lstat(itself.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto removed = remove_tree(itself); !removed) return os_failure(removed.error());
      return no_content();
    }
    if (::unlink(itself.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
    return no_content();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  return no_content();
}

// The operation named by the method and the URL's path, or none.
std::optional<HttpResponse> dispatch(std::string_view method, std::string_view operation, std::string_view query,
                                     const fs::path& path, std::string_view body,
                                     const std::optional<webview::SchemeRequest::MissingBody>& body_missing,
                                     tessary::TemporaryFiles* temporaries) {
  if (method == "GET") {
    if (operation == "info") return info_of(path);
    if (operation == "read") return read_whole(path);
    if (operation == "list") return list_dir(path);
  } else if (method == "POST") {
    if (operation == "write") {
      // A missing body would be written as if it were empty, one cut short
      // as if it were whole.
      if (body_missing) return error(body_missing->withheld ? 415 : 500, body_missing->why);
      if (query_param(query, "append") == "1") return append_to(path, body);
      return write_whole(path, body, temporaries);
    }
    if (operation == "mkdir") return make_dir(path);
    if (operation == "remove") return remove_path(path);
  }
  return std::nullopt;
}

}  // namespace

HttpResponse response(uint16_t status, std::string_view content_type, std::string body) {
  HttpResponse out;
  out.status = status;
  // "no-store": the engine would otherwise keep an answer of a scheme that
  // is not HTTP for good and give it again for the same address, so that a
  // read after a write showed the old bytes.
  out.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Cross-Origin-Resource-Policy", "cross-origin"},
                 {"Content-Type", std::string(content_type)},
                 {"Cache-Control", "no-store"}};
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
                    std::string body, std::optional<webview::SchemeRequest::MissingBody> body_missing,
                    tessary::TemporaryFiles* temporaries) {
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

  // A listing or an answer too large for memory fails this request alone:
  // 500 with the system's text, and the host runs on.
  try {
    if (auto done = dispatch(method, operation, query, *path, body, body_missing, temporaries))
      return std::move(*done);
  } catch (const std::bad_alloc&) {
    return os_failure(ENOMEM);
  }
  return error(404, "unknown operation " + std::string(method) + " /" + std::string(operation));
}

}  // namespace tessary_desktop_lib::files
