"""Request bodies of every form, from every sender, to the file scheme: each
write is either answered 204 with exactly its bytes on disk, or refused with
the file as it was, and no body ends the host. The application page's fetch
and asynchronous XMLHttpRequest write Blobs and Files; what cannot be sent is
refused in the page with a text that says what to send instead; a body the
page itself did not send (a worker's) is refused by the host."""

import json
import os
import signal
import unittest

from harness import OUTCOME_JS, HostTest, LoopbackServer, wait_until

OLD = "old content"
BLOB_FORMS = ["blob", "typed_blob", "file", "blob_of_parts", "empty_blob"]
BYTE_FORMS = ["string", "typed_array", "array_buffer", "data_view", "url_search_params"]
REFUSED_FORM_DATA = "a FormData body that holds a Blob or a File cannot be sent to tessary-fs"
REFUSED_SYNC_BLOB = "a synchronous XMLHttpRequest cannot send a Blob or a File to tessary-fs"
WITHHELD = "the request's body was not taken"

# Each form is made anew for every request: a body may be read only once.
FORMS_JS = """
  const enc = new TextEncoder();
  const bytes = () => new Uint8Array([0, 1, 2, 250, 255, 10, 13, 0x80]);
  const FORMS = {
    string: () => "text \\u00e9 \\u2713\\n",
    typed_array: () => bytes(),
    array_buffer: () => bytes().buffer,
    data_view: () => new DataView(bytes().buffer, 1, 5),
    blob: () => new Blob(["blob \\u00e9 ", bytes()]),
    typed_blob: () => new Blob(["<p>typed</p>"], {type: "text/html"}),
    file: () => new File(["a file's body"], "drawing.png", {type: "image/png"}),
    blob_of_parts: () => new Blob(["a", new Blob(["inner"]), bytes(), new DataView(bytes().buffer, 2, 3)]),
    empty_blob: () => new Blob([]),
    url_search_params: () => new URLSearchParams({a: "1", b: "\\u00e9 &"}),
    form_data_with_blob: () => { const f = new FormData(); f.append("k", "v"); f.append("f", new Blob(["x"])); return f; },
  };
  // The bytes a body stands for; null for a FormData, which has no one form.
  const bytesOf = async (body) => {
    if (typeof body === "string") return enc.encode(body);
    if (body instanceof URLSearchParams) return enc.encode(body.toString());
    if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    return null;
  };
  const fsUrl = (op, path, append) =>
    "tessary-fs://localhost/" + op + "?path=" + encodeURIComponent(path) + (append ? "&append=1" : "");
"""

TABLE_JS = OUTCOME_JS + FORMS_JS + """
  const dir = host.paths.document + "/bodies";
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
  const seed = (path) => {
    const x = new XMLHttpRequest();
    x.open("POST", fsUrl("write", path), false);
    x.send(OLD);
    if (x.status !== 204) throw new Error("seeding " + path + ": " + x.status);
  };
  const readBack = async (path) => new Uint8Array(await (await fetch(fsUrl("read", path))).arrayBuffer());
  const xhr = (url, body, async) => new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("POST", url, async);
    x.onloadend = () => resolve({status: x.status, text: x.responseText});
    x.send(body);
    if (!async) resolve({status: x.status, text: x.responseText});
  });
  const WAYS = {
    fetch: (path, body) => fetch(fsUrl("write", path), {method: "POST", body})
      .then(async (r) => ({status: r.status, text: await r.text()})),
    fetch_request: (path, body) => fetch(new Request(fsUrl("write", path), {method: "POST", body}))
      .then(async (r) => ({status: r.status, text: await r.text()})),
    fetch_append: (path, body) => fetch(fsUrl("write", path, true), {method: "POST", body})
      .then(async (r) => ({status: r.status, text: await r.text()})),
    xhr_async: (path, body) => xhr(fsUrl("write", path), body, true),
    xhr_async_append: (path, body) => xhr(fsUrl("write", path, true), body, true),
    xhr_sync: (path, body) => xhr(fsUrl("write", path), body, false),
  };
  const rows = {};
  for (const way of Object.keys(WAYS)) {
    for (const form of Object.keys(FORMS)) {
      const path = dir + "/" + way + "-" + form;
      seed(path);
      let outcome;
      try { outcome = await WAYS[way](path, FORMS[form]()); } catch (e) { outcome = {threw: String(e)}; }
      const after = await readBack(path);
      const sent = await bytesOf(FORMS[form]());
      const expected = sent && (way.endsWith("append") ? new Uint8Array([...enc.encode(OLD), ...sent]) : sent);
      rows[way + " " + form] = {outcome, written: !!expected && same(after, expected),
                                kept: same(after, enc.encode(OLD))};
    }
  }
  report({table: {rows, next: await outcome("kv_set", {instance: "after", key: "table", value: "done"})}});
""".replace("OLD", json.dumps(OLD))

