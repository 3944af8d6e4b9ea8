// Benchmarks of the host's portable parts, each against the plainest way of
// doing the same work, measured side by side (subject and peer alternate in
// every round) so that both see the same machine state:
//   serve: `app_response` for the engine module vs Brotli decoding of the same
//          stored stream alone, into a buffer of the right size;
//   write: `files::write_atomic` of 8 MiB vs open, write, fsync, close;
//   kv:    10,000 `kv::kv_set` in a burst vs the same inserts into a plain map
//          under a mutex, and how many file writes the burst costs.
// Prints one JSON object per benchmark on stdout (times in milliseconds,
// medians of the rounds); bench/gui_bench.py and scripts/bench.sh read them.
//
// Usage: tessary_core_bench [--rounds N] [--dir DIR] [--only serve|write|kv]

#include <brotli/decode.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/assets/serve.h"
#include "desktop/files/write_atomic.h"
#include "desktop/kv/store.h"

namespace {

namespace fs = std::filesystem;
using tessary_desktop_lib::assets::EmbeddedFile;
using tessary_desktop_lib::assets::embedded_frontend;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEngine = "/engine/engine_web_bg.wasm";
constexpr size_t kBulk = 8 * 1024 * 1024;
constexpr int kKvCalls = 10000;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tessary_core_bench: %s\n", why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs subject and peer alternately, `rounds` times each after one warm-up
// round; gives the medians and their ratio.
nlohmann::json compare(const char* name, int rounds, const std::function<double()>& subject,
                       const std::function<double()>& peer) {
  subject();
  peer();
  std::vector<double> s, p;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which one goes first, so neither always meets a warm cache.
    if (i % 2 == 0) {
      s.push_back(subject());
      p.push_back(peer());
    } else {
      p.push_back(peer());
      s.push_back(subject());
    }
  }
  return {{"bench", name},
          {"rounds", rounds},
          {"subject_ms", median(s)},
          {"peer_ms", median(p)},
          {"ratio", median(s) / median(p)}};
}

void print(const nlohmann::json& result) {
  std::printf("%s\n", result.dump().c_str());
  std::fflush(stdout);
}

// ---- serve ---------------------------------------------------------------------

void bench_serve(int rounds) {
  const auto& table = embedded_frontend();
  const EmbeddedFile* entry = table.find(kEngine);
  if (!entry) fail("the bench front end has no " + std::string(kEngine));
  auto whole = table.get(kEngine);
  if (!whole) fail("the engine module does not decode");
  const size_t size = whole->size();
  const std::string url = std::string(webview::kAppOrigin) + std::string(kEngine);

  auto subject = [&] {
    auto t0 = Clock::now();
    webview::HttpResponse r = tessary_desktop_lib::assets::app_response(table, url, webview::kAppOrigin);
    double ms = ms_since(t0);
    if (r.status != 200 || r.body.size() != size) fail("app_response served something else");
    return ms;
  };
  auto peer = [&] {
    auto t0 = Clock::now();
    // A fresh buffer, as each request has; not zero-filled.
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    size_t produced = size;
    BrotliDecoderResult r = BrotliDecoderDecompress(
        entry->stored.size(), reinterpret_cast<const uint8_t*>(entry->stored.data()), &produced, out.get());
    double ms = ms_since(t0);
    if (r != BROTLI_DECODER_RESULT_SUCCESS || produced != size) fail("Brotli decoding failed");
    return ms;
  };
  nlohmann::json result = compare("serve", rounds, subject, peer);
  result["bytes"] = size;
  result["stored_bytes"] = entry->stored.size();
  result["goal"] = 1.10;
  print(result);
}

// ---- write -------------------------------------------------------------------------

