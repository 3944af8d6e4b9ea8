// The parts of the GTK shell that live in files of their own, and what they
// share with the windows and the event loop of shell_gtk.cpp:
//   channel_gtk.cpp  the command channel: the entry point in every page, the
//                    judgement of which document sent a call, the replies;
//   scheme_gtk.cpp   the URI schemes: the application scheme, the custom
//                    schemes and the judgement of which document sent a
//                    request.
// Internal to webview_gtk. Plain C++: the WebKit types are declared here, not
// included. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "webview/webview.h"

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace webview::detail {

// ---- the event loop (shell_gtk.cpp) ------------------------------------------

bool on_main_thread();
// Runs `fn` later on the main loop; from any thread.
void post_main(std::function<void()> fn);
// The label of the window that shows `view`; "" when there is none.
const char* label_of(WebKitWebView* view);

// Local pages as WebKit matches a document's address against a user script's
// allow-list or block-list: the application origin and the file scheme (the
// same pages as is_local_page). Null-terminated, as WebKit takes it.
inline constexpr const char* kLocalPagePatterns[] = {"tessary://localhost/*", "tessary-fs://*/*", nullptr};

// ---- the command channel (channel_gtk.cpp) ---------------------------------------

// What the channel hands the calls that pass its checks to. Owned by the
// application, which outlives every window.
struct CallTargets {
  const CommandGrants& grants;
  const CommandHandler& commands;
  const std::map<std::string, ModuleHandler>& modules;
  std::function<AppHandle()> handle;
};

// The channel of one application: its two invocation keys, the key with which
// a local page vouches for the bodies of its requests to `body_schemes`
// (request_body.h), and the calls of every window's pages.
class Channel {
 public:
  Channel(CallTargets targets, std::vector<std::string> body_schemes);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Gives every page of `view` the entry point and takes its calls. Once per
  // view, before its first load and before any other user script, so that
  // the entry point is the first script of every page. `ucm` is the view's
  // content manager; `label` names the window and the webview.
  void attach(WebKitWebView* view, WebKitUserContentManager* ucm, const std::string& label);

  const std::string& body_key() const { return body_key_; }

 private:
  struct View;
  static int on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, void* data);
  void receive(View& view, JSCValue* value, WebKitScriptMessageReply* reply);

  CallTargets targets_;
  std::vector<std::string> body_schemes_;
  // Local pages get the local key, every other page the remote key: WebKit
  // chooses per document, when it injects the entry point. Only local pages
  // get the body key.
  std::string local_key_, remote_key_, body_key_;
};

// ---- URI schemes (scheme_gtk.cpp) ---------------------------------------------------

// The registered handlers; kept alive by the application for WebKit.
struct Schemes;

// Registers the application scheme (served by `app_scheme`) and the custom
// schemes with `context`, each secure and CORS-enabled. A custom scheme's
// request body is asked for only when the request carries `body_key`.
std::shared_ptr<Schemes> register_schemes(WebKitWebContext* context, std::weak_ptr<AppState> app,
                                          AppSchemeHandler app_scheme,
                                          std::vector<std::pair<std::string, SchemeHandler>> custom,
                                          std::string body_key);

}  // namespace webview::detail
