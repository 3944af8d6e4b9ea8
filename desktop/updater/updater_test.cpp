/*
 * Tests the whole update pass against a loopback update service, a freshly made minisign key and a
 * temporary "executable", with `FakeHost` standing in for the shell. `FakeHost` records every
 * prompt, counts snapshots and restarts, and answers with a fixed choice instead of blocking.
 * `UpdaterTest` sets routes on the server for the release JSON and the package, runs
 * `run_update_pass` with no delay while capturing standard error, and then checks the executable
 * and its directory. The cases cover: no update, failed checks, signatures that must be refused,
 * oversized or stalled transfers (with peak memory read from /proc), a package exactly at the size
 * limit, and how `shown_version` shortens long versions.
 */
#include "desktop/updater/updater.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "testing/loopback_server.h"
#include "testing/signing_key.h"

namespace tessary_desktop_lib::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Route;
using testing::SigningKey;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

// The path in the endpoint template; each case sets a new route on it, and the expanded query is
// checked once.
constexpr const char* kEndpointPath = "/api/desktop/update/";
// The explicit length of 21 keeps the trailing NUL byte, which the C-string constructor would stop
// at; with the 70000 'b' bytes the package is 70021 bytes.
const std::string kPackage = std::string("\x7f" "ELF the new Tessary\0", 21) + std::string(70000, 'b');

// The four strings of one `ask` call, kept in call order.
struct Prompt {
  std::string title, message, accept, decline;
};

// `ask` returns `answer` at once and `restart` only counts, so `check_and_offer` returns and the
// test can inspect the host afterwards.
class FakeHost : public UpdaterHost {
 public:
  // Fixed version and platform keep the request target and the fallback platform keys the same on
  // any build machine.
  FakeHost(const std::string& endpoint, const std::string& public_key, fs::path exe)
      : exe_(std::move(exe)) {
    settings_.endpoint = endpoint;
    settings_.public_key = public_key;
    settings_.current_version = "1.2.4";
    settings_.platform = Platform{"linux", "x86_64", "bin"};
  }
  // Returns a copy on each call, so changes made through `tune()` before the pass are what the
  // pass sees.
  UpdateSettings settings() override { return settings_; }
  // Counted because a snapshot is expected only after a newer release is found; the no-update
  // cases assert 0.
  Snapshot snapshot() override {
    ++snapshots;
    return store;
  }
  bool ask(const std::string& title, const std::string& message, const std::string& accept,
           const std::string& decline) override {
    prompts.push_back({title, message, accept, decline});
    return answer;
  }
  tessary::Result<fs::path> executable_path() override { return exe_; }
  void restart() override { ++restarts; }
  // Mutable access so a case can shorten the stall timeouts or change the package limit.
  UpdateSettings& tune() { return settings_; }

  // Returned by `snapshot`; `i18n`/`app-language` picks the prompt's language.
  Snapshot store;
  bool answer = true;
  int snapshots = 0, restarts = 0;
  std::vector<Prompt> prompts;

 private:
  UpdateSettings settings_;
  fs::path exe_;
};

// A signing key, an update service on loopback and an installed "executable".
class UpdaterTest : public ::testing::Test {
 protected:
  // The executable starts as "old executable" with mode 0755, so an install can be told apart by
  // its content and its kept mode.
  void SetUp() override {
    ASSERT_TRUE(key.ok()) << "minisign could not make a key";
    write_file(exe, "old executable");
    ::chmod(exe.c_str(), 0755);
    server.route("/pkg/tessary", Route{200, kPackage});
  }

  // The placeholders are expanded by the updater, e.g. to
  // `?target=linux&arch=x86_64&version=1.2.4` for this host.
  std::string endpoint() const {
    return server.base() + kEndpointPath +
           "?target={{target}}&arch={{arch}}&version={{current_version}}";
  }

  // Serves a release of `version` whose top-level package is signed for
  // `signed_version`.
  void serve_release(const std::string& version, const std::string& signed_version) {
    // The trusted comment carries the signed version; signing "1.4.0" while announcing "1.3.0"
    // gives the mismatch error.
    serve_json({{"version", version},
                {"url", server.base() + "/pkg/tessary"},
                {"signature", key.sign(kPackage, "timestamp:1\tfile:tessary\tversion:" + signed_version)}});
  }
  // Replaces whatever the endpoint path answered before.
  void serve_json(const nlohmann::json& release) {
    server.route(kEndpointPath, Route{200, release.dump()});
  }

