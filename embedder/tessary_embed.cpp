// tessary_embed: turns a front-end directory into the embedded file table.
//
//   tessary_embed --input DIR --cpp OUT.cpp --blob OUT.bin --accessor NAME
//                 --symbol SYM [--quality 0..11] [--cache CACHE_DIR] [--jobs N]
//
// Every regular file under DIR becomes one entry whose path is its place
// relative to DIR ("/engine/worker.js"), stored as one complete Brotli stream.
// The streams are concatenated into OUT.bin, which OUT.cpp pulls in with
// `.incbin` (compilers copy the bytes instead of parsing a huge literal, so a
// 9 MB engine module costs nothing to compile). OUT.cpp defines
// `const EmbeddedFileTable& tessary_desktop_lib::assets::NAME()`.
//
// The files are compressed on N threads at once (default: one per processor),
// largest first. With --cache, each compressed stream is also kept in
// CACHE_DIR under the hash of the file's bytes, the quality and the encoder's
// version, and taken from there while the file is unchanged; entries that the
// run did not use are removed, so the folder holds one front end's streams.
// The outputs are the same byte for byte whatever N and the cache hold.
//
// Runs at build time only. Exits 1 with a message on standard error when
// anything cannot be read or written.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/result.h"

namespace fs = std::filesystem;
using tessary::Error;
using tessary::Result;
using tessary::Status;

namespace {

struct Options {
  fs::path input, cpp, blob;
  std::string accessor, symbol;
  int quality = BROTLI_MAX_QUALITY;
  std::optional<fs::path> cache;
  unsigned jobs = 0;  // 0: one per processor
};

struct Entry {
  std::string path;  // "/a/b.js"
  size_t offset = 0, size = 0;
  std::optional<std::string> script_source;
};

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<Options> parse_args(int argc, char** argv) {
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (!flag.starts_with("--") || i + 1 >= argc) return Error{"unexpected argument: " + flag};
    given[flag.substr(2)] = argv[++i];
  }
  Options o;
  for (const char* required : {"input", "cpp", "blob", "accessor", "symbol"})
    if (!given.count(required)) return Error{std::string("missing --") + required};
  o.input = given["input"];
  o.cpp = given["cpp"];
  o.blob = given["blob"];
  o.accessor = given["accessor"];
  o.symbol = given["symbol"];
  if (!is_identifier(o.accessor) || !is_identifier(o.symbol))
    return Error{"--accessor and --symbol must be C++ identifiers"};
  if (given.count("cache")) o.cache = given["cache"];
  if (given.count("jobs")) {
    const int jobs = std::atoi(given["jobs"].c_str());
    if (jobs < 1 || jobs > 1024) return Error{"--jobs must be 1 to 1024"};
    o.jobs = static_cast<unsigned>(jobs);
  }
  if (given.count("quality")) {
    o.quality = std::atoi(given["quality"].c_str());
    if (o.quality < BROTLI_MIN_QUALITY || o.quality > BROTLI_MAX_QUALITY)
      return Error{"--quality must be 0 to 11"};
  }
  return o;
}

Result<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size >= 0 && in.seekg(0)) in.read(bytes.data(), size);
  if (size < 0 || !in) return Error{"cannot read " + p.string()};
  return bytes;
}

Status write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Error{"cannot write " + p.string()};
  return {};
}

// Replaces `p` through a temporary file beside it, so that a build stopped
// midway never leaves a half-written cache entry behind.
Status write_replacing(const fs::path& p, std::string_view bytes) {
  fs::path tmp = p;
  tmp += ".tmp" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  if (auto st = write_all(tmp, bytes); !st) return st;
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error{"cannot write " + p.string()};
  }
  return {};
}

// Every regular file below `root` (links to regular files count, linked
// folders are not entered), as "/"-separated paths beginning with "/".
Result<std::vector<std::pair<std::string, fs::path>>> collect(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Error{"not a directory: " + root.string()};
  std::vector<std::pair<std::string, fs::path>> files;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->status(ec);
    if (ec && st.type() == fs::file_type::not_found) ec.clear();  // a dangling link
    if (ec) break;
    if (st.type() != fs::file_type::regular) continue;
    std::string path;
    for (const fs::path& part : it->path().lexically_relative(root)) path += "/" + part.native();
    files.emplace_back(std::move(path), it->path());
  }
  if (ec) return Error{"cannot list " + root.string() + ": " + ec.message()};
  std::sort(files.begin(), files.end());  // byte order of the paths
  return files;
}

