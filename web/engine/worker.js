// Engine worker stand-in: boots the engine binding whose address the page
// sends and reports what it answered. Messages are handled one at a time in
// arrival order; until an engine has booted, every message but "boot" is ignored.

let booted = null;
let chain = Promise.resolve();

async function boot(url) {
  try {
    const binding = await import(url);
    const answer = await binding.default();
    booted = binding;
    console.log("[engine] booted", answer);
    self.postMessage({ ...answer, type: "booted" });
  } catch (err) {
    const error = err && err.message ? err.message : String(err);
    console.error("[engine] boot failed:", error);
    self.postMessage({ type: "fatal", error });
  }
}

async function handle(message) {
  if (message && message.type === "boot") return boot(message.url);
  if (!booted) return;
  console.warn("[engine] the stand-in engine ignores", message && message.type);
}

self.addEventListener("message", (event) => {
  chain = chain.then(() => handle(event.data));
});