  // Runs a whole pass and returns what it wrote on standard error.
  std::string run_pass(FakeHost& host) {
    ::testing::internal::CaptureStderr();
    // Zero delay: the pass starts at once.
    run_update_pass(host, std::chrono::milliseconds(0));
    return ::testing::internal::GetCapturedStderr();
  }

  // run_pass on a thread of its own, ended by the watchdog when it takes more
  // than `bound`: a transfer without bounds would never end.
  std::string run_pass_within(FakeHost& host, std::chrono::seconds bound, const std::string& name) {
    // Runs the pass on its own thread; if it overruns, `_Exit` ends the process, because the
    // future's destructor would wait for the stuck thread forever.
    auto pass = std::async(std::launch::async, [&] { return run_pass(host); });
    if (pass.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the update pass is still running after " << bound.count() << " s";
      // Flushes so that gtest's failure report is written before the abrupt exit.
      std::fflush(stdout);
      std::_Exit(1);
    }
    return pass.get();
  }

  // A new host per case, so counters and prompts start empty.
  FakeHost host() { return FakeHost(endpoint(), key.public_key(), exe); }

  // The count of 1 holds because SetUp writes only the executable into `dir`.
  bool untouched() const {
    // Nothing beside the executable: a download that did not end in the
    // install leaves no file.
    return read_file(exe) == "old executable" &&
           std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) == 1;
  }

  SigningKey key;
  LoopbackServer server;
  TempDir dir;
  // Declared after `dir`, so it is initialised after the folder exists.
  fs::path exe = dir / "Tessary";
};

TEST_F(UpdaterTest, NoUpdateMeansNoPromptAndNoOutput) {
  // The build tag after "+" is not enough to make "1.2.4+7" newer than "1.2.4".
  const struct {
    const char* name;
    Route answer;
  } cases[] = {
      {"204", Route{204, ""}},
      {"equal version", Route{200, R"({"version":"1.2.4","url":"u","signature":"s"})"}},
      {"older version", Route{200, R"({"version":"1.0.0","url":"u","signature":"s"})"}},
      {"equal but for the build tag", Route{200, R"({"version":"1.2.4+7","url":"u","signature":"s"})"}},
  };
  for (const auto& c : cases) {
    server.route(kEndpointPath, c.answer);
    FakeHost h = host();
    EXPECT_EQ(run_pass(h), "") << c.name;
    EXPECT_EQ(h.snapshots, 0) << c.name;
    EXPECT_TRUE(h.prompts.empty()) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
  }
  // Requests pile up across the loop; the first one is the same for every case, so it alone is
  // checked.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/api/desktop/update/?target=linux&arch=x86_64&version=1.2.4");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
}

// Each failure here has a fixed text, and the whole standard error must equal that one line.
TEST_F(UpdaterTest, FailedChecksWriteOneLine) {
  const struct {
    const char* name;
    Route answer;
    const char* line;
  } cases[] = {
      {"server error", Route{500, "oops"}, "[updater] Could not fetch a valid release JSON from the remote\n"},
      {"not found", Route{404, ""}, "[updater] Could not fetch a valid release JSON from the remote\n"},
      {"not a release", Route{200, "<html></html>"}, "[updater] Could not fetch a valid release JSON from the remote\n"},
      {"no url", Route{200, R"({"version":"1.3.0","signature":"s"})"},
       "[updater] the `url` field was not set on the updater response\n"},
      {"no signature", Route{200, R"({"version":"1.3.0","url":"u"})"},
       "[updater] the `signature` field was not set on the updater response\n"},
      {"no platform", Route{200, R"({"version":"1.3.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})"},
       "[updater] None of the fallback platforms `linux-x86_64-bin`, `linux-x86_64` were found in "
       "the response `platforms` object\n"},
  };
  for (const auto& c : cases) {
    server.route(kEndpointPath, c.answer);
    FakeHost h = host();
    EXPECT_EQ(run_pass(h), c.line) << c.name;
    EXPECT_TRUE(h.prompts.empty()) << c.name;
  }
}

