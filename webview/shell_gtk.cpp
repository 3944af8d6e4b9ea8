// The webview shell on GTK 3 and WebKitGTK 4.1: the application, its windows
// and the event loop. The command channel and the URI schemes have files of
// their own (channel_gtk.cpp, scheme_gtk.cpp; see shell_parts.h).
//
// Every GTK and WebKit call happens on the main thread. Other threads reach
// this code through AppHandle, whose requests are posted to the main loop.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "webview/glib_handles.h"
#include "webview/paths.h"
#include "webview/renderer.h"
#include "webview/shell_parts.h"
#include "webview/webview.h"

namespace webview {

// ---- the main loop ---------------------------------------------------------------

namespace {
// The id of the thread that called Builder::build. Until build runs it is a default id that
// matches no thread, so on_main_thread is false everywhere, including on the thread that will
// later run the loop.
std::thread::id g_main_thread;
}  // namespace

bool detail::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void detail::post_main(std::function<void()> fn) {
  // The function is moved to the heap so that it outlives this call. The idle source owns it, and
  // the destroy notify deletes it after its single run, because the callback returns
  // G_SOURCE_REMOVE. GLib lets idle sources be added from any thread.
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

const char* detail::label_of(WebKitWebView* view) {
  // Reads the label that create_window_on_main attaches to each view. g_object_set_data_full
  // stored a copy that is freed with the view, so the returned pointer is valid while the view
  // lives. A null view, or one without a label, gives "".
  auto* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "tessary-label")) : nullptr;
  return label ? label : "";
}

namespace {

using detail::on_main_thread;
using detail::post_main;

template <class F>
auto on_main(F&& fn) -> decltype(fn()) {
  // This is a direct call on the main thread. Posting and then waiting there would deadlock,
  // because the loop cannot run the task while this thread blocks in get().
  if (on_main_thread()) return fn();
  std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
  auto result = task.get_future();
  // Capturing the task by reference is sound: this frame blocks in get() until the task has run.
  // An exception thrown by fn is carried through the future and rethrown by get().
  post_main([&task] { task(); });
  return result.get();
}

}  // namespace

// ---- application state ---------------------------------------------------------

struct WindowEntry {
  // A back-pointer to the owner. AppState holds each entry through `windows`, and on_destroy
  // erases it there.
  AppState* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK as a toplevel
  // The view is the window's only child, added in create_window_on_main.
  WebKitWebView* view = nullptr;
  std::function<void(AppHandle, PageLoad)> on_page_load;
  std::function<void(AppHandle, WebProcessTermination)> on_web_process_terminated;
  // Read when the window is realized, to take the matching functions away from the window manager.
  // info_of reports them too.
  bool minimizable = true, maximizable = true;
  // Size and position while neither maximised, minimised nor full screen.
  std::optional<WindowPlacement> normal;
  // The last state reported by window-state-event. Zero means none of the flags is set.
  GdkWindowState state = GdkWindowState(0);
  // Until a window is first shown, GTK knows neither its position nor the
  // states it was asked for (a hidden window is "not maximised").
  bool shown = false;
};

// One instance per application, shared by every AppHandle. `self` is a weak pointer to itself, so
// handle() can make new handles from the raw pointers that GTK callbacks carry, without a
// reference cycle.
struct AppState {
  ShellConfig config;
  std::vector<std::string> args;
  std::weak_ptr<AppState> self;

  std::mutex state_mu;
  // Type-erased values, one per type. Any thread may reach them through put_state and get_state,
  // hence state_mu.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::vector<Module> modules;
  std::shared_ptr<detail::Schemes> schemes;
  CommandHandler commands;
  std::map<std::string, ModuleHandler> module_commands;
  std::function<Status(AppHandle)> setup;
  std::function<void(AppHandle, RunEvent)> on_event;

  std::unique_ptr<detail::Channel> channel;
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;

  std::map<std::string, std::unique_ptr<WindowEntry>> windows;  // main thread only
  std::mutex labels_mu;
  // create_window_on_main and on_destroy update this under labels_mu, so has_window and
  // window_labels can answer from any thread without waiting on the main loop.
  std::set<std::string> labels;  // mirror of `windows` for other threads

