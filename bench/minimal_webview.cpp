// The start-up peer of the host: the least a GTK/WebKitGTK program does to
// show one page from a custom scheme. One window of the main window's size,
// one web view, the page and its files read from a directory on request.
// The page's messages to the "bench" handler are printed on stdout as
// "BENCH <text>"; with --exit-on-report the program ends after the first.
// With --show-on-load the window stays hidden until the page has finished
// loading, the way the host reveals its main window, without a splash.
//
// Usage: tessary_minimal_webview <page dir> [--exit-on-report] [--show-on-load]
//                                [--query <text>]   (added to the page's address)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Options {
  std::string dir;
  bool exit_on_report = false;
  bool show_on_load = false;
  std::string query;
  GtkWidget* window = nullptr;
};

const char* type_for(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".js")) return "text/javascript";
  if (ends(".wasm")) return "application/wasm";
  return "text/html";
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* options = static_cast<const Options*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((options->dir + path).c_str(), &bytes, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type_for(path));
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const auto* options = static_cast<const Options*>(data);
  gchar* text = jsc_value_to_string(value);
  std::printf("BENCH %s\n", text);
  std::fflush(stdout);
  g_free(text);
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  if (options->exit_on_report) gtk_main_quit();
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const auto* options = static_cast<const Options*>(data);
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(options->window);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-on-report") == 0) options.exit_on_report = true;
    else if (std::strcmp(argv[i], "--show-on-load") == 0) options.show_on_load = true;
    else if (std::strcmp(argv[i], "--query") == 0 && i + 1 < argc) options.query = argv[++i];
    else options.dir = argv[i];
  }
  if (options.dir.empty()) {
    std::fprintf(stderr, "usage: %s <page dir> [--exit-on-report]\n", argv[0]);
    return 2;
  }

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", on_request, &options, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), &options);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  GtkWidget* window = options.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (options.show_on_load) {
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &options);
  } else {
    gtk_widget_show_all(window);
  }
  std::string address = "bench://localhost/" + (options.query.empty() ? "" : "?" + options.query);
  webkit_web_view_load_uri(view, address.c_str());
  gtk_main();
  return 0;
}
