// The GTK side of the command channel: the entry point in every page, the
// judgement of which document sent a call, and the replies.
//
// Which document sent a call. WebKit hands over a page's message without
// saying which document posted it, and the view's address says only what the
// view shows now: during a redirect or a navigation it already shows the new
// address while the old document still runs and sends. So a call is judged by
// the key it carries, and WebKit chooses the key per document: it injects the
// entry point with the local key only into documents whose address is a local
// page (the script's allow-list), and the one with the remote key into every
// other document (the same list as its block-list). A document keeps the key
// it started with, whatever the view shows later. A call with the local key
// comes from a local page; one with the remote key from a remote page, which
// the grants refuse with their texts; any other call is dropped unanswered.
// Both keys are random, distinct and per process, and live only inside the
// entry point's closure, which no other document can read.
//
// Replies carry no JavaScript value. WebKit reads a reply's value with a
// JavaScript context of its own, shared by all messages, the one it made the
// message's value in; it drops that context after ten seconds without
// messages and makes a new one when it next needs one. A value made in any
// other context (a private jsc_context_new()) is read from another virtual
// machine's heap: that corrupted the allocator's heap, and the host died
// after tens of thousands of calls. The message's own context is the shared
// one only until WebKit drops it, which a late answer (after a save dialog)
// can outlive. So the answer goes as text through
// webkit_script_message_reply_return_error_message, which WebKit copies
// without JavaScriptCore, and the entry point reads it back from the
// rejection that WebKit makes of it.

#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "webview/acl.h"
#include "webview/channel.h"
#include "webview/glib_handles.h"
#include "webview/request_body.h"
#include "webview/shell_parts.h"

namespace webview::detail {
namespace {

constexpr const char* kHandlerName = "tessary";

// Calls with a wrong key whose replies one view holds unanswered. Past this
// a call's reply is let go at once, and WebKit answers it with undefined: a
// document that sends thousands of calls without the key is no page of ours
// and has no claim to silence. Ending its web process instead would cost the
// page around a flooding frame its own process, and a page that floods on
// every load would be loaded again and again.
constexpr size_t kMaxHeld = 4096;
// Dropped calls told on standard error, each in one line, over a view's
// life; one more line says that the rest go untold. Not per document: a page
// that loads itself again and again would print without end.
constexpr size_t kToldDrops = 32;
// How much of a dropped call's name its line shows.
constexpr size_t kToldNameBytes = 64;

void add_top_script(WebKitUserContentManager* ucm, const std::string& source, const gchar* const* allow,
                    const gchar* const* block) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ReplyRef = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// Holds a reference of its own to a reply, released on the main loop. Never
// copied: a copy would drop that reference twice and let WebKit answer the
// page with undefined before an asynchronous answer arrives.
struct JsReply {
  explicit JsReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  JsReply(const JsReply&) = delete;
  JsReply& operator=(const JsReply&) = delete;
  WebKitScriptMessageReply* reply;
  ~JsReply() {
    auto* r = reply;
    if (on_main_thread()) webkit_script_message_reply_unref(r);
    else post_main([r] { webkit_script_message_reply_unref(r); });
  }
};

// Main thread. The envelope {"ok": value} or {"err": text}, as text.
void send_reply(const std::shared_ptr<JsReply>& js, bool ok, const std::string& payload) {
  std::string text;
  if (ok) {
    text = "{\"ok\":" + payload + "}";
  } else {
    nlohmann::json envelope = {{"err", payload}};
    text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // WebKit reads the text as UTF-8 and turns anything else into no text,
  // which the page would take for an answer of undefined.
  webkit_script_message_reply_return_error_message(js->reply, tessary::lossy_utf8(text).c_str());
}

// The text of a message; "" when the page sent anything but a string. Read
// during the signal, while the value's context is the one WebKit made it in.
std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return data ? std::string(data, size) : std::string();
}

}  // namespace

// One view's end of the channel, owned by the view.
struct Channel::View {
  Channel* channel = nullptr;
  WebKitWebView* view = nullptr;  // the owner
  std::string label;
  // Replies of calls with a wrong key, never answered. Letting one go makes
  // WebKit answer it with undefined, so they go only once no document can
  // receive that: when the view's web process has ended, or with the view.
  std::vector<ReplyRef> held;
  size_t dropped = 0;  // calls with a wrong key over the view's life