  int exit_code = 0;
  // Makes quit idempotent. The last window closing, exit, restart and repeated signals may all
  // call it.
  bool quitting = false;
  // The program and arguments that run() passes to execv after the exit event. It is set only by
  // AppHandle::restart.
  std::optional<std::pair<std::string, std::vector<std::string>>> restart;

  // Succeeds while any handle lives. run() holds one by value for the whole loop, so callbacks
  // during the loop always get a live handle.
  AppHandle handle() { return AppHandle(self.lock()); }

  // Main thread only, like `windows`. It returns null for an unknown or already destroyed label.
  WindowEntry* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void emit(RunEvent e) {
    AppHandle h = handle();
    // Modules receive each event first, in registration order, then the handler given to run().
    for (auto& m : modules)
      if (m.on_event) m.on_event(h, e);
    if (on_event) on_event(h, e);
  }

  void quit() {
    if (quitting) return;
    quitting = true;
    // This makes gtk_main return, and run() then continues with the exit event.
    gtk_main_quit();
  }
};

namespace {

// ---- windows --------------------------------------------------------------------

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<WindowEntry*>(data);
  // Only the start and the finish of a load are reported. Redirects and commits pass without a
  // call.
  if (!win->on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) win->on_page_load(win->app->handle(), PageLoad::started);
  if (event == WEBKIT_LOAD_FINISHED) win->on_page_load(win->app->handle(), PageLoad::finished);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* win = static_cast<WindowEntry*>(data);
  if (!win->on_web_process_terminated) return;
  // Any reason other than the two checked below is reported as a crash.
  WebProcessTermination why = WebProcessTermination::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = WebProcessTermination::exceeded_memory_limit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = WebProcessTermination::requested;
  win->on_web_process_terminated(win->app->handle(), why);
}

// The states in which the window's size and position are not the ones the user gave it. Tiling
// counts as well, because the window manager sizes a tiled window.
constexpr GdkWindowState kNotNormal =
    GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN |
                   GDK_WINDOW_STATE_TILED);

void remember_normal(WindowEntry* win) {
  // This records only a visible window in none of those states. Otherwise `normal` keeps the last
  // plain placement, so a maximised window still remembers where it was before.
  if (win->state & kNotNormal) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(win->window))) return;
  WindowPlacement p;
  gtk_window_get_size(win->window, &p.inner_size.width, &p.inner_size.height);
  gtk_window_get_position(win->window, &p.outer_position.x, &p.outer_position.y);
  win->normal = p;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  remember_normal(static_cast<WindowEntry*>(data));
  // FALSE lets GTK's own configure handling go on.
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* win = static_cast<WindowEntry*>(data);
  win->state = event->new_window_state;
  // Once any state arrives without WITHDRAWN, the window has been mapped. `shown` is never reset
  // afterwards, even by hide.
  if (!(win->state & GDK_WINDOW_STATE_WITHDRAWN)) win->shown = true;
  return FALSE;
}

void notify_closing(WindowEntry* win) {
  AppHandle h = win->app->handle();
  // This runs for both kinds of closing: from delete-event when the user closes the window, and
  // from AppHandle::close, whose gtk_widget_destroy does not emit delete-event.
  for (auto& m : win->app->modules)
    if (m.on_window_closing) m.on_window_closing(h, win->label);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  notify_closing(static_cast<WindowEntry*>(data));
  return FALSE;  // let GTK destroy it
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<WindowEntry*>(data);
  AppState* app = win->app;
  // The label is copied before the erase below frees `win`, which owns the original string.
  std::string label = win->label;
  {
    std::lock_guard lock(app->labels_mu);
    // The mirror is updated first, so other threads stop seeing the label before its entry is
    // gone.
    app->labels.erase(label);
  }
  app->windows.erase(label);  // frees `win`
  // Closing the last window ends the loop, as a quit signal does.
  if (app->windows.empty()) app->quit();
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* win = static_cast<WindowEntry*>(data);
  // The GdkWindow exists only once the widget is realized, which is why this runs on "realize".
  // For example, minimizable false and maximizable true give ALL|MINIMIZE: every function except
  // minimize.
  int functions = GDK_FUNC_ALL;
  if (!win->minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!win->maximizable) functions |= GDK_FUNC_MAXIMIZE;
  // With GDK_FUNC_ALL set, the other bits name what is taken away.
  if (functions != GDK_FUNC_ALL) gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(functions));
}

