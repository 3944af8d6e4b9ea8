import { test } from "node:test";
import assert from "node:assert/strict";
import { createHost, extensionOf, fsUrl } from "../web/host.js";

// A synchronous XMLHttpRequest stand-in: answers from `respond(method, url, body)`
// with { status, bytes } and mimics the x-user-defined charset for reads.
function fakeXhr(respond, requests = []) {
  return class {
    open(method, url, async) {
      Object.assign(this, { method, url, async, mime: null });
    }
    overrideMimeType(mime) {
      this.mime = mime;
    }
    send(body) {
      requests.push({ method: this.method, url: this.url, async: this.async, body, mime: this.mime });
      const { status, bytes = new Uint8Array() } = respond(this.method, this.url, body);
      this.status = status;
      const userDefined = this.mime === "text/plain; charset=x-user-defined";
      this.responseText = userDefined
        ? String.fromCharCode(...Array.from(bytes, (b) => (b < 0x80 ? b : 0xf700 + b)))
        : new TextDecoder().decode(bytes);
    }
  };
}

const text = (s) => new TextEncoder().encode(s);
const hostObject = {
  build: { date: "2025-01-02T03:04:05Z", number: "7", sha: "a".repeat(40), version: "1.2.4" },
  kv: { "mmkv.default": { theme: "dark" } },
  paths: { document: "/d", cache: "/c" },
  selfTest: false,
};

function makeHost({ respond = () => ({ status: 200 }), fetch, invoke, openWindow } = {}) {
  const requests = [];
  const calls = [];
  const logged = [];
  const host = createHost(hostObject, {
    XHR: fakeXhr(respond, requests),
    fetch,
    openWindow,
    ipc: {
      invoke: (name, args) => {
        calls.push([name, args]);
        return invoke ? invoke(name, args) : Promise.resolve(null);
      },
    },
    log: { error: (m) => logged.push(m), warn: (m) => logged.push(m) },
  });
  return { host, requests, calls, logged };
}

test("file URLs percent-encode the path and mark appends", () => {
  assert.equal(fsUrl("read", "/d/a b/%&=ü"), "tessary-fs://localhost/read?path=%2Fd%2Fa%20b%2F%25%26%3D%C3%BC");
  assert.equal(fsUrl("write", "/d/x", true), "tessary-fs://localhost/write?path=%2Fd%2Fx&append=1");
});

test("the synchronous file API accepts only its one status per operation", () => {
  const cases = [
    // operation, call, method, accepted status, a refused status
    ["info", (fs) => fs.info("/d/f"), "GET", 200, 204],
    ["read", (fs) => fs.readBytes("/d/f"), "GET", 200, 206],
    ["list", (fs) => fs.list("/d"), "GET", 200, 204],
    ["write", (fs) => fs.writeBytes("/d/f", text("x")), "POST", 204, 200],
    ["mkdir", (fs) => fs.mkdir("/d/n"), "POST", 204, 200],
    ["remove", (fs) => fs.remove("/d/n"), "POST", 204, 200],
  ];
  for (const [op, call, method, accepted, refused] of cases) {
    const body = op === "info" ? '{"exists":true,"isDirectory":false}' : op === "list" ? "[]" : "";
    const ok = makeHost({ respond: () => ({ status: accepted, bytes: text(body) }) });
    call(ok.host.fs);
    assert.equal(ok.requests.length, 1, op);
    assert.equal(ok.requests[0].method, method, op);
    assert.equal(ok.requests[0].async, false, `${op} must block`);
    assert.ok(ok.requests[0].url.startsWith(`tessary-fs://localhost/${op}?path=`), op);

    const bad = makeHost({ respond: () => ({ status: refused, bytes: text(body) }) });
    assert.throws(() => call(bad.host.fs), new RegExp(`^Error: ${op} /d\\S*: ${refused} `), op);
  }
});

test("synchronous reads return every byte value and failures quote 200 characters of the body", () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  const { host, requests } = makeHost({ respond: () => ({ status: 200, bytes: all }) });
  assert.deepEqual(host.fs.readBytes("/d/f"), all);
  assert.equal(requests[0].mime, "text/plain; charset=x-user-defined");

  const long = JSON.stringify({ error: "é".repeat(300) });
  const failing = makeHost({ respond: () => ({ status: 500, bytes: text(long) }) });
  assert.throws(() => failing.host.fs.readBytes("/d/f"), { message: `read /d/f: 500 ${long.slice(0, 200)}` });
});

