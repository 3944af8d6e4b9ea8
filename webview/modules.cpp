/*
 * Builds the plain modules: updater and dialog carry only their name, and the opener, with
 * link_clicks, also adds the page script below.
 */
#include "webview/modules.h"

namespace webview {

// Acts only on left clicks not already handled and without Meta or Alt, on links with target
// _blank or clicked with Ctrl or Shift; the href is resolved against the page's address, and only
// http, https, mailto and tel are sent on, with a refused call swallowed.
const char* const kLinkClickScript = R"JS((() => {
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    const ipc = window.__TESSARY_IPC__;
    if (ipc) ipc.invoke("module:opener|open_url", { url: url.href }).catch(() => {});
  });
})();)JS";

namespace {

Module named(std::string name) {
  Module m;
  m.name = std::move(name);
  return m;
}

}  // namespace

Module updater_module() { return named("updater"); }

Module dialog_module() { return named("dialog"); }

Module opener_module(bool link_clicks) {
  Module m = named("opener");
  if (link_clicks) m.init_scripts.push_back({kLinkClickScript, false});
  return m;
}

}  // namespace webview