void set_background(GtkWidget* window, const Rgba& c) {
  char css[96];
  // The alpha channel maps from 0–255 to 0–1 with three decimals; for example, 128 becomes 0.502.
  // The longest possible output, "rgba(255,255,255,1.000)" plus the selector, fits in 96 bytes.
  snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.r, c.g, c.b, c.a / 255.0);
  GRef<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  // Application priority, on this window's style context only, so other windows keep their own
  // colour.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void add_script(WebKitUserContentManager* ucm, const InitScript& s) {
  // The script goes into the top frame only, at document start. With local_only set, the
  // allow-list confines it to the application origin and the file scheme, so remote pages never
  // get it.
  WebKitUserScript* script = webkit_user_script_new(
      s.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      s.local_only ? detail::kLocalPagePatterns : nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  // The content manager keeps its own reference, so this one is dropped.
  webkit_user_script_unref(script);
}

std::string page_address(const std::string& page) {
  // Anything with a scheme passes unchanged. Other pages are paths on the application origin. For
  // example, "index.html" and "" both give kAppOrigin + "/", and "/docs/a.html" gives kAppOrigin +
  // "/docs/a.html".
  if (page.find("://") != std::string::npos) return page;
  std::string path = page == "index.html" ? "" : page;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

Status create_window_on_main(AppState* app, WindowSettings ws) {
  // A duplicate label is refused before any widget is made, so a failed call leaves nothing
  // behind.
  if (app->find(ws.label)) return Error{"a window labelled `" + ws.label + "` already exists"};

  auto entry = std::make_unique<WindowEntry>();
  // This raw pointer stays valid after the unique_ptr moves into `windows`, because the entry
  // itself does not move. Signal handlers receive it as their data.
  WindowEntry* win = entry.get();
  win->app = app;
  win->label = ws.label;
  win->on_page_load = std::move(ws.on_page_load);
  win->on_web_process_terminated = std::move(ws.on_web_process_terminated);
  win->minimizable = ws.minimizable;
  win->maximizable = ws.maximizable;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = GTK_WINDOW(window);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Every window shares the application's context, and with it the scheme handlers and website
  // data registered in build.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);  // the view holds it
  win->view = view;
  // The label that label_of reads. The channel and the scheme handlers use it to learn which
  // window a call or request came from.
  g_object_set_data_full(G_OBJECT(view), "tessary-label", g_strdup(ws.label.c_str()), g_free);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer extras are on in every window; toggle_devtools depends on the inspector being
  // available.
  webkit_settings_set_enable_developer_extras(settings, TRUE);

  // This must come before the scripts below, so that the entry point is the first user script of
  // every page, as Channel::attach requires.
  app->channel->attach(view, ucm, ws.label);
  for (const Module& m : app->modules)
    for (const InitScript& s : m.init_scripts) add_script(ucm, s);
  for (const InitScript& s : ws.init_scripts) add_script(ucm, s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), win);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win);

  if (ws.background) {
    // The same 0–255 channels become 0–1 fractions for WebKit; for example, 51 becomes 0.2. Both
    // the view and the window get the colour, so no other colour shows around the page or before
    // it paints.
    GdkRGBA c{ws.background->r / 255.0, ws.background->g / 255.0, ws.background->b / 255.0,
              ws.background->a / 255.0};
    webkit_web_view_set_background_color(view, &c);
    set_background(window, *ws.background);
  }
  gtk_window_set_title(win->window, ws.title.c_str());
  gtk_window_set_default_size(win->window, ws.width, ws.height);
  if (ws.min_size) {
    // Zero-initialised, because only the minimum-size fields are read under GDK_HINT_MIN_SIZE.
    GdkGeometry hints{};
    hints.min_width = ws.min_size->first;
    hints.min_height = ws.min_size->second;
    gtk_window_set_geometry_hints(win->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win->window, ws.resizable);
  gtk_window_set_decorated(win->window, ws.decorations);
  // Centering takes effect when the window is first shown. restore_placement switches it off
  // before it moves the window.
  if (ws.centered) gtk_window_set_position(win->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "realize", G_CALLBACK(on_realize), win);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), win);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), win);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), win);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), win);

  // The entry is registered, and its label mirrored, before modules hear of the window and before
  // the first load. Module callbacks and load-changed handlers can therefore find it by label.
  app->windows.emplace(ws.label, std::move(entry));
  {
    std::lock_guard lock(app->labels_mu);
    app->labels.insert(ws.label);
  }
  AppHandle h = app->handle();
  for (const Module& m : app->modules)
    if (m.on_window_created) m.on_window_created(h, ws.label);

  webkit_web_view_load_uri(view, page_address(ws.page).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  // A hidden window is never presented, even when `focused` is set.
  if (ws.visible) {
    gtk_widget_show(window);
    if (ws.focused) {
      gtk_window_present(win->window);
      gtk_widget_grab_focus(GTK_WIDGET(view));
    }
  }
  return {};
}