void bench_write(int rounds, const fs::path& dir) {
  std::string bytes(kBulk, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const fs::path atomic_target = dir / "atomic.bin";
  const fs::path plain_target = dir / "plain.bin";

  auto subject = [&] {
    auto t0 = Clock::now();
    auto written = tessary_desktop_lib::files::write_atomic(atomic_target, bytes);
    double ms = ms_since(t0);
    if (!written) fail("write_atomic: " + written.error().text);
    return ms;
  };
  auto peer = [&] {
    auto t0 = Clock::now();
    int fd = ::open(plain_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("open " + plain_target.string());
    // A regular file takes the whole buffer in one call (no signal arrives here).
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      fail("write " + plain_target.string());
    ::close(fd);
    return ms_since(t0);
  };
  nlohmann::json result = compare("write", rounds, subject, peer);
  result["bytes"] = kBulk;
  result["dir"] = dir.string();
  result["goal"] = 1.10;
  print(result);
  fs::remove(atomic_target);
  fs::remove(plain_target);
}

// ---- kv ------------------------------------------------------------------------------

// Gives the heap `bytes` of memory that has been touched once and is kept:
// page faults are dear on a virtual machine (some microseconds each), and
// without this whichever side meets fresh heap pays them and the figures
// measure the allocator's history instead of the code.
void prefault_heap(size_t bytes) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the allocator takes
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<void*> blocks;
  for (size_t done = 0; done < bytes; done += 16 << 20) {
    void* block = std::malloc(16 << 20);
    std::memset(block, 1, 16 << 20);
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
}

void bench_kv(int rounds, const fs::path& dir) {
  using tessary_desktop_lib::kv::Map;
  using tessary_desktop_lib::kv::Store;
  // Each open store keeps about 2 MB; the peer needs as much again.
  prefault_heap(static_cast<size_t>(rounds + 4) * (4 << 20));
  // A page's burst: a few instances, distinct keys, short values.
  std::vector<std::string> instances = {"mmkv.default", "i18n", "projects", "brushes"};
  std::vector<std::string> keys;
  for (int i = 0; i < kKvCalls; ++i) keys.push_back("key-" + std::to_string(i * 7919 % kKvCalls));
  const std::string value = "{\"id\":42,\"name\":\"a value of some length\"}";

  uint64_t most_writes = 0;
  // Every store stays open to the end: a closed store's writer thread frees
  // the whole map, and would do so while the peer's inserts run, competing
  // with them for the allocator's lock.
  std::vector<Store> stores;
  auto subject = [&] {
    const fs::path path = dir / ("kv-" + std::to_string(stores.size()) + ".json");
    auto opened = Store::open(path);
    if (!opened) fail("Store::open: " + opened.error().text);
    Store* store = &stores.emplace_back(std::move(*opened));
    auto t0 = Clock::now();
    for (int i = 0; i < kKvCalls; ++i) {
      tessary_desktop_lib::kv::kv_set(*store, instances[i % instances.size()], keys[i], value);
    }
    double ms = ms_since(t0);
    // The burst is written 200 ms after its first change; give it time to
    // finish and count the writes it cost. Spinning, not sleeping, keeps the
    // core as warm for the peer as it is for the next burst.
    for (auto until = Clock::now() + std::chrono::milliseconds(400); Clock::now() < until;) {
    }
    most_writes = std::max(most_writes, store->writes());
    return ms;
  };
  auto peer = [&] {
    std::mutex mu;
    Map map;
    auto t0 = Clock::now();
    for (int i = 0; i < kKvCalls; ++i) {
      std::lock_guard lock(mu);
      map[instances[i % instances.size()]][keys[i]] = value;
    }
    return ms_since(t0);
  };
  nlohmann::json result = compare("kv", rounds, subject, peer);
  result["calls"] = kKvCalls;
  result["subject_ns_per_call"] = result["subject_ms"].get<double>() * 1e6 / kKvCalls;
  result["peer_ns_per_call"] = result["peer_ms"].get<double>() * 1e6 / kKvCalls;
  result["goal"] = 2.0;
  result["file_writes_max"] = most_writes;
  result["file_writes_goal"] = 2;
  print(result);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  fs::path dir;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else fail("unexpected argument: " + std::string(arg));
  }
  if (rounds < 1) fail("--rounds must be at least 1");

  // A directory of our own under `dir` (default: the system's temporary
  // directory), removed at the end.
  std::string tmpl = ((dir.empty() ? fs::temp_directory_path() : dir) / "tessary-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fail("cannot make a directory in " + tmpl);
  const fs::path work = tmpl;

  if (only.empty() || only == "serve") bench_serve(rounds);
  if (only.empty() || only == "write") bench_write(rounds, work);
  if (only.empty() || only == "kv") bench_kv(std::max(3, rounds / 2), work);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
