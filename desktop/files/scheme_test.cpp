#include "desktop/files/scheme.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "testing/temp_dir.h"

namespace {

using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using tessary_desktop_lib::AppDirs;
using webview::HttpResponse;
namespace files = tessary_desktop_lib::files;
namespace fs = std::filesystem;

const std::string kJson = "application/json";
const std::string kBytes = "application/octet-stream";
const std::string kText = "text/plain";

std::string encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class FileScheme : public ::testing::Test {
 protected:
  FileScheme() {
    fs::create_directories(dirs.documents);
    fs::create_directories(dirs.caches);
  }

  // The page's form of a request: "/<op>?path=<encoded path><extra>".
  HttpResponse call(const std::string& method, const std::string& op, const fs::path& path,
                    std::string body = {}, const std::string& extra = {}) {
    return raw(method, "/" + op + "?path=" + encode(path.native()) + extra, std::move(body));
  }
  HttpResponse raw(const std::string& method, const std::string& path_and_query,
                   std::string body = {}) {
    return files::handle(dirs, method, "tessary-fs://localhost" + path_and_query, std::move(body));
  }

  TempDir tmp;
  AppDirs dirs{tmp / "data", tmp / "data/Documents", tmp / "cache/Caches"};
  fs::path doc(const std::string& rel) const { return dirs.documents / rel; }
};

// Status, content type and body, and the headers every answer carries.
void expect_answer(const HttpResponse& r, uint16_t status, const std::string& type,
                   const std::string& body) {
  EXPECT_EQ(r.status, status);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[0].value, "*");
  EXPECT_EQ(r.headers[1].name, "Cross-Origin-Resource-Policy");
  EXPECT_EQ(r.headers[1].value, "cross-origin");
  EXPECT_EQ(r.headers[2].name, "Content-Type");
  EXPECT_EQ(r.headers[2].value, type);
  EXPECT_EQ(r.body, body);
}

std::string os_error_json(int err) {
  return R"({"error":")" + tessary::os_error_text(err) + R"("})";
}

TEST_F(FileScheme, PathIsCheckedBeforeTheOperation) {
  const std::string refused = R"({"error":"path outside the app directories"})";
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/info"},
      {"GET", "/info?path="},
      {"GET", "/info?append=1"},
      {"PUT", "/nothing?x=1"},
      {"POST", "/write?path=" + encode((dirs.root / "kv.json").native())},
      {"POST", "/remove?path=" + encode(dirs.root.native())},
      {"GET", "/list?path=" + encode(dirs.documents.native() + "2")},
      {"GET", "/read?path=" + encode(dirs.documents.native() + "/../kv.json")},
      {"GET", "/info?path=Documents"},
      {"GET", "/info?pa%74h=" + encode(dirs.documents.native())},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    expect_answer(raw(method, target), 403, kJson, refused);
  }
}

TEST_F(FileScheme, UnknownOperations) {
  const std::string p = "?path=" + encode(dirs.documents.native());
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"GET", "/write", "GET /write"},     {"POST", "/info", "POST /info"},
      {"PUT", "/info", "PUT /info"},       {"DELETE", "/remove", "DELETE /remove"},
      {"HEAD", "/read", "HEAD /read"},     {"OPTIONS", "/list", "OPTIONS /list"},
      {"GET", "/info/", "GET /info/"},     {"GET", "/INFO", "GET /INFO"},
      {"GET", "", "GET /"},                {"get", "/info", "get /info"},
  };
  for (const auto& [method, op, text] : cases) {
    SCOPED_TRACE(method + " " + op);
    expect_answer(raw(method, op + p), 404, kJson,
                  R"({"error":"unknown operation )" + text + R"("})");
  }
  // Leading slashes are all dropped.
  expect_answer(raw("GET", "//info" + p), 200, kJson, R"({"exists":true,"isDirectory":true})");
}