void with_window(AppState* app, const std::string& label, std::function<void(WindowEntry*)> fn) {
  // The lookup happens when `run` executes, not when it is posted, so a window closed in between
  // is silently skipped.
  auto run = [app, label, fn = std::move(fn)] {
    if (WindowEntry* w = app->find(label)) fn(w);
  };
  // On the main thread this runs at once. From another thread it is posted, and the call returns
  // before the effect happens.
  if (on_main_thread()) run();
  else post_main(run);
}

// Converts GTK's logical coordinates to device pixels; for example, (100, 50) at scale 2 gives
// (200, 100).
Position scaled(int x, int y, int scale) { return {x * scale, y * scale}; }

WindowInfo info_of(WindowEntry* w) {
  WindowInfo info;
  GtkWidget* widget = GTK_WIDGET(w->window);
  int scale = gtk_widget_get_scale_factor(widget);
  info.label = w->label;
  info.title = gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : "";
  info.url = webkit_web_view_get_uri(w->view) ? webkit_web_view_get_uri(w->view) : "";
  info.scale_factor = scale;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  info.outer_position = scaled(x, y, scale);
  gtk_window_get_size(w->window, &width, &height);
  info.inner_size = {width * scale, height * scale};
  // Until the window is realized, there are no frame extents, so the outer values equal the inner
  // ones.
  info.outer_size = info.inner_size;
  info.inner_position = info.outer_position;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    GdkRectangle frame;
    // Frame extents include the window manager's decorations. They replace the outer position and
    // size, while the origin gives the position of the client area.
    gdk_window_get_frame_extents(gdk, &frame);
    info.outer_position = scaled(frame.x, frame.y, scale);
    info.outer_size = {frame.width * scale, frame.height * scale};
    gdk_window_get_origin(gdk, &x, &y);
    info.inner_position = scaled(x, y, scale);
  }
  info.fullscreen = w->state & GDK_WINDOW_STATE_FULLSCREEN;
  info.minimized = w->state & GDK_WINDOW_STATE_ICONIFIED;
  info.maximized = gtk_window_is_maximized(w->window);
  info.focused = gtk_window_is_active(w->window);
  info.decorated = gtk_window_get_decorated(w->window);
  info.resizable = gtk_window_get_resizable(w->window);
  // A window that cannot be resized is reported as not maximizable, whatever was asked for at
  // creation.
  info.maximizable = w->maximizable && info.resizable;
  info.minimizable = w->minimizable;
  info.closable = gtk_window_get_deletable(w->window);
  info.visible = gtk_widget_get_visible(widget);
  info.enabled = gtk_widget_get_sensitive(widget);
  info.always_on_top = w->state & GDK_WINDOW_STATE_ABOVE;
  gboolean dark = FALSE;
  // GTK's global dark-theme preference, the same for every window.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  info.theme = dark ? "dark" : "light";
  return info;
}

Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  // The monitor geometry is in logical units and is multiplied by the monitor's own scale factor.
  // A monitor with no model reports "" as its name.
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.position = {g.x * scale, g.y * scale};
  out.size = {g.width * scale, g.height * scale};
  out.scale_factor = scale;
  return out;
}

