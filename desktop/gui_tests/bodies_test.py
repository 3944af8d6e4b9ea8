"""Request bodies of every form, from every sender, to the file scheme: each
write is either answered 204 with exactly its bytes on disk, or refused with
the file as it was, and no body ends the host. The application page's fetch
and XMLHttpRequest write Blobs and Files; what cannot be sent is refused in
the page with a text that says what to send instead; a body the page itself
did not send (a worker's, a remote page's) is refused by the host. A request
object behaves as the engine's own, whatever the page does with it, and the
key that vouches for a body goes nowhere but to the file scheme."""

import json
import os
import re
import signal
import unittest

from harness import OUTCOME_JS, HostTest, LoopbackServer, wait_until

OLD = "old content"
BLOB_FORMS = ["blob", "typed_blob", "file", "blob_of_parts", "empty_blob"]
BYTE_FORMS = ["string", "typed_array", "array_buffer", "data_view", "url_search_params"]
REFUSED_FORM_DATA = "a FormData body that holds a Blob or a File cannot be sent to tessary-fs"
KEY_HEADER = "tessary-body-key"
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

# One request object driven through each scenario, once as the page's own
# XMLHttpRequest and once as the engine's own (an about:blank frame's, which
# no script of ours wraps). A and B are two targets; "old" is in both first.
REOPEN = {
    # name: (the steps, what A may hold, what B may hold)
    "opened again, same file": (
        'x.open("POST", A); x.send(new Blob(["first"])); x.open("POST", A); x.send(new Blob(["second"]));',
        {"second"}, {"old"}),
    "opened again, other file": (
        'x.open("POST", A); x.send(new Blob(["for A"])); x.open("POST", B); x.send(new Blob(["for B"]));',
        {"old", "for A"}, {"for B"}),
    "opened again, a text sent later": (
        'x.open("POST", A); x.send(new Blob(["for A"])); x.open("POST", B); await sleep(50); x.send("text for B");',
        {"old", "for A"}, {"text for B"}),
    "aborted, sent again": (
        'x.open("POST", A); x.send(new Blob(["for A"])); x.abort(); x.send(new Blob(["again"]));',
        {"old", "for A"}, {"old"}),
    "aborted, opened again": (
        'x.open("POST", A); x.send(new Blob(["for A"])); x.abort(); x.open("POST", B); x.send(new Blob(["for B"]));',
        {"old", "for A"}, {"for B"}),
    "sent twice": ('x.open("POST", A); x.send(new Blob(["once"])); x.send(new Blob(["twice"]));', {"once"}, {"old"}),
    "a header after the send": (
        'x.open("POST", A); x.send(new Blob(["sent"])); x.setRequestHeader("X-Late", "1");', {"sent"}, {"old"}),
}

REOPEN_JS = """
  const fsUrl = (op, path) => "tessary-fs://localhost/" + op + "?path=" + encodeURIComponent(path);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const frame = document.createElement("iframe");
  document.body.append(frame);
  const WAYS = {page: XMLHttpRequest, engine: frame.contentWindow.XMLHttpRequest};
  const seed = (path) => { const x = new XMLHttpRequest(); x.open("POST", fsUrl("write", path), false); x.send("old"); };
  const readBack = async (path) => (await fetch(fsUrl("read", path))).text();
  // The events, readyStates and exceptions of one run, and what A and B
  // hold afterwards. `op` is "write", or "mkdir", which both ways answer
  // alike (the engine's own request carries no key, so its writes are
  // refused).
  const run = async (X, name, steps, op) => {
    const dir = host.paths.document + "/reopen/" + op + "/" + (X === XMLHttpRequest ? "page" : "engine") + "/" + name;
    const [a, b] = [dir + "/A", dir + "/B"];
    seed(a); seed(b);
    const A = fsUrl(op, op === "write" ? a : dir + "/made-A"), B = fsUrl(op, op === "write" ? b : dir + "/made-B");
    const x = new X(), log = [];
    for (const type of ["loadstart", "load", "loadend", "abort", "error", "timeout", "readystatechange"]) {
      x.addEventListener(type, () => log.push(type + " " + x.readyState));
      x.upload.addEventListener(type, () => log.push("upload " + type + " " + x.readyState));
    }
    try { await steps(x, A, B); } catch (e) { log.push("threw " + e.name); }
    log.push("then " + x.readyState);
    await sleep(500);
    log.push("finally " + x.readyState);
    return {log, A: await readBack(a), B: await readBack(b)};
  };
  const rows = {};
  for (const [name, steps] of SCENARIOS) {
    rows[name] = {};
    for (const [way, X] of Object.entries(WAYS))
      for (const op of ["write", "mkdir"]) rows[name][way + " " + op] = await run(X, name.replace(/\W+/g, "-"), steps, op);
  }
  report({reopen: rows});
"""


