import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { bootEngine } from "../web/engine_client.js";

function fakeWorker() {
  const worker = new EventTarget();
  worker.posted = [];
  worker.postMessage = (message) => worker.posted.push(message);
  worker.answer = (data) => worker.dispatchEvent(new MessageEvent("message", { data }));
  return worker;
}

test("the client boots the worker with the binding's absolute address and settles on its answer", async () => {
  const worker = fakeWorker();
  const { booted } = bootEngine({ createWorker: () => worker, base: "tessary://localhost/canvas/42?x=1" });
  assert.deepEqual(worker.posted, [{ type: "boot", url: "tessary://localhost/engine/engine_web.js" }]);
  worker.answer({ type: "event-batch" });
  worker.answer({ type: "booted", sum: 42 });
  assert.deepEqual(await booted, { type: "booted", sum: 42 });

  const failing = fakeWorker();
  const fatal = bootEngine({ createWorker: () => failing, base: "tessary://localhost/" }).booted;
  failing.answer({ type: "fatal", error: "no module" });
  await assert.rejects(fatal, { message: "engine fatal: no module" });

  const broken = fakeWorker();
  const unloaded = bootEngine({ createWorker: () => broken, base: "tessary://localhost/" }).booted;
  broken.dispatchEvent(Object.assign(new Event("error"), { message: "SyntaxError" }));
  await assert.rejects(unloaded, { message: "engine worker failed: SyntaxError" });
});

test("the worker imports the binding, which streams the module next to itself", async (t) => {
  const wasm = await readFile(new URL("../web/engine/engine_web_bg.wasm", import.meta.url));
  const fetched = [];
  t.mock.method(globalThis, "fetch", async (url) => {
    fetched.push(String(url));
    return new Response(wasm, { headers: { "Content-Type": "application/wasm" } });
  });
  t.mock.method(console, "log", () => {});
  t.mock.method(console, "error", () => {});

  // The worker's global scope.
  const posted = [];
  const scope = new EventTarget();
  scope.postMessage = (message) => posted.push(message);
  globalThis.self = scope;
  await import("../web/engine/worker.js");
  const send = (data) => scope.dispatchEvent(new MessageEvent("message", { data }));
  const answers = (count) =>
    new Promise((resolve) => {
      const poll = () => (posted.length >= count ? resolve(posted.slice()) : setTimeout(poll, 5));
      poll();
    });

  send({ type: "init", width: 100, height: 100 }); // ignored before a boot
  send({ type: "boot", url: new URL("../web/engine/missing.js", import.meta.url).href });
  send({ type: "boot", url: new URL("../web/engine/engine_web.js", import.meta.url).href });
  const [fatal, booted] = await answers(2);

  assert.equal(fatal.type, "fatal");
  assert.match(fatal.error, /missing\.js/);
  assert.deepEqual(booted, { type: "booted", engine: "stand-in", sum: 42 });
  assert.deepEqual(fetched, [new URL("../web/engine/engine_web_bg.wasm", import.meta.url).href]);
  delete globalThis.self;
});
