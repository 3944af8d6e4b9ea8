"""The command channel whatever the page sends: every call that carries the
key is answered once and the next call still works; a call without the key
gets no answer and one short line on standard error, and a flood of them
costs neither much output nor the page its process, however often the page
loads itself again; nothing the page defines sees the key."""

import json
import os
import unittest

from harness import OUTCOME_JS, HostTest, LoopbackServer, wait_until, windows_of
from screen import capture

REPLACEMENT = "\ufffd"
WRONG_KEY = "wrong invocation key"
TOO_DEEP = "invalid args for command `kv_set`: the arguments are nested deeper than 256 levels"
CANNOT_READ = "invalid args for command `kv_set`: the arguments cannot be read: "
BULK_CALLS = 300_000
WRONG_KEY_CALLS = 1000
HELD_PER_VIEW = 4096  # the calls with a wrong key one view may leave unanswered
TOLD_DROPS = 32  # dropped calls told on standard error over a view's life
FLOOD_CALLS = HELD_PER_VIEW + 900
FLOOD_NAME_BYTES = 64 * 1024

# name -> (JavaScript that makes the call, what the page must get, or None for
# no answer at all). HIGH and LOW are the two halves of one emoji, each a lone
# surrogate; post() sends a raw message past the entry point, without the key.
CASES = {
    "value": ('ipc.invoke("kv_set", {instance: "t", key: "value", value: HIGH})', {"ok": None}),
    "key": ('ipc.invoke("kv_set", {instance: "t", key: "key" + LOW, value: "v"})', {"ok": None}),
    "instance": ('ipc.invoke("kv_set", {instance: "i" + HIGH, key: "k", value: "v"})', {"ok": None}),
    "member": ('ipc.invoke("kv_set", {instance: "t", key: "member", value: "v", ["x" + LOW]: 1})', {"ok": None}),
    "name": ('ipc.invoke("kv_set" + HIGH, {})', {"err": f"Command kv_set{REPLACEMENT} not found"}),
    "message": ('ipc.invoke("log_error", {message: "cut " + HIGH + " here"})', {"ok": None}),
    "self": ("ipc.invoke(\"kv_set\", selfReferring)", {"err": CANNOT_READ + "TypeError"}),
    "bigint": ('ipc.invoke("kv_set", {instance: "t", key: "bigint", value: 1n})', {"err": CANNOT_READ + "TypeError"}),
    "unnamed": ('ipc.invoke({toString() { throw new Error("no name"); }}, {})',
                {"err": "invalid args for command ``: the command name cannot be read: Error: no name"}),
    "at_bound": ('ipc.invoke("kv_set", {instance: "t", key: "bound", value: "v", extra: nest(255)})', {"ok": None}),
    "past_bound": ('ipc.invoke("kv_set", {instance: "t", key: "deep", value: "v", extra: nest(256)})',
                   {"err": TOO_DEEP}),
    "far_past_bound": ('ipc.invoke("kv_set", {instance: "t", key: "deeper", value: "v", extra: nest(20000)})',
                       {"err": TOO_DEEP}),
    "newline_name": ('ipc.invoke("kv_set\\n[kv] forged", {})', {"err": "Command kv_set\n[kv] forged not found"}),
    "wrong_key": ('post("0123\\nargs\\n" + JSON.stringify("kv_set\\n[kv] forged by the page") + "\\n{}")', None),
    "no_message": ('post({name: "kv_set", args: {instance: "t", key: "raw", value: "v"}})', None),
}

# What one call came to within `ms`: {ok}, {err}, or {none: true}.
SETTLED_JS = """
  const settled = (promise, ms) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve({none: true}), ms);
    promise.then((ok) => { clearTimeout(timer); resolve({ok}); },
                 (err) => { clearTimeout(timer); resolve({err: String(err)}); });
  });
"""

TABLE_JS = OUTCOME_JS + SETTLED_JS + """
  const HIGH = "\\u{1F3A8} brush".slice(0, 1), LOW = "\\u{1F3A8}".slice(1);
  const nest = (levels) => { let v = 0; for (let i = 0; i < levels; i++) v = [v]; return v; };
  const selfReferring = {instance: "t", key: "self", value: "v"};
  selfReferring.loop = selfReferring;
  const handler = window.webkit.messageHandlers.tessary;
  const post = (message) => handler.postMessage(message);
  const out = {};
  for (const [name, call, waitMs] of CALLS) {
    let answer;
    try { answer = await settled(call(), waitMs); } catch (e) { answer = {threw: String(e)}; }
    out[name] = {answer, next: await outcome("kv_set", {instance: "next", key: name, value: "v"})};
  }
  report({cases: out});
"""


