#include "desktop/files/scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "testing/created_names.h"
#include "testing/descriptor_limit.h"
#include "testing/file_size_limit.h"
#include "testing/file_tree.h"
#include "testing/socket_file.h"
#include "testing/sparse_file.h"
#include "testing/temp_dir.h"

namespace {

using tessary::testing::file_tree;
using tessary::testing::make_socket_file;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using tessary_desktop_lib::AppDirs;
using webview::HttpResponse;
namespace files = tessary_desktop_lib::files;
namespace fs = std::filesystem;
using namespace std::string_literals;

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
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[0].value, "*");
  EXPECT_EQ(r.headers[1].name, "Cross-Origin-Resource-Policy");
  EXPECT_EQ(r.headers[1].value, "cross-origin");
  EXPECT_EQ(r.headers[2].name, "Content-Type");
  EXPECT_EQ(r.headers[2].value, type);
  EXPECT_EQ(r.headers[3].name, "Cache-Control");
  EXPECT_EQ(r.headers[3].value, "no-store");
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

// A directory that the page made at a temporary name stops no whole write:
// the write takes another temporary name, and neither the listing nor the
// directory shows anything new.
TEST_F(FileScheme, DirectoryAtTheTemporaryNameStopsNoWrite) {
  expect_answer(call("POST", "mkdir", doc("x.tmp")), 204, kText, "");
  expect_answer(call("POST", "write", doc("x.tmp/inner"), "kept"), 204, kText, "");
  for (const std::string body : {"first", "second"}) {
    expect_answer(call("POST", "write", doc("x"), body), 204, kText, "");
    expect_answer(call("GET", "read", doc("x")), 200, kBytes, body);
  }
  expect_answer(call("GET", "list", dirs.documents), 200, kJson, R"(["x"])");
  const std::map<std::string, std::string> expected = {{"x", "second"}, {"x.tmp", "<dir>"}, {"x.tmp/inner", "kept"}};
  EXPECT_EQ(file_tree(dirs.documents), expected);
}

