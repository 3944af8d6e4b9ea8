"""A page of another address loaded into "main": it keeps the command entry
point, so that its calls are refused with the grants' texts, but gets no host
object and no access to the user's files."""

import json
import os
import time
import unittest

from harness import HostTest, LoopbackServer, wait_until

REMOTE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Remote</title></head><body>
<script>
(async () => {
  const ipc = window.__TESSARY_IPC__;
  const outcome = async (name, args) => {
    try { return {ok: await ipc.invoke(name, args)}; } catch (e) { return {err: String(e)}; }
  };
  const address = (op, path) => "tessary-fs://localhost/" + op + "?path=" + encodeURIComponent(path);
  const viaFetch = async (method, op, path, body) => {
    try {
      const r = await fetch(address(op, path), {method, body});
      return {status: r.status, body: await r.text()};
    } catch (e) { return {failed: String(e)}; }
  };
  const viaXhr = (method, op, path, body) => new Promise((done) => {
    const x = new XMLHttpRequest();
    x.open(method, address(op, path));
    x.onload = () => done({status: x.status, body: x.responseText});
    x.onerror = () => done({failed: "network error"});
    x.send(body);
  });
  const paths = PATHS;
  const result = {
    ipc: typeof ipc,
    host: "__TESSARY_HOST__" in window,
    kvSet: await outcome("kv_set", {instance: "remote", key: "k", value: "v"}),
    appReady: await outcome("app_ready", {}),
    title: await outcome("module:window|title", {}),
    read: await viaFetch("GET", "read", paths.secret),
    write: await viaFetch("POST", "write", paths.planted, "planted"),
    remove: await viaXhr("POST", "remove", paths.secret),
    list: await viaXhr("GET", "list", paths.documents),
  };
  await fetch("/result", {method: "POST", body: JSON.stringify(result)});
})();
</script></body></html>
"""


class RemotePageTest(HostTest):
    def test_remote_page_in_main_is_refused_everything(self):
        secret = self.user.write_document("drawing.tessary", "the user's drawing")
        planted = os.path.join(self.user.documents, "planted.txt")
        page = REMOTE_PAGE.replace("PATHS", json.dumps(
            {"secret": secret, "planted": planted, "documents": self.user.documents}))
        server = LoopbackServer({"/remote.html": page.encode()})
        self.addCleanup(server.close)

        host = self.start_probe_then_go(server.url + "/remote.html", "--self-test")
        wait_until(lambda: server.posts.get("/result"), timeout=30, what="the remote page's result")
        result = json.loads(server.posts["/result"][0])

        refused = {"error": "not allowed from this page"}
        self.assertEqual(result, {
            "ipc": "object",
            "host": False,
            "kvSet": {"err": "Command kv_set not allowed by ACL"},
            "appReady": {"err": "Command app_ready not allowed by ACL"},
            "title": {"err": "Command module:window|title not allowed by ACL"},
            "read": {"status": 403, "body": json.dumps(refused, separators=(",", ":"))},
            "write": {"status": 403, "body": json.dumps(refused, separators=(",", ":"))},
            "remove": {"status": 403, "body": json.dumps(refused, separators=(",", ":"))},
            "list": {"status": 403, "body": json.dumps(refused, separators=(",", ":"))},
        })

        # The store's writer runs 200 ms after a change: give a refused change
        # ample time to have shown up.
        wait_until(lambda: "local" in self.user.read_kv(), what="the local page's write")
        time.sleep(1)
        self.assertNotIn("remote", self.user.read_kv())
        with open(secret) as f:
            self.assertEqual(f.read(), "the user's drawing")
        self.assertFalse(os.path.exists(planted))
        self.assertTrue(host.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
