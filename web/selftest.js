// The host checks of the self-test: they run in order, each timed, and the
// report goes to the host with "self_test_done".

import { joinPath } from "./host.js";
import { bootEngine } from "./engine_client.js";

export const ENGINE_TIMEOUT_MS = 30_000;
export const BULK_BYTES = 8 * 1024 * 1024;

// Bytes from a small linear congruential generator: no period short enough for
// a misplaced or repeated chunk to compare equal.
export function patternedBytes(length, seed = 1) {
  const bytes = new Uint8Array(length);
  let state = seed >>> 0;
  for (let i = 0; i < length; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    bytes[i] = state >>> 24;
  }
  return bytes;
}

// Throws unless `actual` holds exactly the bytes of `expected`.
function expectSameBytes(expected, actual) {
  if (actual.length !== expected.length) {
    throw new Error(`read ${actual.length} bytes, wrote ${expected.length}`);
  }
  for (let i = 0; i < expected.length; i++) {
    if (actual[i] !== expected[i]) {
      throw new Error(`byte ${i} differs: wrote ${expected[i]}, read ${actual[i]}`);
    }
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function withTimeout(promise, ms, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function checkSyncFs(host) {
  const dir = joinPath(host.paths.document, "selftest");
  const file = joinPath(dir, "probe.bin");
  const whole = Uint8Array.from({ length: 256 }, (_, i) => i); // every byte value
  const appended = new TextEncoder().encode("appended ✓\n");

  host.fs.remove(dir); // whatever an interrupted run left behind
  host.fs.mkdir(dir);
  host.fs.writeBytes(file, whole);
  host.fs.writeBytes(file, appended, true);
  const fileInfo = host.fs.info(file);
  expect(fileInfo.exists && !fileInfo.isDirectory, `info of the file: ${JSON.stringify(fileInfo)}`);
  expect(host.fs.info(dir).isDirectory, "info does not see the directory");
  const names = host.fs.list(dir);
  expect(JSON.stringify(names) === '["probe.bin"]', `list gave ${JSON.stringify(names)}`);
  const back = host.fs.readBytes(file);
  const expected = new Uint8Array(whole.length + appended.length);
  expected.set(whole);
  expected.set(appended, whole.length);
  expectSameBytes(expected, back);
  host.fs.remove(dir);
  expect(!host.fs.info(dir).exists, "the directory is still there after remove");
  return `${back.length} bytes written, appended, listed, read back and removed in ${dir}`;
}

async function checkBulk(host, now) {
  const path = joinPath(host.paths.cache, "selftest-bulk.bin");
  const data = patternedBytes(BULK_BYTES);
  const start = now();
  await host.asyncFs.writeBytes(path, data);
  const written = now();
  const back = await host.asyncFs.readBytes(path);
  const read = now();
  expectSameBytes(data, back);
  host.fs.remove(path);
  return `${BULK_BYTES} bytes: write ${Math.round(written - start)} ms, read ${Math.round(read - written)} ms`;
}

function checkKv(host) {
  const instance = "mmkv.default";
  const key = "tessary.selftest";
  const value = `probe "quoted" \\ ✓ ${Date.now()}`;
  host.kv.set(instance, key, value);
  expect(host.kv.get(instance, key) === value, "the copy does not hold the value just set");
  expect(host.kv.keys(instance).includes(key), "keys() does not list the key just set");
  host.kv.remove(instance, key);
  expect(host.kv.get(instance, key) === undefined, "the copy still holds the removed key");
  return `set, read and removed ${instance}/${key}`;
}

async function checkEngine(boot, timeoutMs) {
  const { worker, booted } = boot();
  try {
    const answer = await withTimeout(booted, timeoutMs, `no "booted" from the engine worker within ${timeoutMs / 1000} s`);
    expect(answer.sum === 42, `the engine answered add(20, 22) = ${answer.sum}`);
    return `booted the ${answer.engine} engine: add(20, 22) = ${answer.sum}`;
  } finally {
    worker.terminate();
  }
}

// Runs every check, sends the report to the host and returns it.
// `env` stands in for the browser in tests.
export async function runSelfTest(host, env = {}) {
  const {
    boot = bootEngine,
    engineTimeoutMs = ENGINE_TIMEOUT_MS,
    now = () => performance.now(),
    userAgent = navigator.userAgent,
    log = console,
  } = env;
  const checks = [
    ["fs-sync", () => checkSyncFs(host)],
    ["bulk-8mib", () => checkBulk(host, now)],
    ["kv", () => checkKv(host)],
    ["engine", () => checkEngine(boot, engineTimeoutMs)],
  ];

  const results = [];
  for (const [name, run] of checks) {
    const start = now();
    let ok = true;
    let detail;
    try {
      detail = String(await run());
    } catch (err) {
      ok = false;
      detail = err && err.message ? err.message : String(err);
    }
    const ms = Math.round(now() - start);
    results.push({ name, ok, ms, detail });
    log.log(`[selftest] ${name} ${ok ? "ok" : "FAILED"} in ${ms} ms: ${detail}`);
  }

  const ok = results.every((check) => check.ok);
  const report = JSON.stringify({ ok, userAgent, checks: results }, null, 2);
  host.finishSelfTest(ok, report).catch((err) => log.error(`[selftest] self_test_done failed: ${err}`));
  return { ok, report };
}
