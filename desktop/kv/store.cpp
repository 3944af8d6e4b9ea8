#include "desktop/kv/store.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/os_error.h"
#include "common/regular_file.h"
#include "desktop/files/write_atomic.h"

namespace tessary_desktop_lib::kv {
namespace detail {

// The change channel: unbounded, carrying empty messages, many senders and
// one receiver (the writer thread). Sending never waits for the receiver.
class Signal {
 public:
  void send() {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    cv_.notify_one();
  }

  // The sending end is gone.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  // Waits for one signal; false once the channel is closed and empty.
  bool receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ > 0 || closed_; });
    if (pending_ == 0) return false;
    --pending_;
    return true;
  }

  // Takes every signal already waiting, without waiting for more.
  void drain() {
    std::lock_guard lock(mu_);
    pending_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t pending_ = 0;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

}  // namespace detail

namespace {

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);  // one write: lines never interleave
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string fault_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Builds the map while the JSON is read, so that a value of the wrong type is
// refused where it stands, even when a later duplicate would replace it.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Map map;
  std::string fault;

  bool null() override { return wrong_type("null"); }
  bool boolean(bool) override { return wrong_type("a boolean"); }
  bool number_integer(number_integer_t) override { return wrong_type("a number"); }
  bool number_unsigned(number_unsigned_t) override { return wrong_type("a number"); }
  bool number_float(number_float_t, const string_t&) override { return wrong_type("a number"); }
  bool binary(binary_t&) override { return wrong_type("binary data"); }
  bool start_array(std::size_t) override { return wrong_type("an array"); }
  bool end_array() override { return false; }

  bool string(string_t& value) override {
    if (depth_ != 2) return wrong_type("a string");
    (*instance_)[key_] = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 2) return wrong_type("an object");
    if (depth_ == 1) {
      instance_ = &map[key_];
      instance_->clear();  // a repeated instance name: the last one wins whole
    }
    ++depth_;
    return true;
  }

  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }

  bool end_object() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = fault_text(e);
    return false;
  }

 private:
  bool wrong_type(const char* found) {
    const char* expected = depth_ == 2 ? "a string" : "an object";
    fault = std::string("invalid type: ") + found + ", expected " + expected;
    return false;
  }

  int depth_ = 0;  // 0 outside, 1 in the store object, 2 in an instance
  std::string key_;
  Instance* instance_ = nullptr;
};

void store_writer(std::shared_ptr<detail::Signal> signal, std::filesystem::path path,
                  std::shared_ptr<StoreData> data, WriterOptions options) {
  while (signal->receive()) {
    if (options.sleep) {
      options.sleep(options.delay);
    } else {
      std::this_thread::sleep_for(options.delay);
    }
    // Changes announced meanwhile are already in the map: this write takes them.
    signal->drain();
    write(*data, path);
    if (options.after_write) options.after_write();
  }
  if (options.on_exit) options.on_exit();
}

}  // namespace

namespace {

// parse(), but memory running out is thrown on as std::bad_alloc: a store
// too large to hold is no damaged store.
tessary::Result<Map> parse_or_throw_bad_alloc(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the store file has none.
  if (text.starts_with("\xEF\xBB\xBF")) return tessary::Error{"byte-order mark before the JSON"};
  // The JSON reader takes a NUL byte for the end of its input, so "{}\0x"
  // would pass. JSON allows no raw NUL anywhere, not even inside strings.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return tessary::Error{"NUL byte at offset " + std::to_string(nul)};
  }
  Reader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return tessary::Error{fault_text(e)};
  }
  if (!ok) return tessary::Error{reader.fault.empty() ? "not a store object" : reader.fault};
  return std::move(reader.map);
}

}  // namespace

tessary::Result<Map> parse(std::string_view text) {
  try {
    return parse_or_throw_bad_alloc(text);
  } catch (const std::bad_alloc&) {
    return tessary::Error{tessary::os_error_text(ENOMEM)};
  }
}

tessary::Result<std::string> serialize(const Map& map) {
  try {
    return nlohmann::json(map).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return tessary::Error{e.what()};
  }
}

Store::Store(std::filesystem::path path, std::shared_ptr<StoreData> data,
             std::shared_ptr<detail::Signal> signal)
    : path_(std::move(path)), data_(std::move(data)), signal_(std::move(signal)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    if (signal_) signal_->close();
    path_ = std::move(other.path_);
    data_ = std::move(other.data_);
    signal_ = std::move(other.signal_);
  }
  return *this;
}

Store::~Store() {
  if (signal_) signal_->close();
}

tessary::Result<Store> Store::open(std::filesystem::path path, WriterOptions options) {
  auto data = std::make_shared<StoreData>();
  // Only a regular file is a store: a FIFO or a device at the path would
  // hold start-up, or never end, and is refused as unreadable at once.
  tessary::RegularFile file = tessary::read_regular_file(path.string());
  if (file.error != 0 && file.error != ENOENT) return tessary::Error{tessary::read_error_text(file.error)};
  if (file.error == 0) {
    tessary::Result<Map> map = tessary::Error{};
    try {
      map = parse_or_throw_bad_alloc(file.bytes);
    } catch (const std::bad_alloc&) {
      return tessary::Error{tessary::os_error_text(ENOMEM)};
    }
    if (map) {
      data->map = std::move(*map);
    } else {
      std::filesystem::path aside = path;
      aside.replace_extension("corrupt.json");
      std::error_code ignored;
      std::filesystem::rename(path, aside, ignored);
      print_line("[kv] " + path.string() + " unreadable (" + map.error().text +
                 "), starting empty");
    }
  }

  auto signal = std::make_shared<detail::Signal>();
  try {
    std::thread(store_writer, signal, path, data, std::move(options)).detach();
  } catch (const std::system_error&) {
    print_line("failed to spawn thread");
    std::_Exit(101);
  }
  return Store(std::move(path), std::move(data), std::move(signal));
}

Map Store::snapshot() const {
  std::lock_guard lock(data_->map_lock);
  return data_->map;
}

void Store::changed() const {
  if (signal_) signal_->send();
}

void kv_set(const Store& store, std::string instance, std::string key, std::string value) {
  {
    std::lock_guard lock(store.data_->map_lock);
    store.data_->map[std::move(instance)][std::move(key)] = std::move(value);
  }
  store.changed();
}

void kv_remove(const Store& store, std::string_view instance, std::string_view key) {
  {
    std::lock_guard lock(store.data_->map_lock);
    Map& map = store.data_->map;
    if (auto it = map.find(std::string(instance)); it != map.end()) it->second.erase(std::string(key));
  }
  store.changed();
}

void write(StoreData& data, const std::filesystem::path& path) {
  std::lock_guard write_lock(data.write_lock);
  if (data.given_up) {
    ++data.writes;
    return;
  }
  // The text is made in memory under the map's lock; the file work runs outside it.
  auto text = [&] {
    std::lock_guard map_lock(data.map_lock);
    return serialize(data.map);
  }();
  if (!text) {
    print_line("[kv] serialize: " + text.error().text);
  } else if (auto written = files::write_atomic(path, *text); !written) {
    print_line("[kv] write " + path.string() + ": " + written.error().text);
  }
  ++data.writes;
}

void write(const Store& store) { write(store.data(), store.path()); }

void give_up(const Store& store) {
  // Under the write lock: a write that runs now ends before this returns.
  std::lock_guard write_lock(store.data().write_lock);
  store.data().given_up = true;
}

}  // namespace tessary_desktop_lib::kv
