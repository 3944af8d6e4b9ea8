// The key-value store: text values under keys, grouped in named instances,
// held in memory and written whole to kv.json a short while after changes.
//
// Threads and locks. `StoreData` is shared by the `Store` and its writer
// thread. `map_lock` guards `map` and is held only while the map is changed,
// copied or serialised: never during file I/O, sleeping or signalling, so
// `kv_set` and `kv_remove` never wait for the disk. `write_lock` lets one
// write of the file run at a time; it is always taken before `map_lock`, and
// `map_lock` is never held while taking it. Every function here may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary_desktop_lib {
namespace kv {

// Both levels ordered by byte-wise comparison of the names.
using Instance = std::map<std::string, std::string>;
using Map = std::map<std::string, Instance>;

// Reads the store file's text: exactly one object of objects of strings, with
// only blanks, tabs, line feeds and carriage returns around it, no byte-order
// mark, valid UTF-8. A name given twice in one object takes its last value.
// The error text describes the fault.
tessary::Result<Map> parse(std::string_view text);

// The store file's text: compact JSON, members in byte order, strings with
// only the escapes JSON requires and every other character as UTF-8. Fails
// only if the JSON writer does.
tessary::Result<std::string> serialize(const Map& map);

// How the writer thread waits. Tests replace the sleep to count passes
// instead of waiting, and watch the thread through the hooks.
struct WriterOptions {
  std::chrono::milliseconds delay{200};  // from the first signal of a burst to the write
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
  std::function<void()> after_write;  // writer thread, after each of its writes
  std::function<void()> on_exit;      // writer thread, just before it ends
};

struct StoreData {
  std::mutex write_lock;  // one file write at a time; taken before map_lock
  std::mutex map_lock;    // guards map
  Map map;
  std::atomic<uint64_t> writes{0};  // kv::write calls finished, failed ones included
  bool given_up = false;  // guarded by write_lock; see give_up
};

namespace detail {
class Signal;
}

class Store {
 public:
  // Loads `path`. A missing file gives an empty store; a file that cannot be
  // read returns the error and starts nothing. A damaged file is renamed to
  // the same name with the extension "corrupt.json" (kv.corrupt.json),
  // replacing an older one, "[kv] <path> unreadable (<fault>), starting empty"
  // is printed on stderr and the store starts empty. Then the writer thread
  // starts; when the system refuses it, the process ends (status 101) with
  // "failed to spawn thread". Writes nothing.
  static tessary::Result<Store> open(std::filesystem::path path, WriterOptions options = {});

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept;
  // Closes the change channel: the writer thread writes any change still
  // announced, then ends.
  ~Store();

  // A copy of the whole map.
  Map snapshot() const;

  const std::filesystem::path& path() const { return path_; }
  StoreData& data() const { return *data_; }
  // How many writes of the file have finished (by the writer thread or not).
  uint64_t writes() const { return data_->writes.load(); }

 private:
  friend void kv_set(const Store&, std::string, std::string, std::string);
  friend void kv_remove(const Store&, std::string_view, std::string_view);

  Store(std::filesystem::path path, std::shared_ptr<StoreData> data,
        std::shared_ptr<detail::Signal> signal);
  void changed() const;

  std::filesystem::path path_;
  std::shared_ptr<StoreData> data_;
  std::shared_ptr<detail::Signal> signal_;  // the sending end
};

// Sets a value (creating the instance when missing) and signals the writer.
void kv_set(const Store& store, std::string instance, std::string key, std::string value);

// Removes a key when there, leaving an emptied instance in place, and signals
// the writer in every case.
void kv_remove(const Store& store, std::string_view instance, std::string_view key);

// Writes the whole store to `path` now, on the calling thread, through the
// atomic write. A failure is printed on stderr ("[kv] write <path>: <error>")
// and otherwise ignored: the map and the old file stay.
void write(StoreData& data, const std::filesystem::path& path);
// The same for a store, as the exit handling and the self-test end call it.
void write(const Store& store);

// Another process holds the store's directory now (this one's was moved or
// removed beneath it, and another start took the one at its path): from the
// return on, no write of any thread touches the file, the exit's included.
// Changes still go into the map. Any thread.
void give_up(const Store& store);

}  // namespace kv

using kv::Store;

}  // namespace tessary_desktop_lib
