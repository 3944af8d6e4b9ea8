// The benchmark page. What it does is chosen by the store's "bench"/"mode"
// (seeded by bench/gui_bench.py); without a host object (the minimal webview
// peer) it only reports its start-up marks.
//   startup:  marks when the page finished loading and when it became
//             visible, sends "app_ready" at load like the real front end.
//   fetch:    (peer program) the engine module from the program's own custom
//             scheme against nginx: what WebKit's scheme transport costs alone.
//   exit:     ends the process (self-test mode's "self_test_done") as soon
//             as the page has loaded, for timing whole runs from outside.
//   transfer: times the engine module from the application scheme against
//             the same file from a loopback nginx, and an 8 MiB write and
//             read back through tessary-fs against PUT/GET to nginx.
//   burst:    rounds of 1,000 reads of 1 MiB files through tessary-fs at
//             once, each round when the file "go<round>" appears in the
//             documents; reports each round's time.
//   stall:    writes a large body (the store's "bytes") through tessary-fs
//             and PUTs it to nginx, while it sends "kv_set" over and over;
//             reports the worst round trips, before and during each.
// Reports arrive as "[page] BENCH {json}" on the host's stderr (or through
// the "bench" message handler of the peer program).
const host = window.__TESSARY_HOST__;
const ipc = window.__TESSARY_IPC__;
// The peer program has no store: it takes its settings from the address.
const config = (host && host.kv && host.kv.bench) ||
  Object.fromEntries(new URLSearchParams(location.search || "?mode=startup"));

const report = (obj) => {
  const text = JSON.stringify(obj);
  if (ipc) return ipc.invoke("log_error", { message: "BENCH " + text });
  window.webkit.messageHandlers.bench.postMessage(text);
  return Promise.resolve();
};

function startup() {
  const marks = {};
  const done = () => {
    if (marks.load !== undefined && marks.visible !== undefined) report({ startup: marks });
  };
  const visible = () => {
    if (marks.visible === undefined && document.visibilityState === "visible") {
      marks.visible = Date.now();
      done();
    }
  };
  visible();
  document.addEventListener("visibilitychange", visible);
  addEventListener("load", () => {
    marks.load = Date.now();
    if (ipc) ipc.invoke("app_ready", {});
    done();
  });
}

const ENGINE_SIZE = 9093319;
const BULK_SIZE = 8 * 1024 * 1024;

async function fetchBytes(url, init) {
  const r = await fetch(url, { cache: "no-store", ...init });
  if (!r.ok) throw new Error(`${init && init.method || "GET"} ${url}: ${r.status} ${await r.text()}`);
  return r.arrayBuffer();
}

async function timed(fn) {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}

function bulkBody() {
  const body = new Uint8Array(BULK_SIZE);
  for (let i = 0; i < body.length; i += 65536) crypto.getRandomValues(body.subarray(i, i + 65536));
  return body;
}

async function measure(cases) {
  const runs = Number(config.runs || 7);
  const times = Object.fromEntries(Object.keys(cases).map((k) => [k, []]));
  for (let run = -1; run < runs; ++run) {  // run -1 warms up and is not kept
    for (const [name, fn] of Object.entries(cases)) {
      const ms = await timed(fn);
      if (run >= 0) times[name].push(ms);
    }
  }
  return times;
}

const expect = (buf, size) => {
  if (buf.byteLength !== size) throw new Error(`got ${buf.byteLength} bytes, expected ${size}`);
};

function fetchCases(nginx) {
  return {
    app: async () => expect(await fetchBytes("/engine/engine_web_bg.wasm"), ENGINE_SIZE),
    nginx: async () => expect(await fetchBytes(nginx + "/engine_web_bg.wasm"), ENGINE_SIZE),
  };
}

async function transfer() {
  const nginx = config.nginx;
  const bulkPath = host.paths.document + "/bench-8mib.bin";
  const body = bulkBody();
  return measure({
    ...fetchCases(nginx),
    fs_write: async () => fetchBytes(fsUrl("write", bulkPath), { method: "POST", body }),
    fs_read: async () => expect(await fetchBytes(fsUrl("read", bulkPath)), BULK_SIZE),
    dav_put: async () => fetchBytes(nginx + "/dav/bench-8mib.bin", { method: "PUT", body }),
    dav_get: async () => expect(await fetchBytes(nginx + "/dav/bench-8mib.bin"), BULK_SIZE),
  });
}

const fsUrl = (op, path) => `tessary-fs://localhost/${op}?path=${encodeURIComponent(path)}`;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function burst() {
  const docs = host.paths.document;
  const rounds = Number(config.rounds || 4), reads = 1000, files = Number(config.files || 20);
  const exists = async (path) => (await (await fetch(fsUrl("info", path))).json()).exists;
  for (let round = 0; round < rounds; ++round) {
    while (!(await exists(`${docs}/go${round}`))) await pause(100);
    const ms = await timed(() => Promise.all(Array.from({ length: reads }, async (_, i) =>
      expect(await fetchBytes(fsUrl("read", `${docs}/burst/f${i % files}`)), 1024 * 1024))));
    await report({ burst: { round, ms } });
  }
}

// The worst "kv_set" round trip while `work` runs (and `work`'s own time,
// with its start and end on the wall clock).
async function worstRoundTrip(work) {
  const times = [];
  let done = false, workMs;
  const started = Date.now(), t0 = performance.now();
  const running = (async () => {
    try { await work(); } finally { workMs = performance.now() - t0; done = true; }
  })();
  do {
    times.push(await timed(() => ipc.invoke("kv_set", { instance: "bench", key: "ping", value: "x" })));
    await pause(5);
  } while (!done);
  await running;
  return { worst_ms: Math.max(...times), pings: times.length, work_ms: workMs, started, ended: Date.now() };
}

async function stall() {
  const bytes = Number(config.bytes);
  const body = new Uint8Array(bytes);
  for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
  const idle = await worstRoundTrip(() => pause(1000));
  const fs = await worstRoundTrip(async () => {
    const r = await fetch(fsUrl("write", host.paths.document + "/stall.bin"), { method: "POST", body });
    if (r.status !== 204) throw new Error(`write: ${r.status} ${await r.text()}`);
  });
  const dav = await worstRoundTrip(() => fetchBytes(config.nginx + "/dav/stall.bin", { method: "PUT", body }));
  return { bytes, idle, fs, dav };
}

if (config.mode === "transfer") {
  transfer().then(
    (times) => report({ transfer: times }),
    (e) => report({ error: String(e && e.stack || e) }),
  ).then(() => ipc.invoke("self_test_done", { ok: true, report: "{}" }));
} else if (config.mode === "fetch") {
  measure(fetchCases(config.nginx)).then(
    (times) => report({ fetch: times }),
    (e) => report({ error: String(e && e.stack || e) }),
  );
} else if (config.mode === "burst") {
  burst().catch((e) => report({ error: String(e && e.stack || e) }));
} else if (config.mode === "stall") {
  stall().then(
    (figures) => report({ stall: figures }),
    (e) => report({ error: String(e && e.stack || e) }),
  ).then(() => ipc.invoke("self_test_done", { ok: true, report: "{}" }));
} else if (config.mode === "exit") {
  addEventListener("load", () => ipc.invoke("self_test_done", { ok: true, report: "{}" }));
} else {
  startup();
}