[[noreturn]] void end_process(int code) {
  // _exit skips atexit handlers and static destructors, so buffered output is flushed by hand
  // first.
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace

// ---- AppHandle ---------------------------------------------------------------------

const ShellConfig& AppHandle::config() const { return s_->config; }

void AppHandle::put_state(std::type_index t, std::shared_ptr<void> v) const {
  std::lock_guard lock(s_->state_mu);
  // One value per type: a second put replaces the first.
  s_->states[t] = std::move(v);
}

std::shared_ptr<void> AppHandle::get_state(std::type_index t) const {
  std::lock_guard lock(s_->state_mu);
  auto it = s_->states.find(t);
  // Returns null when nothing was put for this type.
  return it == s_->states.end() ? nullptr : it->second;
}

Status AppHandle::create_window(WindowSettings settings) const {
  AppState* app = s_.get();
  // `settings` is captured by reference and moved on the main thread; on_main waits, so the
  // reference stays valid until the move.
  return on_main([app, &settings] { return create_window_on_main(app, std::move(settings)); });
}

bool AppHandle::has_window(const std::string& label) const {
  // Answered from the mirror. After a posted close, the label stays until the window's destroy
  // handler runs on the main thread.
  std::lock_guard lock(s_->labels_mu);
  return s_->labels.count(label) > 0;
}

std::vector<std::string> AppHandle::window_labels() const {
  std::lock_guard lock(s_->labels_mu);
  return {s_->labels.begin(), s_->labels.end()};
}

void AppHandle::show(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) { gtk_widget_show(GTK_WIDGET(w->window)); });
}

void AppHandle::hide(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) { gtk_widget_hide(GTK_WIDGET(w->window)); });
}

void AppHandle::focus(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return;  // focusing must never show it
    gtk_window_present(w->window);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
  });
}

void AppHandle::unminimize(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) { gtk_window_deiconify(w->window); });
}

void AppHandle::close(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) {
    // Modules hear of the closing first; the destroy then reaches on_destroy, which erases the
    // entry and may end the loop.
    notify_closing(w);
    gtk_widget_destroy(GTK_WIDGET(w->window));
  });
}

void AppHandle::toggle_maximize(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) {
    if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
    else gtk_window_maximize(w->window);
  });
}

void AppHandle::toggle_devtools(const std::string& label) const {
  with_window(s_.get(), label, [](WindowEntry* w) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    // An inspector whose own web view exists counts as open and is closed; otherwise it is shown.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
  });
}

void AppHandle::reload(const std::string& label) const {
  // Never at once: asked for while WebKit reports a dead web process, the
  // load starts after WebKit has finished with the old one.
  AppState* app = s_.get();
  // Posted even when already on the main thread, for the reason given above. A window closed
  // before this runs is skipped.
  post_main([app, label] {
    if (WindowEntry* w = app->find(label)) webkit_web_view_reload(w->view);
  });
}

std::optional<WindowInfo> AppHandle::window_info(const std::string& label) const {
  AppState* app = s_.get();
  // This blocks the caller until the main thread answers, and gives nullopt for an unknown label.
  return on_main([app, &label]() -> std::optional<WindowInfo> {
    WindowEntry* w = app->find(label);
    if (!w) return std::nullopt;
    return info_of(w);
  });
}