// The connection error's text comes from the HTTP client, so only its shape is checked: prefix,
// non-empty, a single trailing newline.
TEST_F(UpdaterTest, ConnectionRefusedWritesTheClientsText) {
  // A bound socket that does not listen refuses connections, and keeps its
  // port from being taken meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose one; `getsockname` reads it back for the endpoint.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  FakeHost h("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/?v={{current_version}}",
             key.public_key(), exe);
  // The socket stays open during the pass so no other process can take the port.
  const std::string out = run_pass(h);
  ::close(fd);
  EXPECT_EQ(out.rfind("[updater] ", 0), 0u) << out;
  EXPECT_GT(out.size(), std::string("[updater] \n").size());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_TRUE(h.prompts.empty());
}

TEST_F(UpdaterTest, BrokenSettingsAreAnError) {
  // A malformed public key must make `build` fail before any request is made.
  FakeHost bad_key(endpoint(), "bm90IGEga2V5", exe);
  EXPECT_FALSE(check_and_offer(bad_key));
  FakeHost no_endpoint("", key.public_key(), exe);
  EXPECT_FALSE(check_and_offer(no_endpoint));
  EXPECT_TRUE(server.requests().empty());
}

// The stored app language "fr" takes precedence over the system language "en-US".
TEST_F(UpdaterTest, PromptsInTheStoredLanguageAndDecliningChangesNothing) {
  serve_release("1.3.0", "1.3.0");
  FakeHost h = host();
  h.store = {{"i18n", {{"app-language", "fr"}}}, {"desktop", {{"system-language", "en-US"}}}};
  h.answer = false;
  EXPECT_EQ(run_pass(h), "");
  ASSERT_EQ(h.prompts.size(), 1u);
  EXPECT_EQ(h.prompts[0].title, "Tessary");
  EXPECT_EQ(h.prompts[0].message,
            "Une nouvelle version de Tessary (1.3.0) est disponible. La mettre à jour maintenant ? "
            "Tessary va redémarrer, vos dessins sont enregistrés.");
  EXPECT_EQ(h.prompts[0].accept, "Mettre à jour");
  EXPECT_EQ(h.prompts[0].decline, "Plus tard");
  EXPECT_EQ(h.snapshots, 1);
  EXPECT_EQ(h.restarts, 0);
  EXPECT_TRUE(untouched());
  // A declined prompt never fetches the package: only the release request reached the server.
  EXPECT_EQ(server.requests().size(), 1u);  // the package was never fetched
}

