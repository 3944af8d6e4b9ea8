import { test } from "node:test";
import assert from "node:assert/strict";
import { runSelfTest } from "../web/selftest.js";

// A host whose files live in memory, with switches for the faults the checks
// must catch.
function memoryHost(faults = {}) {
  const files = new Map();
  const dirs = new Set(["/docs", "/cache"]);
  const kv = new Map();
  const finished = [];
  const parentOf = (path) => path.slice(0, path.lastIndexOf("/"));
  const write = (path, bytes, append) => {
    const old = append && !faults.appendReplaces ? files.get(path) ?? new Uint8Array() : new Uint8Array();
    const all = new Uint8Array(old.length + bytes.length);
    all.set(old);
    all.set(bytes, old.length);
    files.set(path, all);
  };
  const read = (path) => {
    if (!files.has(path)) throw new Error(`read ${path}: 404 {"error":"not found"}`);
    const bytes = files.get(path).slice();
    if (faults.flipByte !== undefined && bytes.length > faults.flipByte) bytes[faults.flipByte] ^= 1;
    return bytes;
  };
  const host = {
    paths: { document: "/docs", cache: "/cache" },
    fs: {
      info: (path) => ({ exists: files.has(path) || dirs.has(path), isDirectory: dirs.has(path) }),
      // sevenBit: the synchronous read loses the high bit, as a text decode would.
      readBytes: (path) => (faults.sevenBit ? read(path).map((b) => b & 0x7f) : read(path)),
      writeBytes: (path, bytes, append = false) => write(path, bytes, append),
      mkdir: (path) => dirs.add(path),
      remove: (path) => {
        for (const key of [...files.keys()]) if (key === path || key.startsWith(path + "/")) files.delete(key);
        dirs.delete(path);
      },
      list: (path) => {
        const names = [...files.keys()].filter((key) => parentOf(key) === path).map((key) => key.slice(path.length + 1));
        if (faults.listsTemp) names.push("probe.bin.tmp");
        return names.sort();
      },
    },
    asyncFs: {
      readBytes: async (path) => read(path),
      writeBytes: async (path, bytes) => write(path, bytes, false),
    },
    kv: {
      get: (instance, key) => kv.get(`${instance}/${key}`),
      keys: (instance) => [...kv.keys()].filter((k) => k.startsWith(instance + "/")).map((k) => k.slice(instance.length + 1)),
      set: (instance, key, value) => kv.set(`${instance}/${key}`, faults.kvDropsSet ? undefined : value),
      remove: (instance, key) => kv.delete(`${instance}/${key}`),
    },
    finishSelfTest: async (ok, report) => finished.push({ ok, report }),
  };
  return { host, files, dirs, finished };
}

// An engine worker stand-in that answers "boot" with `answer` (or never).
function fakeEngine(answer) {
  const state = { terminated: false, booted: 0 };
  const boot = () => {
    state.booted += 1;
    const worker = { terminate: () => (state.terminated = true) };
    if (answer === "never") return { worker, booted: new Promise(() => {}) };
    return { worker, booted: answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer) };
  };
  return { boot, state };
}

const quiet = { log() {}, error() {} };
const env = (engine, extra = {}) => ({ boot: engine.boot, userAgent: "TestAgent/1", log: quiet, ...extra });

test("a passing run reports every check in order and tells the host", async () => {
  const { host, files, dirs, finished } = memoryHost();
  const engine = fakeEngine({ type: "booted", engine: "stand-in", sum: 42 });
  const { ok, report } = await runSelfTest(host, env(engine));

  assert.equal(ok, true);
  const parsed = JSON.parse(report);
  assert.equal(report, JSON.stringify(parsed, null, 2));
  assert.deepEqual(Object.keys(parsed), ["ok", "userAgent", "checks"]);
  assert.equal(parsed.userAgent, "TestAgent/1");
  assert.deepEqual(parsed.checks.map((c) => c.name), ["fs-sync", "bulk-8mib", "kv", "engine"]);
  for (const check of parsed.checks) {
    assert.deepEqual(Object.keys(check), ["name", "ok", "ms", "detail"]);
    assert.equal(check.ok, true, check.detail);
    assert.equal(typeof check.ms, "number");
  }
  assert.deepEqual(finished, [{ ok: true, report }]);
  assert.equal(files.size, 0, "the checks leave no files behind");
  assert.deepEqual([...dirs].sort(), ["/cache", "/docs"]);
  assert.equal(engine.state.terminated, true);
});

test("each host fault fails its own check, and the rest still run", async () => {
  const cases = [
    [{ appendReplaces: true }, "fs-sync", /read 13 bytes, wrote 269/],
    [{ sevenBit: true }, "fs-sync", /byte 128 differs: wrote 128, read 0/],
    [{ listsTemp: true }, "fs-sync", /list gave \["probe.bin","probe.bin.tmp"\]/],
    [{ flipByte: 5_000_000 }, "bulk-8mib", /byte 5000000 differs/],
    [{ kvDropsSet: true }, "kv", /does not hold the value/],
  ];
  for (const [faults, failing, detail] of cases) {
    const { host, finished } = memoryHost(faults);
    const { ok, report } = await runSelfTest(host, env(fakeEngine({ engine: "stand-in", sum: 42 })));
    const checks = JSON.parse(report).checks;
    assert.equal(ok, false);
    assert.deepEqual(checks.filter((c) => !c.ok).map((c) => c.name), [failing], JSON.stringify(faults));
    assert.match(checks.find((c) => c.name === failing).detail, detail);
    assert.equal(checks.length, 4);
    assert.equal(finished[0].ok, false);
  }
});

test("the engine check fails on a fatal boot, a wrong answer or silence", async () => {
  const cases = [
    [new Error("engine fatal: no wasm"), /engine fatal: no wasm/],
    [{ engine: "stand-in", sum: 41 }, /add\(20, 22\) = 41/],
    ["never", /no "booted" from the engine worker within 0.02 s/],
  ];
  for (const [answer, detail] of cases) {
    const engine = fakeEngine(answer);
    const { report } = await runSelfTest(memoryHost().host, env(engine, { engineTimeoutMs: 20 }));
    const check = JSON.parse(report).checks[3];
    assert.equal(check.name, "engine");
    assert.equal(check.ok, false);
    assert.match(check.detail, detail);
    assert.equal(engine.state.terminated, true, "the worker is stopped after the check");
  }
});
