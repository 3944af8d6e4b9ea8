// Forwards the page's uncaught errors and unhandled rejections to the host log.

export const MAX_FORWARDED_ERRORS = 50;

function textOf(value) {
  try {
    return String(value);
  } catch {
    // An object without a usable toString (e.g. one made with a null prototype).
    return Object.prototype.toString.call(value);
  }
}

function describe(value) {
  if (value instanceof Error) return `${value.message}\n${value.stack ?? ""}`;
  return textOf(value);
}

// The log text for a window "error" event or an "unhandledrejection" event.
export function formatPageError(event) {
  if (event.type === "unhandledrejection") return `[unhandledrejection] ${describe(event.reason)}`;
  if (event.error === undefined || event.error === null) {
    return `[error] ${event.message} @ ${event.filename}:${event.lineno}`;
  }
  return `[error] ${describe(event.error)}`;
}

// Listens on `target` (the window) and hands at most MAX_FORWARDED_ERRORS texts
// per page load to `send`.
export function forwardPageErrors(target, send, log = console) {
  let forwarded = 0;
  const forward = (event) => {
    if (forwarded >= MAX_FORWARDED_ERRORS) return;
    forwarded += 1;
    send(formatPageError(event));
    if (forwarded === MAX_FORWARDED_ERRORS) {
      log.warn(`[host] ${MAX_FORWARDED_ERRORS} page errors forwarded; later ones stay in the console`);
    }
  };
  target.addEventListener("error", forward);
  target.addEventListener("unhandledrejection", forward);
}