Result<std::string> brotli_encode(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 for oversized input only
  size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return Error{"brotli compression failed"};
  out.resize(size);
  return out;
}

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string script_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool is_script(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

// A C++ string literal that spells `bytes` exactly (octal escapes are never
// extended by the characters that follow them, unlike hexadecimal ones).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(ch);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

// A string for the assembler: only the quote and the backslash need escaping.
std::string asm_string(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string generate_source(const Options& o, const std::vector<Entry>& entries, size_t total) {
  const std::string& sym = o.symbol;
  std::string s =
      "// Generated by tessary_embed; do not edit.\n"
      "#include <string_view>\n\n"
      "#include \"desktop/assets/embedded_file_table.h\"\n\n";
  if (!entries.empty()) {
    // The blob's symbol stays local to this object, so tables generated for
    // several front ends can live in one program.
    std::string asm_text = ".pushsection .rodata." + sym + ", \"a\"\n.balign 16\n.type " + sym +
                           ", %object\n" + sym + ":\n.incbin " +
                           asm_string(fs::absolute(o.blob).string()) + "\n.size " + sym + ", " +
                           std::to_string(total) + "\n.popsection\n";
    s += "extern \"C\" [[gnu::visibility(\"hidden\")]] const char " + sym + "[" +
         std::to_string(total) + "];\n";
    s += "asm(" + literal(asm_text) + ");\n\n";
  }
  s += "namespace {\n\nusing namespace tessary_desktop_lib::assets;\n\n";
  std::string table_args;
  if (!entries.empty()) {
    s += "constexpr EmbeddedFile kEntries[] = {\n";
    for (const Entry& e : entries)
      s += "    {std::string_view(" + literal(e.path) + ", " + std::to_string(e.path.size()) +
           "), std::string_view(" + sym + " + " + std::to_string(e.offset) + ", " +
           std::to_string(e.size) + ")},\n";
    s += "};\n";
    table_args = "kEntries";
  } else {
    table_args = "{}";
  }
  std::vector<std::string> scripts;
  for (const Entry& e : entries)
    if (e.script_source) scripts.push_back(*e.script_source);
  if (!scripts.empty()) {
    s += "constexpr std::string_view kScriptSources[] = {\n";
    for (const std::string& src : scripts) s += "    " + literal(src) + ",\n";
    s += "};\n";
    table_args += ", kScriptSources";
  } else {
    table_args += ", {}";
  }
  s += "constexpr EmbeddedFileTable kTable{" + table_args + "};\n\n";
  s += "}  // namespace\n\nnamespace tessary_desktop_lib::assets {\n\nconst EmbeddedFileTable& " +
       o.accessor + "() { return kTable; }\n\n}  // namespace tessary_desktop_lib::assets\n";
  return s;
}

// One file's part of the table.
struct Packed {
  std::string stored;  // the Brotli stream
  std::optional<std::string> script_source;
  std::string cache_name;  // empty without a cache
};

// The cache entry's name: BLAKE2b-256 of the bytes, the quality and the
// encoder's version, so that another setting or library never reuses a stream.
std::string cache_name(std::string_view bytes, int quality) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "-q%d-v%08x.br", quality, BrotliEncoderVersion());
  return hex + std::string(suffix);
}

Result<Packed> pack(const Options& o, const std::string& path, const fs::path& file) {
  auto bytes = read_all(file);
  if (!bytes) return bytes.error();
  Packed p;
  if (is_script(path)) p.script_source = script_source(*bytes);
  if (o.cache) {
    p.cache_name = cache_name(*bytes, o.quality);
    std::error_code ec;
    const fs::path entry = *o.cache / p.cache_name;
    if (fs::is_regular_file(entry, ec)) {
      if (auto cached = read_all(entry)) {
        p.stored = std::move(*cached);
        return p;
      }
    }
  }
  auto stored = brotli_encode(*bytes, o.quality);
  if (!stored) return Error{stored.error().text + ": " + file.string()};
  p.stored = std::move(*stored);
  if (o.cache) {
    // A cache that cannot be written only costs time at the next build.
    (void)write_replacing(*o.cache / p.cache_name, p.stored);
  }
  return p;
}

// Packs every file on `jobs` threads, the largest files first so that no
// thread is left with a big one at the end. The results keep the files' order.
std::vector<Result<Packed>> pack_all(const Options& o,
                                     const std::vector<std::pair<std::string, fs::path>>& files) {
  std::vector<size_t> order(files.size());
  std::vector<uintmax_t> sizes(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    order[i] = i;
    std::error_code ec;
    sizes[i] = fs::file_size(files[i].second, ec);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });

  std::vector<Result<Packed>> results(files.size(), Result<Packed>(Error{"not packed"}));
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < order.size();) {
      const size_t i = order[k];
      try {
        results[i] = pack(o, files[i].first, files[i].second);
      } catch (const std::exception& e) {  // out of memory, mostly
        results[i] = Error{std::string(e.what()) + ": " + files[i].second.string()};
      }
    }
  };
  unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, files.size()));
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return results;
}

// Removes the cache entries that this run did not use.
void prune_cache(const fs::path& cache, const std::vector<std::string>& used) {
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(used.begin(), used.end(), name) == used.end()) fs::remove(it->path(), ec);
  }
}

Status run(const Options& o) {
  if (sodium_init() < 0) return Error{"libsodium failed to initialise"};
  auto files = collect(o.input);
  if (!files) return files.error();
  if (o.cache) {
    std::error_code ec;
    fs::create_directories(*o.cache, ec);
    if (ec) return Error{"cannot create " + o.cache->string() + ": " + ec.message()};
  }

  std::vector<Result<Packed>> packed = pack_all(o, *files);
  std::string blob;
  std::vector<Entry> entries;
  std::vector<std::string> used;
  for (size_t i = 0; i < files->size(); ++i) {
    if (!packed[i]) return packed[i].error();
    Packed& p = *packed[i];
    entries.push_back(Entry{(*files)[i].first, blob.size(), p.stored.size(), std::move(p.script_source)});
    blob += p.stored;
    used.push_back(std::move(p.cache_name));
  }
  if (o.cache) prune_cache(*o.cache, used);

  // Both outputs are always rewritten: the source may be unchanged while the
  // blob it includes is not, and the build compares their times.
  if (auto st = write_all(o.blob, blob); !st) return st;
  return write_all(o.cpp, generate_source(o, entries, blob.size()));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  Status st = options ? run(*options) : Status(options.error());
  if (!st) {
    std::fprintf(stderr, "tessary_embed: %s\n", st.error().text.c_str());
    return 1;
  }
  return 0;
}