TEST_F(FileScheme, InfoAndRead) {
  write_file(doc("f.bin"), std::string("a\0b", 3));
  write_file(doc("x.tmp"), "temporary");
  const std::string neither = R"({"exists":false,"isDirectory":false})";
  expect_answer(call("GET", "info", doc("missing")), 200, kJson, neither);
  expect_answer(call("GET", "info", doc("f.bin/below")), 200, kJson, neither);
  expect_answer(call("GET", "info", dirs.caches), 200, kJson,
                R"({"exists":true,"isDirectory":true})");
  expect_answer(call("GET", "info", doc("f.bin")), 200, kJson,
                R"({"exists":true,"isDirectory":false})");

  expect_answer(call("GET", "read", doc("f.bin")), 200, kBytes, std::string("a\0b", 3));
  expect_answer(call("GET", "read", doc("x.tmp")), 200, kBytes, "temporary");
  expect_answer(call("GET", "read", doc("missing")), 404, kJson, R"({"error":"not found"})");
  expect_answer(call("GET", "read", dirs.documents), 500, kJson, os_error_json(EISDIR));
}

TEST_F(FileScheme, ListSortsByBytesAndHidesTemporaryFiles) {
  for (const char* name : {"b", "A", "a.tmp", "c.TMP", ".tmp", "a.tmp.bak", "ab", "a.b", "a",
                           "B", "\xC3\xA9", "bad\xFF"}) {
    write_file(doc(name), "");
  }
  fs::create_directory(doc("d"));
  expect_answer(call("GET", "list", dirs.documents), 200, kJson,
                R"(["A","B","a","a.b","a.tmp.bak","ab","b","bad)"
                "\xEF\xBF\xBD"
                R"(","c.TMP","d","é"])");

  expect_answer(call("GET", "list", dirs.caches), 200, kJson, "[]");
  expect_answer(call("GET", "list", doc("missing")), 500, kJson, os_error_json(ENOENT));
  expect_answer(call("GET", "list", doc("b")), 500, kJson, os_error_json(ENOTDIR));
}

TEST_F(FileScheme, AppendVersusWholeWrite) {
  const fs::path f = doc("new/dir/log.txt");
  expect_answer(call("POST", "write", f, "one", "&append=1"), 204, kText, "");
  EXPECT_EQ(read_file(f), "one");
  expect_answer(call("POST", "write", f, "one", "&append=1"), 204, kText, "");
  EXPECT_EQ(read_file(f), "oneone");

  // Anything but exactly "1" replaces the file whole.
  for (const std::string extra : {"", "&append=true", "&append=", "&append=0", "&append=1x"}) {
    SCOPED_TRACE(extra);
    write_file(f, "previous");
    expect_answer(call("POST", "write", f, "whole", extra), 204, kText, "");
    EXPECT_EQ(read_file(f), "whole");
    EXPECT_FALSE(fs::exists(f.native() + ".tmp"));
  }
  // The first "append" wins, decoded.
  expect_answer(call("POST", "write", f, "+", "&append=%31&append=0"), 204, kText, "");
  EXPECT_EQ(read_file(f), "whole+");
}

TEST_F(FileScheme, WriteToADirectoryFailsInBothModes) {
  write_file(doc("dir/inner"), "kept");
  for (const std::string extra : {"", "&append=1"}) {
    SCOPED_TRACE(extra);
    expect_answer(call("POST", "write", doc("dir"), "x", extra), 500, kJson,
                  os_error_json(EISDIR));
    EXPECT_EQ(read_file(doc("dir/inner")), "kept");
    EXPECT_FALSE(fs::exists(doc("dir.tmp")));
  }
}