// Every variant the prompt accepts must end in the package installed, mode 0755 kept and exactly
// one restart.
TEST_F(UpdaterTest, AcceptedUpdateIsInstalledAndRestarts) {
  const struct {
    const char* name;
    nlohmann::json release;  // "@pkg" and "@sig" stand for the package and its signature
    const char* prompt_version;
    bool legacy = false;  // minisign's older signature over the package itself
  } cases[] = {
      {"top level, prehashed", {{"version", "1.3.0"}, {"url", "@pkg"}, {"signature", "@sig"}}, "1.3.0"},
      {"top level, legacy", {{"version", "1.3.0"}, {"url", "@pkg"}, {"signature", "@sig"}}, "1.3.0", true},
      {"leading v", {{"version", "v1.3.0"}, {"url", "@pkg"}, {"signature", "@sig"}}, "v1.3.0"},
      {"fallback platform key",
       {{"version", "1.3.0"}, {"platforms", {{"linux-x86_64", {{"url", "@pkg"}, {"signature", "@sig"}}}}}},
       "1.3.0"},
  };
  for (const auto& c : cases) {
    // Restored each time, since the previous case installed the package over it.
    write_file(exe, "old executable");
    std::string text = c.release.dump();
    // The placeholders are replaced in the dumped text, after JSON serialisation, so the real URL
    // and signature go in unchanged.
    auto put = [&](const std::string& what, const std::string& with) {
      text.replace(text.find(what), what.size(), with);
    };
    put("@pkg", server.base() + "/pkg/tessary");
    put("@sig", key.sign(kPackage, "timestamp:1\tfile:tessary\tversion:1.3.0", c.legacy));
    server.route(kEndpointPath, Route{200, text});
    FakeHost h = host();
    EXPECT_EQ(run_pass(h), "") << c.name;
    ASSERT_EQ(h.prompts.size(), 1u) << c.name;
    // "leading v" shows "v1.3.0": the prompt keeps the version as announced.
    EXPECT_EQ(h.prompts[0].message,
              "A new version of Tessary (" + std::string(c.prompt_version) +
                  ") is available. Update now? Tessary will restart; your drawings are saved.");
    EXPECT_EQ(h.prompts[0].accept, "Update");
    EXPECT_EQ(h.prompts[0].decline, "Later");
    EXPECT_EQ(read_file(exe), kPackage) << c.name;
    struct stat st {};
    ::stat(exe.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    EXPECT_EQ(h.restarts, 1) << c.name;
  }
  // The last request is the package download, which asks for octet-stream.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/pkg/tessary");
  EXPECT_EQ(requests.back().headers.at("accept"), "application/octet-stream");
}

// The prompt comes before verification, so each case still prompts once, yet nothing is installed
// and there is no restart.
TEST_F(UpdaterTest, RefusedPackagesAreNeverInstalled) {
  SigningKey other;
  ASSERT_TRUE(other.ok());
  const std::string comment = "timestamp:1\tfile:tessary\tversion:1.3.0";
  const std::string good_file = key.sign_file(kPackage, comment);
  // Edits the decoded signature file and re-encodes it, so the Base64 stays valid while the signed
  // comment no longer matches.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string f = good_file;
    f.replace(f.find(from), from.size(), to);
    return testing::base64(f);
  };
  const struct {
    const char* name;
    std::string package;
    std::string signature;
    const char* version;
  } cases[] = {
      {"tampered package", kPackage + "!", key.sign(kPackage, comment), "1.3.0"},
      {"tampered trusted comment", kPackage, edited("version:1.3.0", "version:1.3.1"), "1.3.1"},
      {"another key", kPackage, other.sign(kPackage, comment), "1.3.0"},
      {"truncated signature", kPackage, testing::base64(good_file.substr(0, good_file.size() / 2)), "1.3.0"},
      {"garbled signature", kPackage, "!!not base64!!", "1.3.0"},
      {"signed for another version", kPackage, key.sign(kPackage, "version:1.3.1"), "1.3.0"},
      {"legacy, signed for another version", kPackage, key.sign(kPackage, "version:1.2.9", true), "1.3.0"},
  };
  for (const auto& c : cases) {
    server.route("/pkg/tessary", Route{200, c.package});
    serve_json({{"version", c.version}, {"url", server.base() + "/pkg/tessary"}, {"signature", c.signature}});
    FakeHost h = host();
    const std::string out = run_pass(h);
    EXPECT_EQ(out.rfind("[updater] ", 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(h.prompts.size(), 1u) << c.name;
    EXPECT_EQ(h.restarts, 0) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
  }

  // Restores the good package so that only the version mismatch is left to refuse.
  server.route("/pkg/tessary", Route{200, kPackage});
  serve_release("1.3.0", "1.4.0");
  FakeHost h = host();
  EXPECT_EQ(run_pass(h),
            "[updater] The update was signed for version 1.4.0 but the update endpoint announced "
            "version 1.3.0. The endpoint response may have been tampered with to force installing "
            "a different release.\n");
  EXPECT_TRUE(untouched());
}

// A 404 on the package is reported with its status and leaves the executable as it was.
TEST_F(UpdaterTest, FailedDownloadIsAnError) {
  server.route("/pkg/tessary", Route{404, "gone"});
  serve_release("1.3.0", "1.3.0");
  FakeHost h = host();
  EXPECT_EQ(run_pass(h), "[updater] Download request failed with status: 404\n");
  EXPECT_EQ(h.restarts, 0);
  EXPECT_TRUE(untouched());
}

// The process's peak resident memory since the last reset_peak_memory, in
// bytes (VmHWM; writing "5" to clear_refs resets it).
uint64_t peak_memory() {
  // The VmHWM value is in kB after the 6 characters of "VmHWM:"; `stoull` skips the spaces and
  // stops at " kB", so "VmHWM:   1234 kB" gives 1263616.
  std::string status = read_file("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  // 0 when the line is missing.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}
// How far the peak rose above `before`; the kernel's counts are approximate
// (per-thread caches), so a peak a little under `before` is no growth.
uint64_t peak_growth(uint64_t before) {
  const uint64_t peak = peak_memory();
  return peak > before ? peak - before : 0;
}
bool reset_peak_memory() {
  // False when the write fails; both tests assert it, since their peaks would be meaningless
  // otherwise.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Each case must end with one error line that names the limit or the stall, install nothing, and
// grow memory by under 64 MiB.
TEST_F(UpdaterTest, HugeOrStalledTransfersEndWithOneLineAndBoundedMemory) {
  // 3 << 29 = 1610612736 bytes, far above both limits.
  constexpr uint64_t kHuge = 3ull << 29;  // 1.5 GiB, made up as it is sent
  const std::string release = nlohmann::json{{"version", "1.3.0"},
                                             {"url", server.base() + "/pkg/tessary"},
                                             {"signature", key.sign(kPackage, "version:1.3.0")}}
                                  .dump();
  const auto trickle = [](std::string body) { return Route{200, std::move(body), 0, true, 1, 5s}; };
  // A route that never answers, so only the stall timeout can end the check.
  Route no_answer;
  no_answer.silent = true;
  const struct {
    const char* name;
    Route check, package;
    uint64_t package_limit;
    const char* says;
  } cases[] = {
      {"release of 1.5 GiB, announced", Route{200, "", kHuge}, {}, 512u << 20, "is larger than 1048576 bytes"},
      {"release of 1.5 GiB, not announced", Route{200, "", kHuge, false}, {}, 512u << 20,
       "is larger than 1048576 bytes"},
      {"release that trickles", trickle(release), {}, 512u << 20, "too slow"},
      {"release never answered", no_answer, {}, 512u << 20, "too slow"},
      {"package of 1.5 GiB, announced", Route{200, release}, Route{200, "", kHuge}, 512u << 20,
       "is larger than 536870912 bytes"},
      {"package beyond its limit, not announced", Route{200, release}, Route{200, "", kHuge, false}, 4u << 20,
       "is larger than 4194304 bytes"},
      {"package that trickles", Route{200, release}, trickle(kPackage), 512u << 20, "too slow"},
  };
  for (const auto& c : cases) {
    server.route(kEndpointPath, c.check);
    server.route("/pkg/tessary", c.package);
    FakeHost h = host();
    // One second without progress ends a transfer, so the "too slow" cases finish quickly.
    h.tune().release_limits.stall = 1s;
    h.tune().package_limits = {c.package_limit, 1s};
    ASSERT_TRUE(reset_peak_memory());
    const uint64_t before = peak_memory();

    // Sixty seconds is the watchdog bound; a pass with no stall timeout would run past it.
    const std::string out = run_pass_within(h, 60s, c.name);
    EXPECT_EQ(out.rfind("[updater] ", 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(h.restarts, 0) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
    // Far below what the server sent: only up to the limit was ever kept.
    EXPECT_LT(peak_growth(before), 64u << 20) << c.name;
  }
}

// A package of exactly the size limit, sent without a length (so the client
// cannot know its size ahead), is written to its file as it arrives and
// hashed on the way: it is installed while the process's memory grows by a
// small fraction of it (keeping it in memory took more than twice its size).
TEST_F(UpdaterTest, PackageAtTheLimitWithoutLengthKeepsMemorySmall) {
  // 512 << 20 = 536870912, the default package limit; the ASSERT below confirms the host keeps it.
  constexpr uint64_t kSize = 512ull << 20;  // the package limit
  // The server makes the package up as it sends it ('x' bytes); the same
  // bytes in a file are signed, then removed.
  const std::string block(1 << 20, 'x');
  const fs::path copy = dir / "signed-copy";
  {
    std::ofstream out(copy, std::ios::binary);
    // 512 blocks of 1 MiB, written to disk so the test itself never holds the package in memory.
    for (uint64_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), block.size());
    ASSERT_TRUE(out.good());
  }
  // Signed from the file, then removed, so the folder again holds only the executable.
  const std::string signature = testing::base64(key.sign_path(copy, "version:1.3.0"));
  fs::remove(copy);
  server.route("/pkg/tessary", Route{200, "", kSize, false});
  serve_json({{"version", "1.3.0"}, {"url", server.base() + "/pkg/tessary"}, {"signature", signature}});

  FakeHost h = host();
  ASSERT_EQ(h.settings().package_limits.max_body, kSize);
  ASSERT_TRUE(reset_peak_memory());
  const uint64_t before = peak_memory();
  // A generous bound: half a gigabyte has to go through loopback, hashing and a disk write.
  EXPECT_EQ(run_pass_within(h, 240s, "package at the limit"), "");
  const uint64_t growth = peak_growth(before);
  RecordProperty("peak_memory_growth_kib", std::to_string(growth >> 10));
  EXPECT_EQ(h.restarts, 1);
  // 64 MiB is one eighth of the package.
  EXPECT_LT(growth, 64u << 20) << "peak memory grew by " << (growth >> 20) << " MiB";

  ASSERT_EQ(fs::file_size(exe), kSize);
  std::ifstream in(exe, std::ios::binary);
  std::string piece(block.size(), '\0');
  bool same = true;
  // Compared block by block against the same 'x' block, again without loading the whole file.
  for (uint64_t i = 0; i < kSize / block.size() && same; ++i)
    same = in.read(piece.data(), piece.size()) && piece == block;
  EXPECT_TRUE(same) << "the installed file differs from the package";
  // No temporary download is left beside the installed executable.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Long versions keep 31 characters, "…" and the last 32 characters, 64 in all; "1"+64 'a' becomes
// "1"+30 'a', "…", 32 'a'. Characters are counted, not bytes: 72 characters become 31 'a', "…", 30
// 'z' and two 'é', while 64 'é' (128 bytes) stay whole.
TEST(ShownVersion, LongVersionsKeepTheirEndsAroundAnEllipsis) {
  const std::string a64(64, 'a'), b1m = "1.3.0-" + std::string(1000000, 'b');
  const struct {
    const char* name;
    std::string version, shown;
  } cases[] = {
      {"short", "1.3.0", "1.3.0"},
      {"build tag", "1.3.0-beta.1+build.20261216", "1.3.0-beta.1+build.20261216"},
      {"64 characters", a64, a64},
      {"65 characters", "1" + a64, "1" + std::string(30, 'a') + "\u2026" + std::string(32, 'a')},
      {"a million characters", b1m, "1.3.0-" + std::string(25, 'b') + "\u2026" + std::string(32, 'b')},
      {"characters, not bytes", std::string(40, 'a') + std::string(30, 'z') + "\u00e9\u00e9",
       std::string(31, 'a') + "\u2026" + std::string(30, 'z') + "\u00e9\u00e9"},
      {"64 characters of two bytes", [] { std::string s; for (int i = 0; i < 64; ++i) s += "\u00e9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 64; ++i) s += "\u00e9"; return s; }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_version(c.version), c.shown) << c.name;
  }
}

// The signature "s" is never checked because the prompt is declined; only the message matters.
TEST_F(UpdaterTest, PromptShowsALongVersionBounded) {
  for (size_t length : {2000u, 1000000u}) {
    // `length` counts the "1.3.0-" prefix too, so the versions are exactly 2000 and 1000000
    // characters long.
    const std::string version = "1.3.0-" + std::string(length - 6, 'r');
    serve_json({{"version", version}, {"url", server.base() + "/pkg/tessary"}, {"signature", "s"}});
    FakeHost h = host();
    h.answer = false;
    EXPECT_EQ(run_pass(h), "") << length;
    ASSERT_EQ(h.prompts.size(), 1u) << length;
    EXPECT_EQ(h.prompts[0].message, "A new version of Tessary (1.3.0-" + std::string(25, 'r') + "\u2026" +
                                        std::string(32, 'r') +
                                        ") is available. Update now? Tessary will restart; your drawings are saved.");
  }
}

}  // namespace
}  // namespace tessary_desktop_lib::updater