std::optional<WindowPlacement> AppHandle::placement(const std::string& label) const {
  AppState* app = s_.get();
  return on_main([app, &label]() -> std::optional<WindowPlacement> {
    WindowEntry* w = app->find(label);
    // Before the first showing, GTK knows no placement, so there is nothing to report.
    if (!w || !w->shown) return std::nullopt;
    // `normal` is refreshed first. The current size and position are a fallback only when no plain
    // placement was ever recorded.
    remember_normal(w);
    WindowPlacement p;
    if (w->normal) {
      p = *w->normal;
    } else {
      gtk_window_get_size(w->window, &p.inner_size.width, &p.inner_size.height);
      gtk_window_get_position(w->window, &p.outer_position.x, &p.outer_position.y);
    }
    // The maximised and full-screen flags travel apart from the normal geometry, so
    // restore_placement can apply that geometry and then reapply the states.
    p.maximized = gtk_window_is_maximized(w->window);
    p.fullscreen = w->state & GDK_WINDOW_STATE_FULLSCREEN;
    p.decorated = gtk_window_get_decorated(w->window);
    return p;
  });
}

void AppHandle::restore_placement(const std::string& label, const WindowPlacement& p, bool move) const {
  with_window(s_.get(), label, [p, move](WindowEntry* w) {
    // The size is applied first. When `move` is false, the position is read back instead, so that
    // `normal` below records where the window actually is.
    gtk_window_resize(w->window, p.inner_size.width, p.inner_size.height);
    Position at = p.outer_position;
    if (move) {
      // GTK_WIN_POS_CENTER from creation would override the explicit move, so it is switched off
      // first.
      gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
      gtk_window_move(w->window, at.x, at.y);
    } else {
      gtk_window_get_position(w->window, &at.x, &at.y);
    }
    // The normal placement to save while the window opens maximised.
    w->normal = WindowPlacement{p.inner_size, at};
    gtk_window_set_decorated(w->window, p.decorated);
    if (p.maximized) gtk_window_maximize(w->window);
    if (p.fullscreen) gtk_window_fullscreen(w->window);
  });
}

std::vector<Monitor> AppHandle::monitors() const {
  return on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    return out;
  });
}

std::optional<Monitor> AppHandle::primary_monitor() const {
  return on_main([]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // When the display names no primary monitor, the first one is used; with no monitors at all,
    // the result is nullopt.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

std::optional<Position> AppHandle::cursor_position() const {
  return on_main([]() -> std::optional<Position> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    // The raw device position from the default seat's pointer, not multiplied by any scale factor,
    // unlike the window and monitor values.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Position{x, y};
  });
}

Result<std::optional<std::string>> AppHandle::save_dialog(const std::string& default_name,
                                                          const std::optional<FileFilter>& filter) const {
  // This waits on a future that only the main loop can fulfil, so waiting on the main thread would
  // block that loop forever.
  if (on_main_thread()) return Error{"a dialog cannot block the main thread"};
  using Answer = Result<std::optional<std::string>>;
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  // Capturing by reference is sound: this call does not return until the response handler has set
  // the promise.
  post_main([&] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    if (filter) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter->name.c_str());
      // Each extension becomes a glob; for example, "png" becomes "*.png". The filter is the
      // chooser's only one.
      for (const std::string& ext : filter->extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, f);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       auto* pr = static_cast<std::promise<Answer>*>(p);
                       if (response != GTK_RESPONSE_ACCEPT) {
                         // Cancel, or closing the dialog, gives an empty optional rather than an
                         // error.
                         pr->set_value(std::optional<std::string>());
                       } else if (GChars name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))}) {
                         pr->set_value(std::optional<std::string>(name.get()));
                       } else {
                         pr->set_value(Error{"the chosen location is not a local file path"});
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     &promise);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return answer.get();
}