TEST_F(FileScheme, MkdirAndRemove) {
  expect_answer(call("POST", "mkdir", doc("a/b/c")), 204, kText, "");
  EXPECT_TRUE(fs::is_directory(doc("a/b/c")));
  expect_answer(call("POST", "mkdir", doc("a/b/c")), 204, kText, "");
  write_file(doc("file"), "");
  expect_answer(call("POST", "mkdir", doc("file")), 500, kJson, os_error_json(EEXIST));
  expect_answer(call("POST", "mkdir", doc("file/sub")), 500, kJson, os_error_json(ENOTDIR));

  expect_answer(call("POST", "remove", doc("missing")), 204, kText, "");
  write_file(doc("a/b/c/deep.txt"), "x");
  expect_answer(call("POST", "remove", doc("a")), 204, kText, "");
  EXPECT_FALSE(fs::exists(doc("a")));
  expect_answer(call("POST", "remove", doc("file")), 204, kText, "");
  EXPECT_FALSE(fs::exists(doc("file")));

  // A link is removed itself, never what it points to.
  write_file(dirs.caches / "target/kept", "x");
  fs::create_directory_symlink(dirs.caches / "target", doc("link"));
  expect_answer(call("POST", "remove", doc("link")), 204, kText, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(doc("link"))));
  EXPECT_EQ(read_file(dirs.caches / "target/kept"), "x");
}

TEST_F(FileScheme, DirectoriesThemselvesAreReachable) {
  write_file(doc("p/a"), "x");
  expect_answer(call("GET", "list", dirs.documents), 200, kJson, R"(["p"])");
  expect_answer(call("POST", "remove", dirs.documents), 204, kText, "");
  EXPECT_FALSE(fs::exists(dirs.documents));
  // A later write creates it again with the file's other parents.
  expect_answer(call("POST", "write", doc("p/q/r"), "back"), 204, kText, "");
  EXPECT_EQ(read_file(doc("p/q/r")), "back");
}

// Whole writes of one target share its temporary file; spelled differently or
// not, they must not trip over each other.
TEST_F(FileScheme, ParallelWholeWritesOfOneTargetDoNotMix) {
  const std::string bodies[] = {std::string(300000, 'a'), std::string(200000, 'b')};
  const fs::path spellings[] = {doc("same"), dirs.documents.native() + "//./same"};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if (call("POST", "write", spellings[t], bodies[t]).status != 204) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string last = read_file(doc("same"));
  EXPECT_TRUE(last == bodies[0] || last == bodies[1]);
}

// A body that could not be read whole is never written, in either mode; the
// operations that do not use the body go on.
TEST_F(FileScheme, BodyThatFailedToReadIsNotWritten) {
  const std::string why = "the request's body could not be read: Connection reset";
  const std::string refused = R"({"error":")" + why + R"("})";
  write_file(doc("kept"), "old");
  const struct {
    fs::path path;
    std::string extra;
  } writes[] = {{doc("kept"), ""}, {doc("kept"), "&append=1"}, {doc("new/file"), ""},
                {doc("new/file"), "&append=1"}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.path.native() + w.extra);
    expect_answer(files::handle(dirs, "POST",
                                "tessary-fs://localhost/write?path=" + encode(w.path.native()) + w.extra,
                                "part of the bo", why),
                  500, kJson, refused);
  }
  EXPECT_EQ(read_file(doc("kept")), "old");
  EXPECT_FALSE(fs::exists(doc("new")));

  expect_answer(files::handle(dirs, "POST",
                              "tessary-fs://localhost/mkdir?path=" + encode(doc("made").native()), "",
                              why),
                204, kText, "");
  EXPECT_TRUE(fs::is_directory(doc("made")));
}

TEST(QueryParam, DecodesTheFirstMatchingPiece) {
  using Opt = std::optional<std::string>;
  const std::tuple<std::string, std::string, Opt> cases[] = {
      {"path=%2Fa+b%zz%4", "path", "/a b%zz%4"},
      {"path=%FF", "path", "\xEF\xBF\xBD"},
      {"path=%c3%A9", "path", "\xC3\xA9"},
      {"path=x&path=y", "path", "x"},
      {"path&path=x", "path", "x"},
      {"path=/a=b", "path", "/a=b"},
      {"path=", "path", ""},
      {"a=1&path=%", "path", "%"},
      {"pa%74h=x", "path", Opt()},
      {"pathx=1&xpath=2", "path", Opt()},
      {"", "path", Opt()},
      {"&&path=z&", "path", "z"},
      {"=v&path=1", "", "v"},
  };
  for (const auto& [query, name, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(files::query_param(query, name), expected);
  }
}

}  // namespace
