"""Answers of the file scheme are never taken from an engine cache: a read,
an "info" and a "list" made again after a write (and again after a removal)
show the change, however the page asks. The first answers are made first
with an asynchronous XMLHttpRequest, the way that left the engine keeping
them: once kept, every later request of the same address, fetch included,
was answered from the cache."""

import json
import unittest

from harness import HostTest

# Each way answers [status, body] of a GET.
SCRIPT = """
  const base = host.paths.document + "/fresh";
  const fsUrl = (op, path) => "tessary-fs://localhost/" + op + "?path=" + encodeURIComponent(path);
  const post = async (op, path, body) => {
    const r = await fetch(fsUrl(op, path), {method: "POST", body});
    if (r.status !== 204) throw new Error(op + " " + path + ": " + r.status + " " + await r.text());
  };
  // A frame of the page's own origin: its fetch and XMLHttpRequest are the
  // engine's own, not the page's wrapped ones.
  const frame = document.createElement("iframe");
  frame.src = "about:blank";
  document.body.appendChild(frame);
  await new Promise((r) => setTimeout(r, 0));
  const xhr = (XHR, url) => new Promise((resolve) => {
    const x = new XHR();
    x.open("GET", url);
    x.onloadend = () => resolve([x.status, x.responseText]);
    x.send();
  });
  const WAYS = {
    xhr_async: (url) => xhr(XMLHttpRequest, url),
    frame_xhr_async: (url) => xhr(frame.contentWindow.XMLHttpRequest, url),
    fetch: async (url) => { const r = await fetch(url); return [r.status, await r.text()]; },
    frame_fetch: async (url) => { const r = await frame.contentWindow.fetch(url); return [r.status, await r.text()]; },
  };
  // Kept answers are used once the engine has gone round its loop (the
  // next timer); answers asked for at once come afresh anyway.
  const pause = () => new Promise((r) => setTimeout(r, 50));
  // Each sequence in a folder of its own: the engine keeps one answer per
  // address, and a request of another kind to the same address would
  // replace the kept one.
  const SEQUENCES = {
    xhr_async: ["xhr_async", "xhr_async"],
    fetch: ["fetch", "fetch"],
    frame_fetch: ["frame_fetch", "frame_fetch"],
    frame_xhr_async: ["frame_xhr_async", "frame_xhr_async"],
    "xhr_async then fetch": ["xhr_async", "fetch"],
  };
  const rows = {};
  let n = 0;
  for (const [name, [first, later]] of Object.entries(SEQUENCES)) {
    const dir = base + "/" + n++;
    await post("write", dir + "/a", "old");
    const asks = {read: fsUrl("read", dir + "/a"), info: fsUrl("info", dir + "/b"), list: fsUrl("list", dir)};
    const round = async (way) => {
      for (const [ask, url] of Object.entries(asks)) {
        (rows[name + " " + ask] ||= []).push(await WAYS[way](url));
        await pause();
      }
    };
    await round(first);
    await post("write", dir + "/a", "new");
    await post("write", dir + "/b", "b");
    await round(later);
    await post("remove", dir + "/a");
    await post("remove", dir + "/b");
    await round(later);
  }
  report({rows});
"""

LISTED = lambda *names: [200, json.dumps(list(names), separators=(",", ":"))]
INFO = lambda exists: [200, json.dumps({"exists": exists, "isDirectory": False}, separators=(",", ":"))]
NOT_FOUND = [404, '{"error":"not found"}']

# Before the write, after it, after the removal.
EXPECTED = {
    "read": [[200, "old"], [200, "new"], NOT_FOUND],
    "info": [INFO(False), INFO(True), INFO(False)],
    "list": [LISTED("a"), LISTED("a", "b"), LISTED()],
}


class FreshTest(HostTest):
    maxDiff = None

    def test_every_answer_shows_the_latest_write_whichever_way_the_page_asks(self):
        host = self.start_probe(SCRIPT, "--self-test")
        rows = host.wait_for_probe("rows", timeout=60)
        for sequence in ("xhr_async", "fetch", "frame_fetch", "frame_xhr_async", "xhr_async then fetch"):
            for ask, expected in EXPECTED.items():
                with self.subTest(sequence=sequence, ask=ask):
                    self.assertEqual(rows[f"{sequence} {ask}"], expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