bool AppHandle::message_dialog(const std::string& title, const std::string& message,
                               const std::string& accept_label, const std::string& decline_label) const {
  // Refused on the main thread for the same reason as save_dialog; the false result looks like a
  // decline.
  if (on_main_thread()) return false;
  std::promise<bool> promise;
  auto answer = promise.get_future();
  AppState* app = s_.get();
  post_main([&] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A long word wraps too, instead of widening the dialog past the screen.
    GList* labels = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* l = labels; l; l = l->next)
      if (GTK_IS_LABEL(l->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(l->data), PANGO_WRAP_WORD_CHAR);
    g_list_free(labels);
    // Above the main window, so that a reveal or a click there cannot bury it.
    if (WindowEntry* main = app->find("main")) gtk_window_set_transient_for(GTK_WINDOW(dialog), main->window);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), decline_label.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       // Every response other than accept counts as a decline, including closing
                       // the dialog from the window manager.
                       static_cast<std::promise<bool>*>(p)->set_value(response == GTK_RESPONSE_ACCEPT);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     &promise);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return answer.get();
}

Status AppHandle::open_url(const std::string& url) const {
  return on_main([&url]() -> Status {
    GError* raw = nullptr;
    // This runs synchronously on the main thread. On failure, the GError's message is returned,
    // with a fallback text when none was set.
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return {};
    GErrorPtr error(raw);
    return Error{error ? error->message : "the address could not be opened"};
  });
}

void AppHandle::exit(int code) const {
  AppState* app = s_.get();
  post_main([app, code] {
    // The code is set on the main thread. A later call sets it again and emits again, but quit
    // ends the loop only once.
    app->exit_code = code;
    app->emit(RunEvent::exit_requested);
    app->quit();
  });
}

void AppHandle::restart(std::string program, std::vector<std::string> args) const {
  AppState* app = s_.get();
  post_main([app, program = std::move(program), args = std::move(args)]() mutable {
    // run() executes this request after the exit event. A later call replaces an earlier request.
    app->restart.emplace(std::move(program), std::move(args));
    app->emit(RunEvent::exit_requested);
    app->quit();
  });
}

const std::vector<std::string>& AppHandle::args() const { return s_->args; }

// ---- Builder -------------------------------------------------------------------------

Builder& Builder::module(Module m) {
  // Modules keep this order for on_build, events, window callbacks and the scripts added to every
  // page.
  modules_.push_back(std::move(m));
  return *this;
}

Builder& Builder::scheme(std::string name, SchemeHandler handler) {
  // Schemes are kept in order and handed to register_schemes by build.
  schemes_.emplace_back(std::move(name), std::move(handler));
  return *this;
}

Builder& Builder::commands(CommandHandler handler) {
  // A later call replaces the earlier handler, as setup does.
  commands_ = std::move(handler);
  return *this;
}

Builder& Builder::module_commands(std::string module, ModuleHandler handler) {
  // build stores these in a map keyed by module, so for a repeated module name the last handler
  // wins.
  module_commands_.emplace_back(std::move(module), std::move(handler));
  return *this;
}

Builder& Builder::setup(std::function<Status(AppHandle)> fn) {
  setup_ = std::move(fn);
  return *this;
}