test("synchronous writes send the bytes and the append flag", () => {
  const { host, requests } = makeHost({ respond: () => ({ status: 204 }) });
  const bytes = text("abc");
  host.fs.writeBytes("/d/f", bytes);
  host.fs.writeBytes("/d/f", bytes, true);
  assert.equal(requests[0].url, "tessary-fs://localhost/write?path=%2Fd%2Ff");
  assert.equal(requests[1].url, "tessary-fs://localhost/write?path=%2Fd%2Ff&append=1");
  assert.equal(requests[1].body, bytes);
});

test("a network failure of a synchronous request is an error naming the operation and path", () => {
  const { host } = makeHost({
    respond: () => {
      throw new Error("NetworkError");
    },
  });
  assert.throws(() => host.fs.mkdir("/d/n"), { message: "mkdir /d/n: 0 NetworkError" });
});

test("the asynchronous file API accepts any 2xx status", async () => {
  const seen = [];
  const fetch = async (url, init) => {
    seen.push({ url, init });
    if (url.includes("missing")) return new Response('{"error":"not found"}', { status: 404 });
    if (init.method === "POST") return new Response(null, { status: 201 });
    return new Response(text("bytes"), { status: 200 });
  };
  const { host } = makeHost({ fetch });
  const body = text("payload");
  await host.asyncFs.writeBytes("/c/big", body);
  assert.deepEqual(seen[0], { url: "tessary-fs://localhost/write?path=%2Fc%2Fbig", init: { method: "POST", body } });
  assert.deepEqual(await host.asyncFs.readBytes("/c/big"), text("bytes"));
  await assert.rejects(host.asyncFs.readBytes("/c/missing"), { message: 'read /c/missing: 404 {"error":"not found"}' });
});

test("the store copy answers reads itself and sends each change without waiting", async () => {
  const { host, calls, logged } = makeHost({ invoke: () => Promise.reject("store is gone") });
  assert.equal(host.kv.get("mmkv.default", "theme"), "dark");
  assert.equal(host.kv.get("mmkv.default", "toString"), undefined);
  assert.equal(host.kv.get("nope", "theme"), undefined);

  host.kv.set("i18n", "app-language", "fr");
  assert.equal(host.kv.get("i18n", "app-language"), "fr");
  host.kv.remove("mmkv.default", "theme");
  assert.deepEqual(host.kv.keys("mmkv.default"), []);
  assert.deepEqual(hostObject.kv, { "mmkv.default": { theme: "dark" } }, "the host object stays untouched");
  assert.deepEqual(calls, [
    ["kv_set", { instance: "i18n", key: "app-language", value: "fr" }],
    ["kv_remove", { instance: "mmkv.default", key: "theme" }],
  ]);

  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(logged, ["[host] kv_set failed: store is gone", "[host] kv_remove failed: store is gone"]);
});

test("save-as passes the text after the suggested name's last dot as the extension", async () => {
  const cases = [
    ["Tessary_20250102_030405.png", "png"],
    ["frames.tar.gz", "gz"],
    ["README", ""],
    [".hidden", "hidden"],
    ["trailing.", ""],
  ];
  for (const [name, extension] of cases) assert.equal(extensionOf(name), extension, name);

  const { host, calls } = makeHost({ invoke: () => Promise.resolve(true) });
  assert.equal(await host.saveFileAs("/c/canvas_export.png", "Tessary_1.png"), true);
  assert.deepEqual(calls, [["save_file_as", { path: "/c/canvas_export.png", suggestedName: "Tessary_1.png", extension: "png" }]]);
});

test("commands: refused links open in the webview, log and readiness failures do not throw", async () => {
  const opened = [];
  const refuse = makeHost({ invoke: () => Promise.reject("refused to open http://x: https only"), openWindow: (u) => opened.push(u) });
  await refuse.host.openExternal("http://x");
  assert.deepEqual(opened, ["http://x"]);
  await refuse.host.logError("[error] boom");
  await assert.rejects(refuse.host.appReady());
  assert.deepEqual(refuse.calls.slice(1), [["log_error", { message: "[error] boom" }], ["app_ready", {}]]);

  const accept = makeHost({ openWindow: (u) => opened.push(u) });
  await accept.host.openExternal("https://example.com");
  assert.equal(opened.length, 1);

  const orphan = createHost(hostObject, { log: { error() {} } });
  await assert.rejects(orphan.finishSelfTest(true, "{}"), /command channel is missing/);
});
