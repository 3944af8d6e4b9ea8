// The webview shell: a thin layer over GTK 3 and WebKitGTK that holds no
// application logic. This header is plain C++; GTK and WebKit appear only in
// this folder's *_gtk.cpp files.
//
// Threads: `Builder` and `run` belong to the main thread. An `AppHandle`
// may be copied to and used from any thread; window requests made off the main
// thread are carried out on the main loop (fire and forget), queries block
// until the main loop answers them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "webview/acl.h"

namespace webview {

using tessary::Error;
using tessary::Result;
using tessary::Status;

// ---- HTTP-like messages of URI schemes ------------------------------------

struct Header {
  std::string name;
  std::string value;
};

struct HttpResponse {
  uint16_t status = 200;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // bytes
  // Kept, then let go of (on any thread) once the engine has taken all of
  // `body` or dropped the answer: a sender counts by it the bytes that wait
  // in the engine.
  std::shared_ptr<void> body_lease{};
};

struct SchemeRequest {
  std::string method;       // "GET", "POST", ...
  std::string url;          // the full address as WebKit gives it
  std::string body;         // the whole request body, bytes
  // Why the body is not here, when it is not (`body` is then empty): the
  // shell did not ask the engine for it, since the sender did not vouch that
  // it can be handed over (request_body.h), or it could not be read whole.
  struct MissingBody {
    bool withheld = false;
    std::string why;
  };
  std::optional<MissingBody> body_missing;
  // Set when the body is still to be read (`body` is then empty and
  // `body_missing` unset): the shell does not copy it on the main loop,
  // where a body of hundreds of megabytes would stop every window. Call it
  // once, from a thread of the handler's own; it fills `body`, or
  // `body_missing` when the body cannot be read whole (memory running out
  // included), and never throws. Dropping it unread is allowed.
  std::function<void(SchemeRequest&)> read_body;
  std::string webview;      // label of the calling webview
  // The origin of the document that sent the request, from the "Origin"
  // header that the web engine writes into it ("tessary://localhost");
  // "" when the request carries none. Never the webview's current address,
  // which may belong to another document by the time the request arrives.
  std::string page_url;
};

// Takes exactly one answer, from any thread; the answer reaches WebKit on the
// main loop. Dropping a responder unanswered answers 500.
class Responder {
 public:
  explicit Responder(std::function<void(HttpResponse)> send);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();
  void respond(HttpResponse response);

 private:
  std::function<void(HttpResponse)> send_;
};

// ---- windows ---------------------------------------------------------------

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class PageLoad { started, finished };

// Why the web process that showed a window's page ended: it crashed (or was
// killed), went past WebKit's memory limit, or the shell ended it.
enum class WebProcessTermination { crashed, exceeded_memory_limit, requested };

struct InitScript {
  std::string source;
  // When true the script runs only in pages of the application origin and of
  // the app's own schemes, never in a page from another address.
  bool local_only = false;
};

class AppHandle;

struct WindowSettings {
  std::string label;
  std::string page;  // path on the application origin, e.g. "index.html"
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool centered = false;
  bool focused = false;
  bool shadow = true;
  std::optional<Rgba> background;  // window and webview
  std::vector<InitScript> init_scripts;
  std::function<void(AppHandle, PageLoad)> on_page_load;  // main thread
  // The web process of the window's page has ended: the window shows nothing
  // until the page is loaded again (AppHandle::reload). Main thread, once
  // for each process that ends.
  std::function<void(AppHandle, WebProcessTermination)> on_web_process_terminated;
};

struct Position {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};

struct Monitor {
  std::string name;
  Position position;  // physical pixels
  Size size;          // physical pixels
  double scale_factor = 1;
};

// What a window-state store needs to know of a window, and what it restores.
struct WindowPlacement {
  Size inner_size;         // logical pixels
  Position outer_position; // logical (root window) coordinates
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
};

// Snapshot of a window's state for queries.
struct WindowInfo {
  std::string label;
  std::string title;
  std::string url;
  double scale_factor = 1;
  Position inner_position, outer_position;  // physical pixels
  Size inner_size, outer_size;               // physical pixels
  bool fullscreen = false, minimized = false, maximized = false, focused = false,
       decorated = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, visible = false, enabled = true, always_on_top = false;
  std::string theme;  // "light" or "dark"
};

// ---- commands ---------------------------------------------------------------

// One page call as the channel hands it to a handler. The arguments arrive as
// JSON text of an object, or as raw bytes when the page sent a byte payload.
class Invoke {
 public:
  // Carries an answer back to the page: ok with a JSON value, or an error text.
  using Answer = std::function<void(bool ok, std::string payload)>;

  Invoke() = default;
  Invoke(std::string name, std::string args_json, Answer answer);

  std::string name;
  // "{}" when the page sent none. Valid JSON nested at most
  // channel::kMaxNesting levels, lone surrogates read as U+FFFD.
  std::string args_json = "{}";
  bool bytes_payload = false;    // the page sent raw bytes instead of an object
  std::string window;            // label of the calling window
  std::string webview;           // label of the calling webview
  // The address the webview shows as the call arrives. Whether the sender is
  // local was decided by the document that sent the call, not by this.
  std::string page_url;

  // Answer exactly once, from any thread; later answers are ignored.
  void resolve(std::string json_value) const;
  void reject(std::string text) const;

