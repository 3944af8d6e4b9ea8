"""Link clicks: the URL opener's page script cancels clicks on links meant for
a new window or the system and asks its module to open them; no grant allows
that request, so nothing opens."""

import os
import time
import unittest

from harness import HostTest, executable, wait_until, window_geometry, windows_of, xdotool

REFUSED = "Command module:opener|open_url not allowed by ACL"

# Records every request the opener's script sends, synchronously, with its
# answer once it comes back. The channel keeps its messages from the page, so
# the spy watches what the page may see: the script's own argument object
# ({url}) meets Object.prototype.toJSON when the channel writes it as JSON,
# and the call's promise meets Promise.prototype.catch, which the script
# attaches to it. The refusal's text names the command.
SPY = """
  const sent = [];
  let pending = null;
  Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true, value: function () {
    const keys = Object.keys(this);
    if (keys.length === 1 && keys[0] === "url") sent.push(pending = {url: this.url});
    return this;
  }});
  const originalCatch = Promise.prototype.catch;
  Promise.prototype.catch = function (onRejected) {
    const entry = pending;
    pending = null;
    if (entry) this.then((ok) => { entry.answer = {ok}; }, (err) => { entry.answer = {err}; });
    return originalCatch.call(this, onRejected);
  };
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
"""

CONDITIONS = SPY + """
  const cases = [
    {what: "new-window link", href: "https://example.invalid/a", target: "_blank"},
    {what: "ctrl", href: "https://example.invalid/b", ctrlKey: true},
    {what: "shift", href: "http://example.invalid/c", shiftKey: true},
    {what: "mail", href: "mailto:someone@example.invalid", target: "_blank"},
    {what: "telephone", href: "tel:+10000000", target: "_blank"},
    {what: "same-window link", href: "https://example.invalid/d"},
    {what: "alt", href: "https://example.invalid/e", target: "_blank", altKey: true},
    {what: "meta", href: "https://example.invalid/f", target: "_blank", metaKey: true},
    {what: "middle button", href: "https://example.invalid/g", target: "_blank", button: 1},
    {what: "file address", href: "file:///etc/hosts", target: "_blank"},
    {what: "app address", href: "tessary://localhost/other.html", target: "_blank"},
    {what: "no address", target: "_blank"},
    {what: "already cancelled", href: "https://example.invalid/h", target: "_blank", cancelled: true},
  ];
  // Runs after the opener's listener: records what it decided, then keeps
  // every uncancelled click from navigating this page away.
  let decided = null;
  window.addEventListener("click", (e) => { decided = e.defaultPrevented; e.preventDefault(); });
  const results = {};
  for (const c of cases) {
    const link = document.createElement("a");
    if (c.href) link.href = c.href;
    if (c.target) link.target = c.target;
    const inner = document.createElement("span");  // the click lands inside the link
    inner.textContent = c.what;
    link.appendChild(inner);
    if (c.cancelled) link.addEventListener("click", (e) => e.preventDefault());
    document.body.appendChild(link);
    const before = sent.length;
    inner.dispatchEvent(new MouseEvent("click", {
      bubbles: true, cancelable: true, button: c.button || 0,
      ctrlKey: !!c.ctrlKey, shiftKey: !!c.shiftKey, altKey: !!c.altKey, metaKey: !!c.metaKey}));
    results[c.what] = {cancelled: decided, requests: sent.slice(before)};
    link.remove();
  }
  await pause(500);  // the answers to the requests
  report({results, page: location.href});
"""

REAL_CLICK = SPY + """
  const link = document.createElement("a");
  link.href = "https://example.invalid/from-link";
  link.target = "_blank";
  link.textContent = "external";
  link.style.cssText = "position:fixed;left:100px;top:100px;width:200px;height:60px;display:block;background:#fff";
  document.body.appendChild(link);
  let clicked = null;
  window.addEventListener("click", (e) => { clicked = {cancelled: e.defaultPrevented, trusted: e.isTrusted}; });
  report({linkReady: true});
  while (!clicked) await pause(50);
  await pause(1500);  // time for anything launched to show
  report({clicked, requests: sent, page: location.href});
  // The host's own way out still works: proves the handler below would record a launch.
  const control = await ipc.invoke("open_external", {url: "https://example.invalid/control"})
      .then((v) => ({ok: v}), (e) => ({err: e}));
  report({control});
"""


class LinkClickTest(HostTest):
    def start_visible(self, script):
        self.user.seed_kv({"probe": {"script": script}})
        return self.start("--self-test", exe=executable("tessary_probe"))

    def test_script_acts_only_on_the_specified_clicks(self):
        host = self.start_visible(CONDITIONS)
        seen = host.wait_for_probe("results")
        acted = {"new-window link": "https://example.invalid/a", "ctrl": "https://example.invalid/b",
                 "shift": "http://example.invalid/c", "mail": "mailto:someone@example.invalid",
                 "telephone": "tel:+10000000"}
        for what, outcome in seen.items():
            with self.subTest(what):
                if what in acted:
                    self.assertTrue(outcome["cancelled"])
                    self.assertEqual(outcome["requests"], [{"url": acted[what], "answer": {"err": REFUSED}}])
                elif what == "already cancelled":
                    self.assertEqual(outcome["requests"], [])
                else:
                    self.assertFalse(outcome["cancelled"])
                    self.assertEqual(outcome["requests"], [])
        self.assertEqual(len(seen), 13)

    def test_real_click_on_a_new_window_link_opens_nothing(self):
        marker = self.user.install_url_handler(["http", "https", "mailto"])
        host = self.start_visible(REAL_CLICK)
        host.wait_for_probe("linkReady")
        main = wait_until(lambda: windows_of(host.pid), what="main")[0]
        g = window_geometry(main)
        xdotool("mousemove", "--sync", str(g["X"] + 150), str(g["Y"] + 130))
        xdotool("click", "1")

        clicked = host.wait_for_probe("clicked")
        self.assertEqual(clicked, {"cancelled": True, "trusted": True})
        requests = host.wait_for_probe("requests")
        self.assertEqual(requests, [{"url": "https://example.invalid/from-link", "answer": {"err": REFUSED}}])
        self.assertEqual(host.wait_for_probe("page"), "tessary://localhost/", "the page stayed")
        self.assertEqual(len(windows_of(host.pid)), 1, "no new window")

        self.assertEqual(host.wait_for_probe("control"), {"ok": None})
        wait_until(lambda: os.path.exists(marker), timeout=15, what="the control launch")
        time.sleep(0.5)
        with open(marker) as f:
            self.assertEqual(f.read().split(), ["https://example.invalid/control"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
