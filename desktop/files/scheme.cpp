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
  FileBytes file = read_whole_file(path);
  if (file.error == ENOENT) return error(404, "not found");
  if (file.error != 0) return os_failure(file.error);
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

HttpResponse append_to(const fs::path& path, std::string_view body) {
  if (auto made = create_dir_all(parent_dir(path)); !made) return os_failure(made.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure(errno);
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_failure(err);
    }
    body.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return os_failure(errno);
  return no_content();
}

// Whole-file writes of one target share "<target>.tmp"; this keeps them apart.
std::mutex& write_lock_for(const fs::path& path) {
  static std::array<std::mutex, 64> stripes;
  // Canonical form, so that "a//b", "a/./b" and a path through a symbolic link
  // to the same directory pick the same stripe.
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = path.lexically_normal();
  return stripes[std::hash<std::string>{}(key.native()) % stripes.size()];
}

HttpResponse write_whole(const fs::path& path, std::string_view body) {
  std::lock_guard lock(write_lock_for(path));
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
                    std::string body) {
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
      if (query_param(query, "append") == "1") return append_to(*path, body);
      return write_whole(*path, body);
    }
    if (operation == "mkdir") return make_dir(*path);
    if (operation == "remove") return remove_path(*path);
  }
  return error(404, "unknown operation " + std::string(method) + " /" + std::string(operation));
}

}  // namespace tessary_desktop_lib::files
