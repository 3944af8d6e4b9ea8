#include "webview/request_body.h"

#include "webview/channel.h"

namespace webview::request_body {

std::string page_script(std::string_view key, const std::vector<std::string>& schemes) {
  std::string table, names;
  for (const std::string& scheme : schemes) {
    table += ", \"" + scheme + ":\": true";
    names += (names.empty() ? "" : " or ") + scheme;
  }
  return R"JS((() => {
  // Taken now, before any script of the page runs. The key goes only into
  // objects without a prototype, handed to the engine's own functions, so
  // that no getter, setter or iterator the page defines later ever sees it.
  const key = ")JS" + std::string(key) + R"JS(";
  const keyHeader = ")JS" + std::string(kKeyHeader) + R"JS(";
  const ourSchemes = {__proto__: null)JS" + table + R"JS(};
  const refusedFormData = "a FormData body that holds a Blob or a File cannot be sent to )JS" + names +
         R"JS(: send the Blob or the File itself, or its bytes";
  const refusedSyncBlob = "a synchronous XMLHttpRequest cannot send a Blob or a File to )JS" + names +
         R"JS(: send its bytes (an ArrayBuffer or a typed array), or use fetch or an asynchronous request";
  const W = window;
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const apply = Reflect.apply;
  const getter = (proto, name) => uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
  // Whether `check` accepts the value: the engine's own brand checks, which
  // no property the page defines can answer in their place.
  const branded = (check) => (value) => {
    if ((typeof value !== "object" && typeof value !== "function") || value === null) return false;
    try { check(value); return true; } catch (_) { return false; }
  };
  const nativeFetch = W.fetch;
  const RequestType = W.Request, URLType = W.URL, WeakMapType = W.WeakMap;
  const TypeErrorType = W.TypeError, DOMExceptionType = W.DOMException;
  const requestUrl = getter(RequestType.prototype, "url");
  const requestMethod = getter(RequestType.prototype, "method");
  const requestHeaders = getter(RequestType.prototype, "headers");
  const requestClone = uncurry(RequestType.prototype.clone);
  const requestBytes = uncurry(RequestType.prototype.arrayBuffer);
  const headersForEach = uncurry(W.Headers.prototype.forEach);
  const formDataForEach = uncurry(W.FormData.prototype.forEach);
  const blobBytes = uncurry(W.Blob.prototype.arrayBuffer);
  const urlProtocol = getter(URLType.prototype, "protocol");
  const baseOf = getter(W.Node.prototype, "baseURI");
  const doc = W.document;
  const then = uncurry(Promise.prototype.then);
  const rejected = Promise.reject.bind(Promise);
  const stateOf = uncurry(WeakMapType.prototype.get);
  const setState = uncurry(WeakMapType.prototype.set);
  const XHR = W.XMLHttpRequest.prototype;
  const nativeOpen = XHR.open, nativeSend = XHR.send, nativeAbort = XHR.abort;
  const xhrSend = uncurry(nativeSend);
  const setHeader = uncurry(XHR.setRequestHeader);
  const isBlob = branded(getter(W.Blob.prototype, "size"));
  const formDataHas = uncurry(W.FormData.prototype.has);
  const isFormData = branded((value) => formDataHas(value, ""));
  const isStream = W.ReadableStream ? branded(getter(W.ReadableStream.prototype, "locked")) : () => false;
  const isRequest = branded(requestUrl);

  const ours = (url, base) => {
    try { return ourSchemes[urlProtocol(new URLType(url, base))] === true; } catch (_) { return false; }
  };

  // What a body is to the host: bytes that the engine hands over as they
  // are, something to read into bytes in the page first (a Blob, a File, a
  // stream), or a FormData holding a Blob, which cannot be sent.
  const BYTES = 0, READ = 1, REFUSE = 2;
  const kindOf = (body, streams) => {
    if (isBlob(body) || (streams && isStream(body))) return READ;
    if (!isFormData(body)) return BYTES;
    let holdsBlob = false;
    formDataForEach(body, (value) => { if (isBlob(value)) holdsBlob = true; });
    return holdsBlob ? REFUSE : BYTES;
  };

  // The request again with the key, and with `body` in place of its own.
  const vouched = (request, body) => {
    const headers = {__proto__: null};
    headersForEach(requestHeaders(request), (value, name) => { headers[name] = value; });
    headers[keyHeader] = key;
    const init = {__proto__: null, headers};
    if (body !== undefined) init.body = body;
    return new RequestType(request, init);
  };

  W.fetch = function fetch(input, init = undefined) {
    try {
      const body = init === undefined || init === null ? undefined : init.body;
      const request = new RequestType(input, init);
      if (!ours(requestUrl(request))) return nativeFetch(request);
      // A body that came with a Request object may hold anything.
      const kind = body !== undefined && body !== null ? kindOf(body, true) : isRequest(input) ? READ : BYTES;
      if (kind === REFUSE) return rejected(new TypeErrorType(refusedFormData));
      const method = requestMethod(request);
      if (kind === BYTES || method === "GET" || method === "HEAD") return nativeFetch(vouched(request));
      return then(requestBytes(requestClone(request)), (bytes) => nativeFetch(vouched(request, bytes)));
    } catch (error) {
      return rejected(error);
    }
  };

  // Per request: whether it goes to one of our schemes, whether it is
  // asynchronous, and which opening of it a body read in the page belongs to.
  const states = new WeakMapType();
  XHR.open = function open(method, url) {
    const result = apply(nativeOpen, this, arguments);
    const before = stateOf(states, this);
    setState(states, this, {__proto__: null, ours: ours(url, baseOf(doc)),
                            async: arguments.length < 3 || !!arguments[2],
                            round: before ? before.round + 1 : 0, reading: false});
    return result;
  };
  XHR.abort = function abort() {
    const state = stateOf(states, this);
    if (state) { state.round++; state.reading = false; }
    return apply(nativeAbort, this, arguments);
  };
  XHR.send = function send(body = null) {
    const state = stateOf(states, this);
    if (!state || !state.ours) return apply(nativeSend, this, arguments);
    if (state.reading) throw new DOMExceptionType("the request is already being sent", "InvalidStateError");
    const kind = kindOf(body, false);
    if (kind === REFUSE) throw new TypeErrorType(refusedFormData);
    if (kind === BYTES) {
      setHeader(this, keyHeader, key);
      return xhrSend(this, body);
    }
    if (!state.async) throw new TypeErrorType(refusedSyncBlob);
    // Sent once its bytes are read, unless the page has opened the request
    // again or aborted it meanwhile. A Blob that cannot be read (a File gone
    // from the disk) goes without the key and without a body, which the host
    // refuses, so that the page still gets an answer.
    const xhr = this, round = state.round;
    state.reading = true;
    const go = (bytes, vouch) => {
      if (state.round !== round) return;
      state.reading = false;
      try {
        if (vouch) setHeader(xhr, keyHeader, key);
        xhrSend(xhr, bytes);
      } catch (_) {}
    };
    then(blobBytes(body), (bytes) => go(bytes, true), () => go(null, false));
  };
})();)JS";
}

bool vouched(std::string_view header_value, std::string_view key) { return channel::same_key(header_value, key); }

}  // namespace webview::request_body