def table_script():
    # A call that must go unanswered is given a little longer, so that a late
    # answer is seen.
    calls = ",\n".join(f"[{json.dumps(name)}, () => {js}, {2500 if expected is None else 10000}]"
                       for name, (js, expected) in CASES.items())
    return f"const CALLS = [\n{calls}\n];\n" + TABLE_JS


class ChannelTest(HostTest):
    maxDiff = None

    def centre_colour(self, host):
        """The colour at the middle of the host's one visible window (the
        main one, once the splash has gone), or None."""
        wids = windows_of(host.pid)
        shot = capture(wids[0]) if len(wids) == 1 else None
        return shot and shot.pixel(shot.width // 2, shot.height // 2)

    def test_every_call_with_the_key_is_answered_once_and_the_next_still_works(self):
        host = self.start_probe(table_script(), "--self-test")
        out = host.wait_for_probe("cases", timeout=90)

        for name, (_, expected) in CASES.items():
            got = out[name]
            self.assertEqual(got["next"], {"ok": None}, name)
            if expected is None:
                self.assertEqual(got["answer"], {"none": True}, name)
            elif "err" in expected and expected["err"].endswith("TypeError"):
                self.assertTrue(got["answer"].get("err", "").startswith(expected["err"]), (name, got))
            else:
                self.assertEqual(got["answer"], expected, name)

        # Lone surrogates were stored as U+FFFD; refused calls stored nothing.
        wait_until(lambda: len(self.user.read_kv().get("next", {})) == len(CASES), what="the store write")
        kv = self.user.read_kv()
        self.assertEqual(kv["t"], {"value": REPLACEMENT, "key" + REPLACEMENT: "v", "member": "v", "bound": "v"})
        self.assertEqual(kv["i" + REPLACEMENT], {"k": "v"})
        with open(os.path.join(self.user.data, "logs", "tessary.log"), encoding="utf-8") as f:
            self.assertIn(f"cut {REPLACEMENT} here\n", f.read())

        # One line for each call without the key, the name quoted on it, and
        # no line that the page wrote by way of a name.
        lines = host.stderr_lines
        dropped = [line for line in lines if WRONG_KEY in line]
        self.assertEqual(dropped, [
            '[ipc] dropped a call to "kv_set\\n[kv] forged by the page" from window "main": ' + WRONG_KEY,
            '[ipc] dropped a call to "" from window "main": ' + WRONG_KEY,
        ])
        self.assertFalse([line for line in lines if line.startswith("[kv] forged")], lines)
        self.assertTrue(host.alive())

    def test_nothing_the_page_defines_sees_the_key(self):
        script = SETTLED_JS + r"""
          const seen = [];
          const hits = Object.create(null);  // its members never meet the traps
          const hit = (trap, ...values) => { hits[trap] = (hits[trap] || 0) + 1; seen.push(values); };
          const undo = [];
          const replace = (owner, prop, descriptor) => {
            const before = Object.getOwnPropertyDescriptor(owner, prop);
            Object.defineProperty(owner, prop, {configurable: true, ...descriptor});
            undo.push(() => before ? Object.defineProperty(owner, prop, before) : delete owner[prop]);
          };
          const apply = Reflect.apply;
          // Setters and getters for every member a message might be built
          // with, on the prototypes of objects and arrays.
          for (const owner of [Object.prototype, Array.prototype])
            for (const prop of ["key", "name", "args", "bytes", "kind", "payload", "msg", "message", "text",
                                "ok", "err", "headers", "body", "method", "signal", "mode", "credentials",
                                "referrer", "referrerPolicy", "cache", "redirect", "integrity", "keepalive",
                                "priority", "duplex", "window"])
              replace(owner, prop, {get() { hit("get " + prop, this); },
                                    set(v) { hit("set " + prop, this, v); }});
          replace(Object.prototype, "then", {get() { hit("get then", this); }});
          replace(Object.prototype, "toJSON", {value: function (k) { hit("toJSON", this, k); return this; }});
          // The intrinsics a message could pass through, each wrapped.
          const wrap = (owner, prop) => {
            const original = owner[prop];
            replace(owner, prop, {writable: true, value: function (...a) {
              hit(prop, this, ...a);
              return new.target ? Reflect.construct(original, a) : apply(original, this, a);
            }});
          };
          wrap(JSON, "stringify"); wrap(JSON, "parse"); wrap(window, "String");
          wrap(Object, "defineProperty"); wrap(Object, "create"); wrap(Object, "assign");
          wrap(Function.prototype, "call"); wrap(Function.prototype, "apply"); wrap(Function.prototype, "bind");
          wrap(Promise.prototype, "then"); wrap(Promise, "reject"); wrap(Array.prototype, "join");
          wrap(String.prototype, "concat"); wrap(Object, "hasOwn");
          // ... and those a request to the file scheme could pass through.
          for (const prop of ["forEach", "get", "set", "append", "has", "entries", Symbol.iterator])
            wrap(Headers.prototype, prop);
          wrap(Request.prototype, "clone"); wrap(Request.prototype, "arrayBuffer"); wrap(Blob.prototype, "arrayBuffer");
          wrap(FormData.prototype, "forEach"); wrap(FormData.prototype, "has");
          wrap(WeakMap.prototype, "get"); wrap(WeakMap.prototype, "set"); wrap(Reflect, "apply");
          wrap(XMLHttpRequest.prototype, "setRequestHeader");
          // Without a spread of its own: the traps spread their arguments.
          const arrayIterator = Array.prototype[Symbol.iterator];
          replace(Array.prototype, Symbol.iterator, {writable: true, value: function () {
            hits["array iterator"] = (hits["array iterator"] || 0) + 1;
            seen.push([this]);
            return apply(arrayIterator, this, []);
          }});
          wrap(window, "Request"); wrap(window, "Headers"); wrap(window, "URL");
          const handler = window.webkit.messageHandlers.tessary;
          try { wrap(handler, "postMessage"); } catch (e) { hits.postMessageLocked = true; }

          // The page's own objects do reach its setters: the traps work.
          ({}).args = "control";
          const calls = [
            ["kv_set", {instance: "leak", key: "k", value: "v"}],
            ["kv_set", new Uint8Array([1, 2])],
            ["app_ready"],
            ["kv_set", {instance: "leak", key: "big", value: 1n}],
            ["kv_set", {toJSON() { return {instance: "leak", key: "own", value: "v"}; }}],
            ["no_such_command", ["a", {b: 1}]],
          ];
          const answers = [];
          for (const [name, args] of calls) {
            let answer;
            try { answer = await settled(ipc.invoke(name, args), 10000); } catch (e) { answer = {threw: String(e)}; }
            answers.push(answer);
          }
          const target = "tessary-fs://localhost/write?path=" + encodeURIComponent(host.paths.document + "/leak.bin");
          const xhr = (body, async) => new Promise((resolve) => {
            const x = new XMLHttpRequest();
            x.open("POST", target, async);
            x.onloadend = () => resolve(x.status);
            x.send(body);
            if (!async) resolve(x.status);
          });
          const requests = [
            () => fetch(target, {method: "POST", body: new Blob(["blob"])}),
            () => fetch(target, {method: "POST", body: "text", headers: {"X-Page": "1"}}),
            () => fetch(new Request(target, {method: "POST", body: new Blob(["request"])})),
            () => xhr(new Blob(["async"]), true),
            () => xhr("sync", false),
          ];
          const statuses = [];
          for (const request of requests) {
            try {
              const r = await request();
              statuses.push(typeof r === "number" ? r : r.status);
            } catch (e) { statuses.push(String(e)); }
          }
          for (const u of undo.reverse()) u();

          // Every string the traps were shown, however deep.
          const strings = [];
          const visited = new Set();
          const walk = (v, depth) => {
            if (typeof v === "string") { strings.push(v); return; }
            if ((typeof v !== "object" && typeof v !== "function") || v === null || depth > 6 || visited.has(v)) return;
            visited.add(v);
            if (v instanceof Request) walk(v.headers, depth + 1);
            if (v instanceof Headers) for (const [n, value] of v) strings.push(n, value);
            for (const k of Reflect.ownKeys(v)) {
              if (typeof k === "string") strings.push(k);
              const d = Object.getOwnPropertyDescriptor(v, k);
              if (d && "value" in d) walk(d.value, depth + 1);
            }
          };
          walk(seen, 0);
          strings.push(ipc.invoke.toString());
          // The key is 64 hexadecimal digits (a build stamp's 40 are not it).
          const hex = /[0-9a-f]{64}/i;
          report({leak: {answers, statuses, hits, shown: strings.length, leaked: strings.filter((s) => hex.test(s))}});
        """
        host = self.start_probe(script, "--self-test")
        out = host.wait_for_probe("leak", timeout=60)
        self.assertEqual(out["leaked"], [])
        # The traps were live: the page's own object reached the setter, and
        # the page's toJSON ran on its own arguments.
        self.assertGreaterEqual(out["hits"].get("set args", 0), 1, out["hits"])
        self.assertGreaterEqual(out["hits"].get("toJSON", 0), 1, out["hits"])
        self.assertGreaterEqual(out["hits"].get("get then", 0), 1, out["hits"])
        self.assertEqual(out["statuses"], [204] * 5)
        self.assertGreater(out["shown"], 0)
        answers = out["answers"]
        self.assertEqual(answers[0], {"ok": None})
        self.assertTrue(answers[1]["err"].endswith("but the IPC call used a bytes payload"), answers[1])
        self.assertEqual(answers[2], {"ok": None})
        self.assertTrue(answers[3]["err"].startswith(CANNOT_READ), answers[3])
        self.assertEqual(answers[4], {"ok": None})
        self.assertEqual(answers[5], {"err": "Command no_such_command not found"})
        wait_until(lambda: self.user.read_kv().get("leak") == {"k": "v", "own": "v"}, what="the store write")

    def test_hundreds_of_thousands_of_calls_in_one_host(self):
        # A busy page: calls in batches, half of them answered with a value,
        # half refused, every one of them answered exactly as it should be.
        script = """
          const total = TOTAL, batch = 2000;
          let resolved = 0, rejected = 0;
          const wrong = [];
          for (let sent = 0; sent < total; sent += batch) {
            const calls = [];
            for (let i = 0; i < batch; i++)
              calls.push(i % 2 ? ipc.invoke("app_ready") : ipc.invoke("no_such_command", {i}));
            for (const r of await Promise.allSettled(calls)) {
              if (r.status === "fulfilled" && r.value === null) resolved++;
              else if (r.status === "rejected" && r.reason === "Command no_such_command not found") rejected++;
              else if (wrong.length < 5) wrong.push(String(r.value || r.reason));
            }
          }
          report({bulk: {resolved, rejected, wrong}});
        """.replace("TOTAL", str(BULK_CALLS))
        host = self.start_probe(script, "--self-test")
        out = host.wait_for_probe("bulk", timeout=120)
        self.assertEqual(out, {"resolved": BULK_CALLS // 2, "rejected": BULK_CALLS // 2, "wrong": []})
        self.assertTrue(host.alive())

    def test_calls_with_a_wrong_key_stay_unanswered_however_many(self):
        # Far more than the host ever answered before; a call with the key,
        # handled after them, is answered, and the wrong ones still are not.
        script = OUTCOME_JS + """
          const handler = window.webkit.messageHandlers.tessary;
          let settled = 0;
          for (let i = 0; i < WRONG; i++)
            handler.postMessage("0123\\nargs\\n\\"kv_set\\"\\n{}").then(() => settled++, () => settled++);
          const next = await outcome("kv_set", {instance: "next", key: "k", value: "v"});
          await new Promise((resolve) => setTimeout(resolve, 2000));
          report({wrong: {settled, next}});
        """.replace("WRONG", str(WRONG_KEY_CALLS))
        host = self.start_probe(script, "--self-test")
        out = host.wait_for_probe("wrong", timeout=60)
        self.assertEqual(out, {"settled": 0, "next": {"ok": None}})
        dropped = [line for line in host.stderr_lines if line.startswith("[ipc] dropped a call")]
        self.assertEqual(len(dropped), TOLD_DROPS)
        self.assertIn('[ipc] window "main": further calls with a wrong invocation key from its pages are dropped untold',
                      host.stderr_lines)
        self.assertTrue(host.alive())

    def test_a_flood_of_calls_without_the_key_costs_little_output_and_no_reload(self):
        # Thousands of calls with long names, from the application page
        # itself and from a remote frame inside it. Past the held ones, WebKit
        # answers the calls with undefined; the page keeps its process and is
        # not loaded again; standard error takes a few dozen short lines.
        # Sends the calls; answers how many have settled once `expected` of
        # them have (or after a minute).
        flood = """
          const flood = (expected) => new Promise((resolve) => {
            const name = "n".repeat(NAME_BYTES);
            const handler = window.webkit.messageHandlers.tessary;
            let settled = 0;
            for (let i = 0; i < FLOOD; i++)
              handler.postMessage("0123\\nargs\\n" + JSON.stringify(name) + "\\n{}").then(() => settled++, () => settled++);
            const started = Date.now();
            const wait = () => settled >= expected || Date.now() - started > 60000 ? resolve(settled) : setTimeout(wait, 100);
            wait();
          });
        """.replace("NAME_BYTES", str(FLOOD_NAME_BYTES)).replace("FLOOD", str(FLOOD_CALLS))
        # The frame's calls join the page's held ones: all of its are answered.
        frame = f"<!DOCTYPE html><script>{flood}flood({FLOOD_CALLS}).then((settled) => parent.postMessage({{settled}}, '*'));</script>"
        server = LoopbackServer({"/flood.html": frame.encode()})
        self.addCleanup(server.close)
        script = OUTCOME_JS + """
          const loads = Number(localStorage.getItem("loads") || 0) + 1;
          localStorage.setItem("loads", String(loads));
          report({load: loads});
          if (loads > 1) return;
          // The page's own flood first, then a frame's.
          const own = {settled: await flood(OWN_SETTLED),
                       next: await outcome("kv_set", {instance: "next", key: "own", value: "v"})};
          const framed = new Promise((resolve) => addEventListener("message", (e) => resolve(e.data)));
          const iframe = document.createElement("iframe");
          iframe.style = "position: fixed; left: 0; top: 0; width: 40px; height: 40px; border: 0";
          iframe.src = FRAME;
          document.body.append(iframe);
          const fromFrame = await framed;
          // What the user sees: the page, still running and painting.
          document.body.style.margin = "0";
          document.body.style.height = "100vh";
          document.body.style.background = "rgb(0, 200, 0)";
          report({flood: {own, frame: fromFrame,
                          next: await outcome("kv_set", {instance: "next", key: "framed", value: "v"})}});
        """
        script = flood + script.replace("OWN_SETTLED", str(FLOOD_CALLS - HELD_PER_VIEW)).replace(
            "FRAME", json.dumps(server.url + "/flood.html"))
        host = self.start_probe(script)
        out = host.wait_for_probe("flood", timeout=120)
        self.assertEqual(out["own"], {"settled": FLOOD_CALLS - HELD_PER_VIEW, "next": {"ok": None}})
        self.assertEqual(out["frame"], {"settled": FLOOD_CALLS})
        self.assertEqual(out["next"], {"ok": None})
        wait_until(lambda: server.gets.get("/flood.html"), what="the frame's load")
        wait_until(lambda: self.centre_colour(host) == (0, 200, 0), what="the page's paint after the floods")
        self.assertEqual([p["load"] for p in host.probes() if "load" in p], [1])
        self.assertTrue(host.alive())
        told = [line for line in host.stderr_lines if line.startswith("[ipc] ")]
        self.assertEqual(len(told), TOLD_DROPS + 1, told[:3])
        self.assertLess(sum(len(line) for line in host.stderr_lines), 16 * 1024)
        self.assertIn(f'"{"n" * 64}"... ({FLOOD_NAME_BYTES} bytes)', told[0])

    def test_a_page_that_loads_itself_again_and_again_is_told_of_once(self):
        # A remote page that sends calls without the key and loads itself
        # again at once, for as long as the host runs.
        page = """<!DOCTYPE html><script>
          const handler = window.webkit.messageHandlers.tessary;
          for (let i = 0; i < 40; i++) handler.postMessage("0123\\nargs\\n\\"kv_set\\"\\n{}");
          setTimeout(() => location.reload(), 10);
        </script>"""
        server = LoopbackServer({"/reload.html": page.encode()})
        self.addCleanup(server.close)
        host = self.start_probe_then_go(server.url + "/reload.html")
        wait_until(lambda: server.gets.get("/reload.html", 0) >= 60, timeout=120, what="sixty loads")
        told = [line for line in host.stderr_lines if line.startswith("[ipc] ")]
        self.assertEqual(len(told), TOLD_DROPS + 1, told[-3:])
        self.assertLess(sum(len(line) for line in host.stderr_lines), 16 * 1024)
        self.assertTrue(host.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