Result<AppHandle> Builder::build(ShellConfig config, std::vector<std::string> args) {
  // The calling thread becomes the main thread, so it must be the one that later calls run.
  g_main_thread = std::this_thread::get_id();
  auto app = std::make_shared<AppState>();
  app->self = app;
  app->config = std::move(config);
  app->args = std::move(args);
  app->modules = std::move(modules_);
  app->commands = std::move(commands_);
  for (auto& [name, handler] : module_commands_) app->module_commands[name] = std::move(handler);
  app->setup = std::move(setup_);
  std::vector<std::string> scheme_names;
  for (const auto& scheme : schemes_) scheme_names.push_back(scheme.first);
  // The channel gets references into AppState's grants, commands and module commands, and a
  // function that makes handles from the state.
  app->channel = std::make_unique<detail::Channel>(
      detail::CallTargets{app->config.grants, app->commands, app->module_commands,
                          [a = app.get()] { return a->handle(); }},
      std::move(scheme_names));

  // The modules first: a later process hands over to the running instance
  // and ends here, even where it could not open a display.
  AppHandle handle(app);
  for (Module& m : app->modules) {
    if (!m.on_build) continue;
    // The first module whose on_build fails stops the build; its error is prefixed with the
    // module's name, for example "name: text".
    if (Status st = m.on_build(handle); !st) return Error{m.name + ": " + st.error().text};
  }

  if (!gtk_init_check(nullptr, nullptr)) return Error{"failed to open a display"};
  renderer::choose(gdk_display_get_default());
  g_set_prgname(app->config.app_name.c_str());
  g_set_application_name(app->config.app_name.c_str());

  // Only an image with pixels and nonzero sizes is used.
  if (const IconImage& icon = app->config.window_icon; icon.rgba && icon.width && icon.height) {
    // Eight-bit RGBA with alpha, so each row is width × 4 bytes; for example, a 32×32 icon has
    // rows of 128 bytes. The pixbuf wraps the pixels without copying them and without a destroy
    // function, so `icon.rgba` must stay valid while the icon is in use.
    app->icon = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                         static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                         nullptr, nullptr);
    gtk_window_set_default_icon(app->icon);
  }

  // The page's own storage (local storage, caches) lives with the
  // application's data, outside the directories the page may reach.
  auto data_dir = paths::data_dir(app->config.bundle_id);
  auto cache_dir = paths::cache_dir(app->config.bundle_id);
  // When either directory is unknown, the context is ephemeral and no page data persists between
  // runs.
  if (data_dir && cache_dir) {
    GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", (*data_dir + "/webview").c_str(), "base-cache-directory",
        (*cache_dir + "/webview").c_str(), nullptr));
    app->context = webkit_web_context_new_with_website_data_manager(data.get());
  } else {
    app->context = webkit_web_context_new_ephemeral();
  }
  // The schemes are registered on the context before any window exists, so the first load of every
  // window can use them.
  app->schemes = detail::register_schemes(app->context, app, app->config.app_scheme, std::move(schemes_),
                                          app->channel->body_key());
  return handle;
}

// ---- the event loop ------------------------------------------------------------------------

void run(AppHandle handle, std::function<void(AppHandle, RunEvent)> on_event) {
  // `handle`, held by value here, keeps AppState alive for the whole loop and for the exit event.
  AppState* app = handle.raw();
  app->on_event = std::move(on_event);
  // High priority puts setup and the ready event ahead of default-priority idle work, including
  // posts from other threads.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* app = static_cast<AppState*>(p);
        if (app->setup) {
          if (Status st = app->setup(app->handle()); !st) {
            // A setup failure ends the process with 101, without the exit_requested or exit
            // events.
            fprintf(stderr, "Failed to setup app: %s\n", st.error().text.c_str());
            end_process(101);
          }
        }
        app->emit(RunEvent::ready);
        return G_SOURCE_REMOVE;
      },
      app, nullptr);
  // SIGTERM (a session's end, kill), SIGINT and SIGHUP ask the program to
  // quit: they end the loop as closing the last window does, so that the
  // exit event still saves what the windows and the store hold.
  for (int quit_signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        quit_signal,
        [](gpointer p) -> gboolean {
          static_cast<AppState*>(p)->quit();
          // The source stays installed; repeated signals reach quit, which ignores them after the
          // first.
          return G_SOURCE_CONTINUE;
        },
        app);
  }
  gtk_main();

  // The exit event comes after the loop has stopped. Windows may still exist when exit, restart or
  // a signal ended the loop.
  app->emit(RunEvent::exit);
  if (app->restart) {
    // The strings live in app->restart until execv, so the char pointers stay valid.
    auto& [program, args] = *app->restart;
    std::vector<char*> argv;
    // The argument list is passed as given, so its first element is what the new program sees as
    // its own name, while `program` is the path that is run.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    execv(program.c_str(), argv.data());
    // execv returns only on failure; the process then ends with the stored exit code.
    fprintf(stderr, "restart failed: %s\n", g_strerror(errno));
  }
  end_process(app->exit_code);
}

void stop(const std::string& message) {
  // Ends the process with 101, the same code as a failed setup, without running any events.
  fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

}  // namespace webview
