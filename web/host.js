// The page's adapter over the desktop host: its commands, the tessary-fs
// scheme and the key-value store. Everything the page needs from the host goes
// through the object that getHost() returns.

const FS_BASE = "tessary-fs://localhost/";
const ERROR_BODY_CHARS = 200;

export function fsUrl(op, path, append = false) {
  return FS_BASE + op + "?path=" + encodeURIComponent(path) + (append ? "&append=1" : "");
}

export function fsErrorText(op, path, status, body) {
  return `${op} ${path}: ${status} ${String(body).slice(0, ERROR_BODY_CHARS)}`;
}

// The extension that save-as passes: the text after the name's last ".".
export function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1);
}

export function joinPath(dir, name) {
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

// A synchronous request in a window cannot ask for an ArrayBuffer, so reads
// come back as text under the x-user-defined charset, one char per byte.
function binaryTextToBytes(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

function createSyncFs(XHR) {
  // Sends one blocking request and returns it once its status is `expected`.
  function request(method, op, path, { body = null, append = false, binary = false, expected }) {
    const xhr = new XHR();
    xhr.open(method, fsUrl(op, path, append), false);
    if (binary) xhr.overrideMimeType("text/plain; charset=x-user-defined");
    try {
      xhr.send(body);
    } catch (err) {
      throw new Error(fsErrorText(op, path, 0, err && err.message ? err.message : String(err)));
    }
    if (xhr.status !== expected) {
      const text = xhr.responseText || "";
      const bodyText = binary ? new TextDecoder().decode(binaryTextToBytes(text)) : text;
      throw new Error(fsErrorText(op, path, xhr.status, bodyText));
    }
    return xhr;
  }

  return {
    info(path) {
      return JSON.parse(request("GET", "info", path, { expected: 200 }).responseText);
    },
    readBytes(path) {
      return binaryTextToBytes(request("GET", "read", path, { binary: true, expected: 200 }).responseText);
    },
    writeBytes(path, bytes, append = false) {
      request("POST", "write", path, { body: bytes, append, expected: 204 });
    },
    mkdir(path) {
      request("POST", "mkdir", path, { expected: 204 });
    },
    remove(path) {
      request("POST", "remove", path, { expected: 204 });
    },
    list(path) {
      return JSON.parse(request("GET", "list", path, { expected: 200 }).responseText);
    },
  };
}

function createAsyncFs(fetchFn) {
  async function request(op, path, init) {
    const response = await fetchFn(fsUrl(op, path), init);
    if (!response.ok) {
      throw new Error(fsErrorText(op, path, response.status, await response.text()));
    }
    return response;
  }

  return {
    async readBytes(path) {
      const response = await request("read", path, { method: "GET" });
      return new Uint8Array(await response.arrayBuffer());
    },
    async writeBytes(path, bytes) {
      await request("write", path, { method: "POST", body: bytes });
    },
  };
}

// The page's own copy of the store: reads never reach the host; each change
// updates the copy and is sent without waiting, a failure is only logged.
function createKv(snapshot, invoke, log) {
  const store = {};
  for (const [instance, entries] of Object.entries(snapshot || {})) {
    store[instance] = { ...entries };
  }
  const report = (command) => (err) => log.error(`[host] ${command} failed: ${err}`);

  return {
    get(instance, key) {
      const entries = store[instance];
      return entries && Object.hasOwn(entries, key) ? entries[key] : undefined;
    },
    keys(instance) {
      return Object.keys(store[instance] || {});
    },
    set(instance, key, value) {
      // The host keeps strings only; converting here keeps the copy equal to it.
      const text = String(value);
      (store[instance] ||= {})[key] = text;
      invoke("kv_set", { instance, key, value: text }).catch(report("kv_set"));
    },
    remove(instance, key) {
      if (store[instance]) delete store[instance][key];
      invoke("kv_remove", { instance, key }).catch(report("kv_remove"));
    },
  };
}

// Builds the adapter over a host object. `env` carries the browser facilities
// so that tests can stand in for them.
export function createHost(hostObject, env) {
  const { ipc, XHR, fetch: fetchFn, openWindow, log = console } = env;
  const invoke = (name, args) => {
    if (!ipc || typeof ipc.invoke !== "function") {
      return Promise.reject("the host's command channel is missing");
    }
    try {
      return Promise.resolve(ipc.invoke(name, args));
    } catch (err) {
      return Promise.reject(err);
    }
  };

  return {
    kind: "desktop",
    paths: { document: hostObject.paths.document, cache: hostObject.paths.cache },
    build: hostObject.build,
    selfTest: hostObject.selfTest === true,
    totalMemoryBytes: hostObject.totalMemoryBytes ?? null,
    forceWebgl: hostObject.forceWebgl === true,
    fs: createSyncFs(XHR),
    asyncFs: createAsyncFs(fetchFn),
    kv: createKv(hostObject.kv, invoke, log),
    saveFileAs(path, suggestedName) {
      return invoke("save_file_as", { path, suggestedName, extension: extensionOf(suggestedName) });
    },
    async openExternal(url) {
      try {
        await invoke("open_external", { url });
      } catch (err) {
        log.warn(`[host] open_external refused, opening in the webview: ${err}`);
        if (openWindow) openWindow(url);
      }
    },
    appReady() {
      return invoke("app_ready", {});
    },
    logError(message) {
      return invoke("log_error", { message }).catch((err) => log.error(`[host] log_error failed: ${err}`));
    },
    finishSelfTest(ok, report) {
      return invoke("self_test_done", { ok, report });
    },
  };
}

let theHost;

// The page's one adapter, created at the first call; null without a host object.
export function getHost() {
  if (theHost === undefined) {
    const hostObject = window.__TESSARY_HOST__;
    theHost = hostObject
      ? createHost(hostObject, {
          ipc: window.__TESSARY_IPC__,
          XHR: window.XMLHttpRequest,
          fetch: window.fetch.bind(window),
          openWindow: (url) => window.open(url, "_blank"),
        })
      : null;
  }
  return theHost;
}