# Bodies the application page's own fetch and XMLHttpRequest did not send.
OTHER_SENDERS_JS = OUTCOME_JS + FORMS_JS + """
  const path = host.paths.document + "/others";
  const seed = () => {
    const x = new XMLHttpRequest();
    x.open("POST", fsUrl("write", path), false);
    x.send(OLD);
  };
  const contents = async () => (await fetch(fsUrl("read", path))).text();
  const worker = (body) => new Promise((resolve) => {
    const source = "onmessage = async (e) => { try { const r = await fetch(e.data.url, " +
      "{method: 'POST', body: e.data.body}); postMessage({status: r.status, text: await r.text()}); } " +
      "catch (err) { postMessage({threw: String(err)}); } };";
    const w = new Worker(URL.createObjectURL(new Blob([source], {type: "text/javascript"})));
    w.onmessage = (e) => { w.terminate(); resolve(e.data); };
    w.postMessage({url: fsUrl("write", path), body});
  });
  const SENDERS = {
    worker_blob: () => worker(FORMS.blob()),
    worker_array_buffer: () => worker(FORMS.array_buffer()),
  };
  const rows = {};
  for (const [name, send] of Object.entries(SENDERS)) {
    seed();
    let outcome;
    try { outcome = await send(); } catch (e) { outcome = {threw: String(e)}; }
    rows[name] = {outcome, after: await contents()};
  }
  report({others: {rows, next: await outcome("kv_set", {instance: "after", key: "others", value: "done"})}});
""".replace("OLD", json.dumps(OLD))

# A remote page posting Blob bodies to the user's file, in every mode it can.
REMOTE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Remote</title></head><body>
<script>
const target = "tessary-fs://localhost/write?path=" + encodeURIComponent(SECRET);
const tally = {};
const count = (what) => { tally[what] = (tally[what] || 0) + 1; };
const form = () => { const f = new FormData(); f.append("f", new Blob(["stolen"])); return f; };
const bodies = [() => new Blob(["overwritten"]), () => new Blob([]), () => new File(["x"], "x.png", {type: "image/png"}), form];
(async () => {
  for (let round = 0; round < 5; round++) {
    for (const body of bodies) {
      for (const mode of ["cors", "no-cors"]) {
        try { count(mode + " " + (await fetch(target, {method: "POST", mode, body: body()})).status); }
        catch (e) { count(mode + " failed"); }
      }
      await new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open("POST", target);
        x.onloadend = () => { count("xhr " + x.status); resolve(); };
        x.send(body());
      });
    }
  }
  fetch("/tally", {method: "POST", body: JSON.stringify(tally)});
})();
</script></body></html>
"""


class BodiesTest(HostTest):
    maxDiff = None

    def test_every_body_form_is_written_exactly_or_refused_with_the_file_kept(self):
        host = self.start_probe(TABLE_JS, "--self-test")
        out = host.wait_for_probe("table", timeout=120)
        rows = out["rows"]
        self.assertEqual(out["next"], {"ok": None})
        for name, row in rows.items():
            outcome = row["outcome"]
            if outcome.get("status") == 204:
                self.assertTrue(row["written"], (name, row))
            else:
                self.assertTrue("threw" in outcome or outcome.get("status", 0) >= 400, (name, row))
                self.assertTrue(row["kept"], (name, row))

        def outcome(way, form):
            return rows[f"{way} {form}"]["outcome"]

        ways = ["fetch", "fetch_request", "fetch_append", "xhr_async", "xhr_async_append", "xhr_sync"]
        for way in ways:
            for form in BYTE_FORMS + (BLOB_FORMS if way != "xhr_sync" else []):
                self.assertEqual(outcome(way, form).get("status"), 204, (way, form, outcome(way, form)))
            # Inside a Request object the FormData is out of the page's
            # sight: WebKit itself then refuses to read it.
            refusal = "Unable to read form data blob" if way == "fetch_request" else REFUSED_FORM_DATA
            self.assertIn(refusal, outcome(way, "form_data_with_blob").get("threw", ""), way)
        for form in BLOB_FORMS:
            self.assertIn(REFUSED_SYNC_BLOB, outcome("xhr_sync", form).get("threw", ""), form)
        self.assertTrue(host.alive())

    def test_bodies_the_page_did_not_send_itself_are_refused(self):
        host = self.start_probe(OTHER_SENDERS_JS, "--self-test")
        out = host.wait_for_probe("others", timeout=60)
        self.assertEqual(out["next"], {"ok": None})
        rows = out["rows"]
        for name, row in rows.items():
            self.assertEqual(row["after"], OLD, (name, row))
        for name in ("worker_blob", "worker_array_buffer"):
            self.assertEqual(rows[name]["outcome"]["status"], 415, rows[name])
            self.assertIn(WITHHELD, rows[name]["outcome"]["text"])
        self.assertTrue(host.alive())

    def test_a_remote_page_posting_blobs_leaves_the_host_running(self):
        secret = self.user.write_document("drawing.tessary", "the user's drawing")
        server = LoopbackServer({"/remote.html": REMOTE_PAGE.replace("SECRET", json.dumps(secret)).encode()})
        self.addCleanup(server.close)
        host = self.start_probe_then_go(server.url + "/remote.html")
        wait_until(lambda: server.posts.get("/tally"), timeout=60, what="the remote page's tally")
        tally = json.loads(server.posts["/tally"][0])
        # Refused before anything is read: 403 where the page may see the
        # status, an opaque answer (0) in "no-cors" mode.
        self.assertEqual(set(tally), {"cors 403", "no-cors 0", "xhr 403"}, tally)
        self.assertTrue(host.alive())
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)
        with open(secret) as f:
            self.assertEqual(f.read(), "the user's drawing")
        self.assertEqual(self.user.read_kv().get("local"), {"k": "v"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