def reopen_script():
    steps = ",\n".join(f"[{json.dumps(name)}, async (x, A, B) => {{ {js} }}]" for name, (js, _, _) in REOPEN.items())
    return f"const SCENARIOS = [\n{steps}\n];\n" + REOPEN_JS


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


def body_key_of(pid):
    """The body key, as anyone who may read the host's memory finds it: in the
    text of the script that the host gives its local pages."""
    pattern = re.compile(rb'const key = "([0-9a-f]{64})";\s*const keyHeader = "Tessary-Body-Key"')
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("rw"):
                continue
            start, end = (int(n, 16) for n in fields[0].split("-"))
            try:
                mem.seek(start)
                found = pattern.search(mem.read(end - start))
            except (OSError, OverflowError):
                continue
            if found:
                return found.group(1).decode()
    return None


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
            for form in BYTE_FORMS + BLOB_FORMS:
                self.assertEqual(outcome(way, form).get("status"), 204, (way, form, outcome(way, form)))
            # Inside a Request object the FormData is out of the page's
            # sight: WebKit itself then refuses to read it.
            refusal = "Unable to read form data blob" if way == "fetch_request" else REFUSED_FORM_DATA
            self.assertIn(refusal, outcome(way, "form_data_with_blob").get("threw", ""), way)
        self.assertTrue(host.alive())

    def test_a_request_object_opened_again_or_aborted_behaves_as_the_engines_own(self):
        host = self.start_probe(reopen_script(), "--self-test")
        rows = host.wait_for_probe("reopen", timeout=120)

        def seen(run):
            # The engine's own request drops a Blob body sent to a scheme
            # other than http(s), and with it the upload events; ours sends
            # the bytes, and its upload events are those of any body.
            return [entry for entry in run["log"] if not entry.startswith("upload ")]

        for name, (_, a_may_hold, b_may_hold) in REOPEN.items():
            with self.subTest(name):
                row = rows[name]
                self.assertEqual(seen(row["page mkdir"]), seen(row["engine mkdir"]), row)
                self.assertEqual(seen(row["page write"])[-2:], seen(row["engine write"])[-2:], row)
                # Every byte on disk went with the opening that sent it.
                written = row["page write"]
                self.assertIn(written["A"], a_may_hold, row)
                self.assertIn(written["B"], b_may_hold, row)
        self.assertEqual(rows["aborted, sent again"]["page mkdir"]["log"][-3:],
                         ["threw InvalidStateError", "then 0", "finally 0"])
        self.assertTrue(host.alive())

    def test_the_body_key_goes_to_the_file_scheme_only(self):
        server = LoopbackServer({})
        self.addCleanup(server.close)
        script = OUTCOME_JS + """
          const fsUrl = "tessary-fs://localhost/write?path=" + encodeURIComponent(host.paths.document + "/k");
          const to = (path) => SERVER + path;
          const xhr = (steps) => new Promise((resolve) => {
            const x = new XMLHttpRequest();
            x.onloadend = () => resolve(x.status);
            steps(x);
          });
          const SENDS = {
            "/reopened-blob": () => xhr((x) => { x.open("POST", fsUrl); x.send(new Blob(["a"]));
                                                 x.open("POST", to("/reopened-blob"));
                                                 setTimeout(() => x.send(new Blob(["b"])), 100); }),
            "/reopened-text": () => xhr((x) => { x.open("POST", fsUrl); x.send("a");
                                                 x.open("POST", to("/reopened-text")); x.send("b"); }),
            "/xhr-blob": () => xhr((x) => { x.open("POST", to("/xhr-blob")); x.setRequestHeader("X-Page", "1");
                                            x.send(new Blob(["b"])); }),
            "/fetch-blob": () => fetch(to("/fetch-blob"), {method: "POST", body: new Blob(["b"]), headers: {"X-Page": "1"}}),
            "/fetch-request": () => fetch(new Request(to("/fetch-request"), {method: "POST", body: new Blob(["b"])})),
            "/fetch-no-cors": () => fetch(to("/fetch-no-cors"), {method: "POST", mode: "no-cors", body: "b"}),
          };
          const outcomes = {};
          for (const [path, send] of Object.entries(SENDS)) {
            try { const r = await send(); outcomes[path] = typeof r === "number" ? r : r.status; }
            catch (e) { outcomes[path] = String(e); }
          }
          report({sent: outcomes});
        """.replace("SERVER", json.dumps(server.url))
        host = self.start_probe(script, "--self-test")
        outcomes = host.wait_for_probe("sent", timeout=60)
        paths = ["/reopened-blob", "/reopened-text", "/xhr-blob", "/fetch-blob", "/fetch-request", "/fetch-no-cors"]
        self.assertEqual(set(server.posts), set(paths), outcomes)
        for path in paths:
            headers = [{name.lower(): value for name, value in h.items()} for h in server.post_headers[path]]
            self.assertEqual([h for h in headers if KEY_HEADER in h], [], path)
            self.assertEqual(server.posts[path], [b"b"], path)
        # The page's own headers do go: the key's absence is no lost header.
        self.assertEqual(server.post_headers["/xhr-blob"][0].get("X-Page"), "1")
        self.assertTrue(host.alive())

    def test_a_no_cors_write_from_the_page_is_written(self):
        script = """
          const url = (name) => "tessary-fs://localhost/write?path=" + encodeURIComponent(host.paths.document + "/" + name);
          const out = {};
          for (const [name, body] of [["text", "no-cors text"], ["blob", new Blob(["no-cors blob"])]]) {
            const r = await fetch(url(name), {method: "POST", mode: "no-cors", body});
            out[name] = {status: r.status, type: r.type};
          }
          report({nocors: out});
        """
        host = self.start_probe(script, "--self-test")
        out = host.wait_for_probe("nocors", timeout=60)
        self.assertEqual(out, {"text": {"status": 204, "type": "cors"}, "blob": {"status": 204, "type": "cors"}})
        for name, text in (("text", "no-cors text"), ("blob", "no-cors blob")):
            with open(os.path.join(self.user.documents, name)) as f:
                self.assertEqual(f.read(), text)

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

    def test_a_remote_page_holding_the_body_key_gets_no_body_read(self):
        secret = self.user.write_document("drawing.tessary", "the user's drawing")
        # The page asks for the key until the test has found it.
        page = """<!DOCTYPE html><script>
          const target = "tessary-fs://localhost/write?path=" + encodeURIComponent(SECRET);
          const tally = [];
          (async () => {
            let KEY;
            while (!KEY) {
              const r = await fetch("/key");
              if (r.ok) KEY = await r.text(); else await new Promise((resolve) => setTimeout(resolve, 100));
            }
            const headers = {"Tessary-Body-Key": KEY};
            for (const body of [() => new Blob(["overwritten"]), () => new File(["x"], "x.png"), () => "text"]) {
              try { tally.push((await fetch(target, {method: "POST", headers, body: body()})).status); }
              catch (e) { tally.push("failed"); }
              await new Promise((resolve) => {
                const x = new XMLHttpRequest();
                x.open("POST", target);
                x.setRequestHeader("Tessary-Body-Key", KEY);
                x.onloadend = () => { tally.push(x.status); resolve(); };
                x.send(body());
              });
            }
            fetch("/tally", {method: "POST", body: JSON.stringify(tally)});
          })();
        </script>"""
        server = LoopbackServer({"/remote.html": page.replace("SECRET", json.dumps(secret)).encode()})
        self.addCleanup(server.close)
        host = self.start_probe_then_go(server.url + "/remote.html")
        server.pages["/key"] = wait_until(lambda: body_key_of(host.pid), what="the body key in the host's memory").encode()
        wait_until(lambda: server.posts.get("/tally"), timeout=60, what="the remote page's tally")
        tally = json.loads(server.posts["/tally"][0])
        self.assertEqual(len(tally), 6)
        self.assertTrue(set(tally) <= {403, 0, "failed"}, tally)
        self.assertTrue(host.alive())
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)
        with open(secret) as f:
            self.assertEqual(f.read(), "the user's drawing")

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