 private:
  struct Reply;
  std::shared_ptr<Reply> reply_;
};

// Own commands: returns false to decline a name (the shell then rejects the
// call with "Command <name> not found"). Runs on the main thread.
using CommandHandler = std::function<bool(AppHandle, Invoke)>;

// A shell module operation ("module:<module>|<op>") that passed the grant check.
using ModuleHandler = std::function<void(AppHandle, Invoke)>;

// ---- events ---------------------------------------------------------------

enum class RunEvent { ready, exit_requested, exit };

// A module: hooks the shell calls in their order of registration.
struct Module {
  std::string name;
  // While the application is built, before the event loop starts. Returning
  // an error stops the build. A module may end the process here (single
  // instance hands over to the running one).
  std::function<Status(AppHandle)> on_build;
  // A window was created, before it is first shown (main thread): restore
  // saved state here.
  std::function<void(AppHandle, const std::string& label)> on_window_created;
  // A window is about to be destroyed (main thread): its state is still readable.
  std::function<void(AppHandle, const std::string& label)> on_window_closing;
  // Every run event, before the application's own callback (main thread).
  std::function<void(AppHandle, RunEvent)> on_event;
  // Scripts added to every page of every window, before the page's own.
  std::vector<InitScript> init_scripts;
};

// ---- configuration the shell is built from ----------------------------------

struct IconImage {
  const uint8_t* rgba = nullptr;  // width*height*4 bytes, not premultiplied
  uint32_t width = 0, height = 0;
};

// Serves one request of the application scheme; called on the main thread,
// must not block: it answers through the responder, from any thread.
using AppSchemeHandler =
    std::function<void(const std::string& url, const std::string& origin, Responder)>;
using SchemeHandler = std::function<void(AppHandle, SchemeRequest, Responder)>;

struct ShellConfig {
  std::string app_name;
  std::string version;
  std::string bundle_id;
  IconImage window_icon;
  CommandGrants grants;
  AppSchemeHandler app_scheme;
};

// ---- the application handle ----------------------------------------------

struct AppState;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppState> s) : s_(std::move(s)) {}

  const ShellConfig& config() const;

  // Managed state: one instance per type, registered on the main thread,
  // looked up from any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    put_state(std::type_index(typeid(T)), std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
  }

  // Windows (any thread).
  Status create_window(WindowSettings settings) const;  // main thread only
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  void show(const std::string& label) const;
  void hide(const std::string& label) const;
  void focus(const std::string& label) const;
  void unminimize(const std::string& label) const;
  void close(const std::string& label) const;
  void toggle_maximize(const std::string& label) const;
  void toggle_devtools(const std::string& label) const;
  // Loads the window's current page again, always later on the main loop.
  void reload(const std::string& label) const;
  std::optional<WindowInfo> window_info(const std::string& label) const;
  // None for a window that has never been shown: it has no placement of its
  // own yet, only what it was created or restored with.
  std::optional<WindowPlacement> placement(const std::string& label) const;
  // Without `move` the window keeps the position it would get anyway; size
  // and states are still restored.
  void restore_placement(const std::string& label, const WindowPlacement& p, bool move = true) const;
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Position> cursor_position() const;

  // Dialogs (call from any thread but the main one: they block until answered).
  struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
  };
  // The chosen path, nullopt when cancelled, or an error when the choice is
  // not a usable file path.
  Result<std::optional<std::string>> save_dialog(const std::string& default_name,
                                                 const std::optional<FileFilter>& filter) const;
  // True when the accepting button was pressed.
  bool message_dialog(const std::string& title, const std::string& message,
                      const std::string& accept_label, const std::string& decline_label) const;

  // Opens an address with the system's default handler.
  Status open_url(const std::string& url) const;

  // Asks the event loop to end; the exit event follows.
  void exit(int code = 0) const;
  // Like exit, then replaces the process with `program` and `args` once the
  // exit has been handled.
  void restart(std::string program, std::vector<std::string> args) const;

  // The process's command line, as given to main.
  const std::vector<std::string>& args() const;

  explicit operator bool() const { return s_ != nullptr; }
  AppState* raw() const { return s_.get(); }

 private:
  void put_state(std::type_index t, std::shared_ptr<void> v) const;
  std::shared_ptr<void> get_state(std::type_index t) const;
  std::shared_ptr<AppState> s_;
};

// ---- the builder -------------------------------------------------------------

class Builder {
 public:
  Builder& module(Module m);
  Builder& scheme(std::string name, SchemeHandler handler);
  Builder& commands(CommandHandler handler);
  Builder& module_commands(std::string module, ModuleHandler handler);
  Builder& setup(std::function<Status(AppHandle)> fn);

  // Builds the application: initialises GTK and WebKit, then the modules in
  // their order. An error carries the description.
  Result<AppHandle> build(ShellConfig config, std::vector<std::string> args);

 private:
  std::vector<Module> modules_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  CommandHandler commands_;
  std::vector<std::pair<std::string, ModuleHandler>> module_commands_;
  std::function<Status(AppHandle)> setup_;
};

// Runs the event loop on the main thread; never returns. A failing setup step
// prints "Failed to setup app: <text>" and ends the process with status 101.
[[noreturn]] void run(AppHandle app, std::function<void(AppHandle, RunEvent)> on_event);

// Ends the process at once with status 101 after printing `message`.
[[noreturn]] void stop(const std::string& message);

// The application origin, e.g. "tessary://localhost".
inline constexpr const char* kAppScheme = "tessary";
inline constexpr const char* kAppOrigin = "tessary://localhost";

}  // namespace webview