// The document or cache directory itself as the target of a whole write:
// refused with the system's text before anything is made, in it or beside
// it (in the data directory, which the page may not reach).
TEST_F(FileScheme, WholeWriteOfAnAppDirectoryItselfMakesNothing) {
  for (const fs::path& dir : {dirs.documents, dirs.caches}) {
    SCOPED_TRACE(dir);
    write_file(dir / "inner", "kept");
    const auto before = file_tree(tmp.path());
    HttpResponse r;
    const auto made = tessary::testing::created_names({dir.parent_path(), dir},
                                                      [&] { r = call("POST", "write", dir, "body"); });
    expect_answer(r, 500, kJson, os_error_json(EISDIR));
    EXPECT_EQ(made, std::vector<std::string>{});
    EXPECT_EQ(file_tree(tmp.path()), before);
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

// Whole writes of "x", "x.tmp" and "x.tmp.tmp" and an append to "x.tmp" run
// together, round after round. Each name's write uses the next name as its
// temporary file, so the writes overlap, but each answer must be true: after
// the round, a file that a write answered 204 for holds exactly that write's
// body, or is gone because a later write of the shorter name used it as its
// temporary file. "x" itself is never anyone's temporary file, so it always
// holds the body of its own write.
TEST_F(FileScheme, WritesOfOverlappingFilesExcludeEachOther) {
  struct Writer {
    std::string name;
    bool append;
    char fill;
  };
  const Writer writers[] = {
      {"x", false, 'a'}, {"x.tmp", false, 'b'}, {"x.tmp.tmp", false, 'c'}, {"x.tmp", true, 'd'}};
  const struct {
    const char* name;
    std::vector<int> writers;  // indexes into `writers`
  } cases[] = {
      {"x and x.tmp", {0, 1}},
      {"x, x.tmp and x.tmp.tmp", {0, 1, 2}},
      {"x, and an append to x.tmp", {0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (const char* name : {"x", "x.tmp", "x.tmp.tmp", "x.tmp.tmp.tmp"}) fs::remove(doc(name));
      std::vector<std::string> bodies;
      for (int w : c.writers) {
        bodies.push_back(std::to_string(round) + std::string(200000 + 1000 * w, writers[w].fill));
      }
      std::vector<uint16_t> statuses(c.writers.size());
      std::atomic<int> waiting{static_cast<int>(c.writers.size())};
      std::vector<std::thread> threads;
      for (size_t i = 0; i < c.writers.size(); ++i) {
        threads.emplace_back([&, i] {
          const Writer& w = writers[c.writers[i]];
          // Start together, so that the writes meet.
          waiting.fetch_sub(1);
          while (waiting.load() > 0) std::this_thread::yield();
          statuses[i] = call("POST", "write", doc(w.name), bodies[i], w.append ? "&append=1" : "").status;
        });
      }
      for (auto& t : threads) t.join();
      // Whose body a file holds, short enough to read in a failure.
      auto whose = [&](const std::string& content) {
        for (size_t i = 0; i < bodies.size(); ++i) {
          if (content == bodies[i]) return "the body of writer " + std::to_string(i);
        }
        return std::to_string(content.size()) + " other bytes";
      };
      for (size_t i = 0; i < c.writers.size(); ++i) {
        const Writer& w = writers[c.writers[i]];
        SCOPED_TRACE(w.name);
        ASSERT_EQ(statuses[i], 204);
        if (w.name == "x" || fs::exists(doc(w.name))) {
          ASSERT_EQ(whose(read_file(doc(w.name))), whose(bodies[i]));
        }
      }
    }
  }
}

// An append that fails midway (here: at the file-size limit, after a part of
// the body is written) leaves the file as it was, and one that made the file
// leaves none.
TEST_F(FileScheme, FailedAppendChangesNothing) {
  const std::string old_content = "first record\n";
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {{"existing file", old_content}, {"missing file", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = doc("log.txt");
    fs::remove(f);
    if (c.before) write_file(f, *c.before);

    HttpResponse r = tessary::testing::with_file_size_limit(
        4096, [&] { return call("POST", "write", f, std::string(100000, 'n'), "&append=1"); });

    expect_answer(r, 500, kJson, os_error_json(EFBIG));
    if (c.before) {
      // Sizes first: a failure then reads as a length, not as the whole file.
      const std::string after = read_file(f);
      EXPECT_EQ(after.size(), c.before->size());
      EXPECT_TRUE(after == *c.before);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(f)));
    }
  }
}

// Runs `call` on a thread of its own. When it is still waiting on the FIFO at
// `fifo` after a generous bound, the test fails, and the FIFO is opened at
// both ends and its writing end closed, which lets a waiting open, read or
// small write go on, so that a regression fails instead of hanging.
HttpResponse without_waiting_on(const fs::path& fifo, const std::function<HttpResponse()>& call) {
  auto answer = std::async(std::launch::async, call);
  if (answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return answer.get();
  ADD_FAILURE() << "the request waited on the FIFO";
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  HttpResponse got = answer.get();
  if (reader >= 0) ::close(reader);
  return got;
}

// Special files in the documents are read and written at once or refused at
// once, never waited on: a FIFO would otherwise hold the request for good.
TEST_F(FileScheme, SpecialFilesAreNeverWaitedOn) {
  const std::string not_regular = R"({"error":"not a regular file"})";
  const fs::path f = doc("special");
  const struct {
    const char* name;
    fs::path special;  // made as a FIFO, or a socket when `socket`
    bool socket;
    bool reader;       // the FIFO's reading end is held open meanwhile
    std::string method, op, extra;
    uint16_t status;
    std::string type, body;
  } cases[] = {
      {"read of a FIFO", f, false, false, "GET", "read", "", 500, kJson, not_regular},
      {"read of a socket", f, true, false, "GET", "read", "", 500, kJson, os_error_json(ENXIO)},
      {"append to a FIFO", f, false, false, "POST", "write", "&append=1", 500, kJson, not_regular},
      {"append to a FIFO with a reader", f, false, true, "POST", "write", "&append=1", 500, kJson,
       not_regular},
      {"append to a socket", f, true, false, "POST", "write", "&append=1", 500, kJson, not_regular},
      // A whole write replaces the name, whatever it was.
      {"whole write of a FIFO", f, false, false, "POST", "write", "", 204, kText, ""},
      // What lies at the temporary name is kept; the write takes another.
      {"whole write whose temporary name is a FIFO", f.native() + ".tmp", false, false, "POST",
       "write", "", 204, kText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(f);
    fs::remove(f.native() + ".tmp");
    if (c.socket) {
      make_socket_file(c.special);
    } else {
      ASSERT_EQ(::mkfifo(c.special.c_str(), 0600), 0);
    }
    const int reader = c.reader ? ::open(c.special.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    HttpResponse r = without_waiting_on(c.special, [&] { return call(c.method, c.op, f, "body", c.extra); });
    if (reader >= 0) ::close(reader);
    expect_answer(r, c.status, c.type, c.body);
    if (c.status == 204) {
      EXPECT_TRUE(fs::is_regular_file(f));
      EXPECT_EQ(read_file(f), "body");
      EXPECT_EQ(fs::is_fifo(f.native() + ".tmp"), c.special != f);
    } else {
      EXPECT_FALSE(fs::is_regular_file(f));
    }
  }
}

// A body that is not here, withheld by the shell or not read whole, is never
// written, in either mode; the operations that do not use the body go on.
TEST_F(FileScheme, MissingBodyIsNotWritten) {
  using Missing = webview::SchemeRequest::MissingBody;
  const struct {
    Missing missing;
    uint16_t status;
  } kinds[] = {{{true, "the request's body was not taken"}, 415},
               {{false, "the request's body could not be read: Connection reset"}, 500}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.missing.why);
    const std::string refused = R"({"error":")" + kind.missing.why + R"("})";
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
                                  "part of the bo", kind.missing),
                    kind.status, kJson, refused);
    }
    EXPECT_EQ(read_file(doc("kept")), "old");
    EXPECT_FALSE(fs::exists(doc("new")));

    expect_answer(files::handle(dirs, "POST",
                                "tessary-fs://localhost/mkdir?path=" + encode(doc("made").native()), "",
                                kind.missing),
                  204, kText, "");
    EXPECT_TRUE(fs::is_directory(doc("made")));
    fs::remove(doc("made"));
  }
}

// Once the program's end has abandoned the scheme's whole writes, a write
// changes nothing and leaves nothing; appends and the other operations are
// not held.
TEST_F(FileScheme, WholeWritesAfterTheirTemporaryFilesWereAbandonedChangeNothing) {
  tessary::TemporaryFiles temporaries;
  const auto write = [&](const fs::path& path, const std::string& extra) {
    return files::handle(dirs, "POST", "tessary-fs://localhost/write?path=" + encode(path.native()) + extra, "new",
                         std::nullopt, &temporaries);
  };
  expect_answer(write(doc("before"), ""), 204, kText, "");
  write_file(doc("kept"), "old");
  temporaries.abandon();
  expect_answer(write(doc("kept"), ""), 500, kJson, os_error_json(ECANCELED));
  EXPECT_EQ(read_file(doc("kept")), "old");
  expect_answer(write(doc("appended"), "&append=1"), 204, kText, "");
  EXPECT_EQ(file_tree(dirs.documents), (std::map<std::string, std::string>{
                                           {"appended", "new"}, {"before", "new"}, {"kept", "old"}}));
}

// The operation is the URL's path, whatever the form of the address:
// scheme and host are ignored, with or without "//".
TEST_F(FileScheme, OperationIsTheUrlsPath) {
  const std::string q = "?path=" + encode(dirs.documents.native());
  const std::string is_dir = R"({"exists":true,"isDirectory":true})";
  const std::tuple<std::string, uint16_t, std::string> cases[] = {
      {"tessary-fs:info" + q, 200, is_dir},
      {"tessary-fs:/info" + q, 200, is_dir},
      {"tessary-fs:///info" + q, 200, is_dir},
      {"tessary-fs://localhost/info" + q, 200, is_dir},
      {"tessary-fs://localhost//info" + q, 200, is_dir},
      {"/info" + q, 200, is_dir},
      {"tessary-fs:INFO" + q, 404, R"({"error":"unknown operation GET /INFO"})"},
      {"tessary-fs:info/" + q, 404, R"({"error":"unknown operation GET /info/"})"},
      {"tessary-fs:" + q, 404, R"({"error":"unknown operation GET /"})"},
      {"tessary-fs://localhost" + q, 404, R"({"error":"unknown operation GET /"})"},
      {"tessary-fs://info" + q, 404, R"({"error":"unknown operation GET /"})"},
  };
  for (const auto& [url, status, body] : cases) {
    SCOPED_TRACE(url);
    expect_answer(files::handle(dirs, "GET", url, {}), status, kJson, body);
  }
}

// What a user's disk may hold, and each request still gets its answer: a
// file larger than memory, a tree deeper than the process may open
// directories, special files where the request meets them.
TEST_F(FileScheme, WhateverTheDiskHoldsEveryRequestIsAnswered) {
  // "<doc>/t/a/a/...": 2,000 levels below t, as deep as a path can name.
  std::string deep = "t";
  for (int i = 0; i < 2000; ++i) deep += "/a";
  ASSERT_LT(doc(deep).native().size(), size_t{PATH_MAX});
  const fs::path outside = dirs.caches / "target";
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string method, op;
    fs::path path;
    uint16_t status;
    std::string type, body;
    std::function<void()> check;
  } cases[] = {
      {"read of a file larger than memory",
       [&] { tessary::testing::make_sparse_file(doc("video.mov"), tessary::testing::larger_than_memory()); },
       "GET", "read", doc("video.mov"), 500, kJson, os_error_json(ENOMEM),
       [&] { EXPECT_TRUE(fs::is_regular_file(doc("video.mov"))); }},
      {"removal of a tree 2,000 levels deep, with a link to a directory elsewhere at the bottom",
       [&] {
         expect_answer(call("POST", "mkdir", doc(deep)), 204, kText, "");
         write_file(outside / "kept", "x");
         fs::create_directory_symlink(outside, doc(deep + "/link"));
       },
       "POST", "remove", doc("t"), 204, kText, "",
       [&] {
         EXPECT_FALSE(fs::exists(fs::symlink_status(doc("t"))));
         EXPECT_EQ(read_file(outside / "kept"), "x");
       }},
      // Each level also holds files and a link: the levels that the walk
      // reopens are read again to their end.
      {"removal of a deep tree with files and links on every level",
       [&] {
         fs::path level = doc("w");
         for (int i = 0; i < 300; ++i, level /= "d") {
           write_file(level / "file", "x");
           write_file(level / "other", "y");
           fs::create_directory_symlink(outside, level / "link");
           fs::create_directory(level / "e");
         }
         write_file(outside / "kept", "x");
       },
       "POST", "remove", doc("w"), 204, kText, "",
       [&] {
         EXPECT_FALSE(fs::exists(fs::symlink_status(doc("w"))));
         EXPECT_EQ(read_file(outside / "kept"), "x");
       }},
      {"list of a directory holding a FIFO and a socket",
       [&] {
         fs::create_directory(doc("s"));
         ASSERT_EQ(::mkfifo(doc("s/pipe").c_str(), 0600), 0);
         make_socket_file(doc("s/sock"));
       },
       "GET", "list", doc("s"), 200, kJson, R"(["pipe","sock"])", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Room for a few more descriptors only: far fewer than the tree is deep.
    const HttpResponse r =
        tessary::testing::with_spare_descriptors(32, [&] { return call(c.method, c.op, c.path); });
    expect_answer(r, c.status, c.type, c.body);
    c.check();
  }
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

// ---- hostile paths ----------------------------------------------------------
//
// Each row runs against a fresh sandbox: the store file and logs in the data
// directory, a directory beside Documents, a file beside Caches, and files
// inside both page directories. The row names what it expects to change; the
// whole tree is compared afterwards, so anything else touched fails the row.

const std::string kRefused = R"({"error":"path outside the app directories"})";

struct Sandbox {
  Sandbox(bool relative_dirs) {
    write_file(tmp / "data/kv.json", R"({"sentinel":true})");
    write_file(tmp / "data/logs/tessary.log", "log");
    write_file(tmp / "data/Documents2/sibling.txt", "sibling");
    write_file(tmp / "data/Documents/a.json", "original");
    write_file(tmp / "data/Documents/A/inner.txt", "in A");
    write_file(tmp / "cache/Caches/c.txt", "cached");
    write_file(tmp / "cache/beside.txt", "beside");
    // A relative HOME gives relative directories; this spelling of them is
    // the sandbox's own path less its leading "/", so that an absolute path
    // wrongly taken for one of them would land in the sandbox, not elsewhere.
    const std::string base = relative_dirs ? tmp.path().native().substr(1) : tmp.path().native();
    dirs = AppDirs{base + "/data", base + "/data/Documents", base + "/cache/Caches"};
  }
  // "<D>", "<C>" and "<T>" in a row's path stand for the absolute document,
  // cache and sandbox directories.
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
        {"<D>", (tmp / "data/Documents").native()},
        {"<C>", (tmp / "cache/Caches").native()},
        {"<T>", tmp.path().native()}};
    for (const auto& [name, value] : names) {
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
  }

  TempDir tmp;
  AppDirs dirs;
};

struct HostileRow {
  std::string method, op, path, extra, body;  // the request: /<op>?path=<path><extra>
  uint16_t status;
  std::string answer;
  // Sandbox-relative path -> content afterwards ("<dir>" for a directory),
  // or none for removed with everything below it.
  std::map<std::string, std::optional<std::string>> changes = {};
  bool relative_dirs = false;
  std::function<void(const fs::path& sandbox)> prepare = {};
};

std::string type_of(const HostileRow& row) {
  if (row.status == 204) return kText;
  return row.op == "read" && row.status == 200 ? kBytes : kJson;
}

void run_rows(const std::vector<HostileRow>& rows) {
  for (const HostileRow& row : rows) {
    Sandbox box(row.relative_dirs);
    const std::string path = box.expand(row.path);
    std::string shown = row.method + " " + row.op + " " + path + row.extra;
    std::replace(shown.begin(), shown.end(), '\0', '@');
    SCOPED_TRACE(shown + (row.relative_dirs ? " (relative directories)" : ""));
    if (row.prepare) row.prepare(box.tmp.path());

    auto expected = file_tree(box.tmp.path());
    for (const auto& change : row.changes) {
      const std::string& rel = change.first;
      if (change.second) {
        expected[rel] = *change.second;
        continue;
      }
      std::erase_if(expected, [&](const auto& entry) {
        return entry.first == rel || entry.first.starts_with(rel + "/");
      });
    }

    const HttpResponse r = files::handle(
        box.dirs, row.method,
        "tessary-fs://localhost/" + row.op + "?path=" + encode(path) + row.extra, row.body);
    expect_answer(r, row.status, type_of(row), row.answer);
    EXPECT_EQ(file_tree(box.tmp.path()), expected);
  }
}

struct Operation {
  std::string method, op, extra;
};
const Operation kEveryOperation[] = {
    {"GET", "info", ""},   {"GET", "read", ""},           {"GET", "list", ""},
    {"POST", "write", ""}, {"POST", "write", "&append=1"}, {"POST", "mkdir", ""},
    {"POST", "remove", ""},
};

// System calls read a path up to its first NUL: "<D>/..\0" is the data
// directory to them, "<D>/a.json\0.bak" is a.json. Every such path is refused
// by every operation, and nothing changes.
TEST(HostilePaths, NulByteAnywhereIsRefusedByEveryOperation) {
  const std::string paths[] = {
      "\0<D>/a.json"s,                  // at the start
      "<T>/data\0/Documents/a.json"s,   // inside the directory's own path
      "<D>/A\0/inner.txt"s,             // in the middle
      "<D>/..\0"s,                      // after ".."
      "<C>/..\0"s,                      //   of either directory
      "<D>/..\0/Documents2/sibling.txt"s,
      "<D>\0"s,                         // right after the directory
      "<D>/\0/a.json"s,
      "<D>/a.json\0.bak"s,              // inside a name
      "<D>/a.json\0"s,                  // at the end
  };
  std::vector<HostileRow> rows;
  for (const std::string& path : paths) {
    for (const Operation& o : kEveryOperation) {
      rows.push_back({o.method, o.op, path, o.extra, "hostile", 403, kRefused});
    }
  }
  run_rows(rows);
}

// An absolute path that spells the relative directories' components after a
// "/" lies elsewhere; every operation refuses it.
TEST(HostilePaths, RelativeDirectoriesContainNoAbsolutePath) {
  std::vector<HostileRow> rows;
  for (const std::string path : {"<D>", "<D>/a.json", "<D>/new/x", "<C>/c.txt"}) {
    for (const Operation& o : kEveryOperation) {
      rows.push_back({o.method, o.op, path, o.extra, "hostile", 403, kRefused, {}, true});
    }
  }
  run_rows(rows);
}

TEST(HostilePaths, DotAndDotDotAndFragments) {
  const std::string refused = kRefused;
  auto make_fifo = [](const fs::path& t) {
    ASSERT_EQ(::mkfifo((t / "data/Documents/pipe").c_str(), 0600), 0);
  };
  auto link_to_caches = [](const fs::path& t) {
    fs::create_directory_symlink(t / "cache/Caches", t / "data/Documents/link");
  };
  const std::vector<HostileRow> rows = {
      // "." names the directory it follows, also one that does not exist yet.
      {"POST", "write", "<D>/q/./file.txt", "", "x", 204, "",
       {{"data/Documents/q", "<dir>"}, {"data/Documents/q/file.txt", "x"}}},
      {"POST", "write", "<D>/q/./file.txt", "&append=1", "x", 204, "",
       {{"data/Documents/q", "<dir>"}, {"data/Documents/q/file.txt", "x"}}},
      {"POST", "write", "<D>/q/././r/./file.txt", "", "x", 204, "",
       {{"data/Documents/q", "<dir>"}, {"data/Documents/q/r", "<dir>"},
        {"data/Documents/q/r/file.txt", "x"}}},
      {"POST", "mkdir", "<D>/s/.", "", "", 204, "", {{"data/Documents/s", "<dir>"}}},
      {"POST", "mkdir", "<D>/s/./t/./", "", "", 204, "",
       {{"data/Documents/s", "<dir>"}, {"data/Documents/s/t", "<dir>"}}},
      {"POST", "mkdir", "<D>/A/.", "", "", 204, ""},
      {"GET", "info", "<D>/s/.", "", "", 200, R"({"exists":false,"isDirectory":false})"},
      {"GET", "info", "<D>/A/.", "", "", 200, R"({"exists":true,"isDirectory":true})"},
      {"GET", "list", "<D>/A/.", "", "", 200, R"(["inner.txt"])"},
      {"GET", "read", "<D>/./A/./inner.txt", "", "", 200, "in A"},
      // Removing "A/." removes A, as removing "A" does; so for the document
      // directory itself.
      {"POST", "remove", "<D>/A/.", "", "", 204, "", {{"data/Documents/A", std::nullopt}}},
      {"POST", "remove", "<D>/A/./", "", "", 204, "", {{"data/Documents/A", std::nullopt}}},
      {"POST", "remove", "<D>/.", "", "", 204, "", {{"data/Documents", std::nullopt}}},
      {"POST", "remove", "<D>/missing/.", "", "", 204, ""},
      // A file is no directory to follow.
      {"POST", "remove", "<D>/a.json/.", "", "", 500, os_error_json(ENOTDIR)},
      {"POST", "mkdir", "<D>/a.json/.", "", "", 500, os_error_json(EEXIST)},
      // A link named as a directory is still removed itself, never what it
      // points to.
      {"POST", "remove", "<D>/link/.", "", "", 204, "", {{"data/Documents/link", std::nullopt}},
       false, link_to_caches},
      {"POST", "remove", "<D>/link/", "", "", 204, "", {{"data/Documents/link", std::nullopt}},
       false, link_to_caches},
      // ".." anywhere is refused, whatever it would lead to.
      {"POST", "remove", "<D>/..", "", "", 403, refused},
      {"POST", "remove", "<D>/A/..", "", "", 403, refused},
      {"POST", "write", "<D>/../kv.json", "", "x", 403, refused},
      {"POST", "mkdir", "<D>/./../x", "", "", 403, refused},
      {"GET", "list", "<C>/..", "", "", 403, refused},
      {"GET", "read", "<D>/../Documents2/sibling.txt", "", "", 403, refused},
      // A fragment is no part of the query.
      {"GET", "info", "<D>", "#frag", "", 200, R"({"exists":true,"isDirectory":true})"},
      {"POST", "write", "<D>/f.txt", "#frag", "x", 204, "", {{"data/Documents/f.txt", "x"}}},
      {"POST", "write", "<D>/a.json", "&append=1#frag", "+", 204, "",
       {{"data/Documents/a.json", "original+"}}},
      {"POST", "write", "<D>/a.json", "#&append=1", "new", 204, "",
       {{"data/Documents/a.json", "new"}}},
      {"GET", "info#frag", "<D>", "", "", 403, refused},
      // A FIFO in Documents is answered at once and left as it is.
      {"GET", "read", "<D>/pipe", "", "", 500, R"({"error":"not a regular file"})", {}, false,
       make_fifo},
      {"POST", "write", "<D>/pipe", "&append=1", "x", 500, R"({"error":"not a regular file"})", {},
       false, make_fifo},
  };
  run_rows(rows);
}

}  // namespace
