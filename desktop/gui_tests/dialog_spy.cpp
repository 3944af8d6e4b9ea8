// For the window tests of dialogs: preloaded into the host (LD_PRELOAD), it
// echoes what the host puts into GTK dialogs on standard error, since X shows
// a test only the window's title, not its text, buttons or filters. Lines:
//   [dialog-spy]\tmessage\t<message type>\t<text>
//   [dialog-spy]\tbutton\t<response id>\t<label>
//   [dialog-spy]\ttitle\t<title>   (of a message dialog only)
//   [dialog-spy]\tcurrent-name\t<name>   (a file chooser's proposed name)
//   [dialog-spy]\tfilter-name\t<name>
//   [dialog-spy]\tfilter-pattern\t<pattern>
// Each call is passed on unchanged to GTK. No GTK header: the few signatures
// are declared here with opaque pointers.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <string>

namespace {

// The message dialog made last, until its title is set.
std::atomic<void*> g_untitled{nullptr};

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void emit(const std::string& line) {
  std::string out = "[dialog-spy]\t" + line + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

extern "C" {

void* gtk_message_dialog_new(void* parent, int flags, int type, int buttons, const char* format, ...) {
  using Fn = void* (*)(void*, int, int, int, const char*, ...);
  static const Fn next = real<Fn>("gtk_message_dialog_new");
  std::string text;
  if (format) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      text.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, args);
      text.resize(static_cast<size_t>(n));
    }
    va_end(args);
  }
  emit("message\t" + std::to_string(type) + "\t" + text);
  void* dialog = next(parent, flags, type, buttons, "%s", text.c_str());
  g_untitled = dialog;
  return dialog;
}

void* gtk_dialog_add_button(void* dialog, const char* label, int response) {
  using Fn = void* (*)(void*, const char*, int);
  static const Fn next = real<Fn>("gtk_dialog_add_button");
  emit("button\t" + std::to_string(response) + "\t" + (label ? label : ""));
  return next(dialog, label, response);
}

void gtk_window_set_title(void* window, const char* title) {
  using Fn = void (*)(void*, const char*);
  static const Fn next = real<Fn>("gtk_window_set_title");
  void* expected = window;
  if (window && g_untitled.compare_exchange_strong(expected, nullptr))
    emit(std::string("title\t") + (title ? title : ""));
  next(window, title);
}

void gtk_file_chooser_set_current_name(void* chooser, const char* name) {
  using Fn = void (*)(void*, const char*);
  static const Fn next = real<Fn>("gtk_file_chooser_set_current_name");
  emit(std::string("current-name\t") + (name ? name : ""));
  next(chooser, name);
}

void gtk_file_filter_set_name(void* filter, const char* name) {
  using Fn = void (*)(void*, const char*);
  static const Fn next = real<Fn>("gtk_file_filter_set_name");
  emit(std::string("filter-name\t") + (name ? name : ""));
  next(filter, name);
}

void gtk_file_filter_add_pattern(void* filter, const char* pattern) {
  using Fn = void (*)(void*, const char*);
  static const Fn next = real<Fn>("gtk_file_filter_add_pattern");
  emit(std::string("filter-pattern\t") + (pattern ? pattern : ""));
  next(filter, pattern);
}

}  // extern "C"
