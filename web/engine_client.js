// The page's side of the engine: owns the module worker and boots it.

export const WORKER_URL = "/engine/worker.js";
export const BINDING_URL = "/engine/engine_web.js";

// Starts a worker and posts "boot"; the promise settles with the worker's
// "booted" answer, or fails on "fatal" or when the worker script itself fails.
// `createWorker` and `base` stand in for the browser in tests.
export function bootEngine({
  createWorker = () => new Worker(WORKER_URL, { type: "module" }),
  base = location.href,
} = {}) {
  const worker = createWorker();
  const booted = new Promise((resolve, reject) => {
    worker.addEventListener("message", (event) => {
      const message = event.data;
      if (message && message.type === "booted") resolve(message);
      else if (message && message.type === "fatal") reject(new Error(`engine fatal: ${message.error}`));
    });
    worker.addEventListener("error", (event) => {
      reject(new Error(`engine worker failed: ${event.message || "the worker script did not load"}`));
    });
  });
  worker.postMessage({ type: "boot", url: new URL(BINDING_URL, base).href });
  return { worker, booted };
}