  void hold(std::string_view name, WebKitScriptMessageReply* reply) {
    if (++dropped <= kToldDrops) {
      fprintf(stderr, "[ipc] dropped a call to %s from window %s: wrong invocation key\n",
              channel::told_name(name, kToldNameBytes).c_str(), channel::quoted(label).c_str());
    } else if (dropped == kToldDrops + 1) {
      fprintf(stderr, "[ipc] window %s: further calls with a wrong invocation key from its pages are dropped untold\n",
              channel::quoted(label).c_str());
    }
    if (held.size() < kMaxHeld) held.emplace_back(webkit_script_message_reply_ref(reply));
  }
};

Channel::Channel(CallTargets targets, std::vector<std::string> body_schemes)
    : targets_(std::move(targets)), body_schemes_(std::move(body_schemes)), local_key_(channel::random_key()),
      body_key_(channel::random_key()) {
  do remote_key_ = channel::random_key();
  while (remote_key_ == local_key_);
}

void Channel::attach(WebKitWebView* view, WebKitUserContentManager* ucm, const std::string& label) {
  auto* v = new View{this, view, label, {}, 0};
  g_object_set_data_full(G_OBJECT(view), "tessary-channel", v, [](gpointer p) { delete static_cast<View*>(p); });

  add_top_script(ucm, channel::entry_point_script(local_key_), kLocalPagePatterns, nullptr);
  add_top_script(ucm, channel::entry_point_script(remote_key_), nullptr, kLocalPagePatterns);
  add_top_script(ucm, request_body::page_script(body_key_, body_schemes_), kLocalPagePatterns, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  // Tied to the view: once it is gone, no message reaches a freed View.
  g_signal_connect_object(ucm, "script-message-with-reply-received::tessary", G_CALLBACK(on_message), view,
                          GConnectFlags(0));
  // On a failed load WebKit shows an error page of its own under the failing
  // address. At a local address (a remote page's redirect into the
  // application fails so) that page would count as a local page and get the
  // local key and the scripts meant for local pages: show none there.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) -> gboolean {
                     return uri && is_local_page(uri);
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* w, WebKitWebProcessTerminationReason, gpointer) {
                     if (auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(w), "tessary-channel")))
                       v->held.clear();
                   }),
                   nullptr);
}

int Channel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, void* data) {
  // `data` is the view (g_signal_connect_object hands over the tied object).
  auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(data), "tessary-channel"));
  if (v) v->channel->receive(*v, value, reply);
  return TRUE;
}

void Channel::receive(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  channel::Message msg = channel::read_message(message_text(value));
  bool local;
  if (channel::same_key(msg.key, local_key_)) local = true;
  else if (channel::same_key(msg.key, remote_key_)) local = false;
  else return view.hold(msg.name, reply);

  // From here on every call is answered exactly once.
  auto js = std::make_shared<JsReply>(reply);
  Invoke call(std::move(msg.name), "{}", [js](bool ok, std::string payload) {
    if (on_main_thread()) {
      send_reply(js, ok, payload);
    } else {
      post_main([js, ok, payload = std::move(payload)] { send_reply(js, ok, payload); });
    }
  });
  call.window = view.label;
  call.webview = view.label;
  const char* uri = webkit_web_view_get_uri(view.view);
  call.page_url = uri ? uri : "";
  // The view's address never decides whether the sender is local; a remote
  // sender's grant patterns see it only while it is itself remote.
  std::string_view pattern_url = local || !is_local_page(call.page_url) ? call.page_url : std::string_view();

  CheckOutcome outcome = check_call(targets_.grants, {call.name, pattern_url, call.window, call.webview}, local);
  if (!outcome.allowed) {
    call.reject(not_allowed_text(call.name));
    return;
  }
  switch (msg.kind) {
    case channel::Message::Kind::unreadable:
      call.reject(channel::invalid_args_text(call.name, msg.payload));
      return;
    case channel::Message::Kind::bytes:
      call.bytes_payload = true;
      break;
    case channel::Message::Kind::args:
      if (auto args = channel::read_args(msg.payload)) {
        call.args_json = std::move(*args);
      } else {
        call.reject(channel::invalid_args_text(call.name, args.error().text));
        return;
      }
      break;
  }

  AppHandle h = targets_.handle();
  if (is_module_call(call.name)) {
    std::string_view rest = std::string_view(call.name).substr(7);  // after "module:"
    std::string module(rest.substr(0, rest.find('|')));
    auto it = targets_.modules.find(module);
    if (it == targets_.modules.end()) call.reject(not_found_text(call.name));
    else it->second(h, call);
    return;
  }
  if (!targets_.commands || !targets_.commands(h, call)) call.reject(not_found_text(call.name));
}

}  // namespace webview::detail
