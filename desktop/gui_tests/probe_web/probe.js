// Runs the script that a window test put into the store ("probe"/"script")
// and reports through the error log, whose "[page] " echo the test reads.
const host = window.__TESSARY_HOST__;
const ipc = window.__TESSARY_IPC__;
const report = (obj) => ipc.invoke("log_error", { message: "PROBE " + JSON.stringify(obj) });
const script = host && host.kv && host.kv.probe && host.kv.probe.script;
if (script) {
  const body = new Function("host", "ipc", "report", "return (async () => {" + script + "\n})();");
  body(host, ipc, report).catch((e) => report({ error: String(e && e.stack || e) }));
}
