/*
 * Builds the page-side script that gives a local page's fetch and XMLHttpRequest requests to the
 * custom schemes the body key, and checks that key when such a request reaches the host.
 * page_script splices the key, the header name and the scheme list into one JavaScript text, and
 * vouched judges the header value that script sets. The two sides meet only through kKeyHeader and
 * the key string, so both must be given the same key for any body to be taken.
 */
#include "webview/request_body.h"

#include "webview/channel.h"

namespace webview::request_body {

// Builds two pieces from `schemes`: `table` lists each scheme with a trailing colon, because that
// is how URL's protocol getter writes a scheme, and `names` joins the schemes with " or " for the
// refusal message. For {"tessary-fs", "x"} the loop gives table `, "tessary-fs:": true, "x:":
// true` and names `tessary-fs or x`. With no schemes both stay empty, ourSchemes then matches no
// address, and every request goes to the engine's own fetch and send unchanged.
std::string page_script(std::string_view key, const std::vector<std::string>& schemes) {
  std::string table, names;
  // Each table entry begins with its own comma, because the spliced text follows `{__proto__:
  // null` directly inside the object literal.
  for (const std::string& scheme : schemes) {
    table += ", \"" + scheme + ":\": true";
    // Only the first scheme gets no separator; each later one is preceded by " or ", so a single
    // scheme yields just its name.
    names += (names.empty() ? "" : " or ") + scheme;
  }
  // The raw string's JS delimiter lets the script hold quotes, backslashes and `)"` without
  // escaping; only the key, header name, table and names are spliced in. The key is spliced
  // exactly once, into a constant of the enclosing arrow function, before the wrapped fetch, open
  // and send are defined, so their source never shows it. Every builtin the wrappers call is
  // captured up front, uncurried or as a getter, so prototypes replaced later cannot redirect
  // them. Except for GET and HEAD, fetch reads a Blob, File or stream body, or a passed Request's
  // body, into bytes from a clone; send reads a Blob synchronously.
  return R"JS((() => {
  // Taken now, before any script of the page runs. The key goes only into
  // objects without a prototype, handed to the engine's own functions, so
  // that no getter, setter or iterator the page defines later ever sees it.
  const key = ")JS" + std::string(key) + R"JS(";
  const keyHeader = ")JS" + std::string(kKeyHeader) + R"JS(";
  const ourSchemes = {__proto__: null)JS" + table + R"JS(};
  const refusedFormData = "a FormData body that holds a Blob or a File cannot be sent to )JS" + names +
         R"JS(: send the Blob or the File itself, or its bytes";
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
  const TypeErrorType = W.TypeError, StringType = W.String;
  const exceptionName = getter(W.DOMException.prototype, "name");
  const requestUrl = getter(RequestType.prototype, "url");
  const requestMethod = getter(RequestType.prototype, "method");
  const requestHeaders = getter(RequestType.prototype, "headers");
  const requestMode = getter(RequestType.prototype, "mode");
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
  const XHRType = W.XMLHttpRequest, XHR = XHRType.prototype;
  const nativeOpen = XHR.open, nativeSend = XHR.send;
  const xhrOpen = uncurry(nativeOpen), xhrSend = uncurry(nativeSend);
  const setHeader = uncurry(XHR.setRequestHeader);
  const overrideMimeType = uncurry(XHR.overrideMimeType);
  const xhrStatus = getter(XHR, "status"), xhrText = getter(XHR, "responseText");
  const objectUrl = URLType.createObjectURL, revokeObjectUrl = URLType.revokeObjectURL;
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const BytesType = W.Uint8Array;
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

  // The request again with the key, and with `body` in place of its own. A
  // "no-cors" request would lose the key (the engine keeps only the headers
  // that need no permission) and hide its answer, so that a refused write
  // looked like a done one: it goes as "cors", which our schemes allow.
  const vouched = (request, body) => {
    const headers = {__proto__: null};
    headersForEach(requestHeaders(request), (value, name) => { headers[name] = value; });
    headers[keyHeader] = key;
    const init = {__proto__: null, headers};
    if (requestMode(request) === "no-cors") init.mode = "cors";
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

  // A Blob's bytes, read at once: a synchronous request for its address,
  // each byte one character of the x-user-defined charset. So the request
  // that sends them goes on the page's own call to send(), and the object
  // behaves as the engine's own does, whatever the page does with it next
  // (opens it again, aborts it, sends again). Null when the Blob cannot be
  // read (a File gone from the disk).
  const bytesNow = (blob) => {
    const address = objectUrl(blob);
    try {
      const reader = new XHRType();
      xhrOpen(reader, "GET", address, false);
      overrideMimeType(reader, "text/plain; charset=x-user-defined");
      xhrSend(reader, null);
      if (xhrStatus(reader) !== 200) return null;
      const text = xhrText(reader);
      const bytes = new BytesType(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = charCodeAt(text, i) & 0xff;
      return bytes;
    } catch (_) {
      return null;
    } finally {
      revokeObjectUrl(address);
    }
  };

  // Whether a request's current opening goes to one of our schemes: set by
  // every open(), read by send(), so that the key goes only with a request
  // whose address is ours when it is sent.
  const states = new WeakMapType();
  XHR.open = function open(method, url) {
    // The address is made text once, so that the engine opens the address
    // judged here, whatever the page's object says when asked again.
    const args = {__proto__: null, length: arguments.length};
    for (let i = 0; i < arguments.length; i++) args[i] = arguments[i];
    if (arguments.length > 1 && typeof url !== "symbol") args[1] = StringType(url);
    const result = apply(nativeOpen, this, args);
    setState(states, this, arguments.length > 1 && ours(args[1], baseOf(doc)));
    return result;
  };
  // Whether send() would send now: setRequestHeader checks the same state
  // first, and then refuses the empty name without changing anything.
  const sendable = (xhr) => {
    try { setHeader(xhr, "", ""); } catch (e) {
      try { return exceptionName(e) !== "InvalidStateError"; } catch (_) { return true; }
    }
    return true;
  };
  XHR.send = function send(body = null) {
    // A request that cannot be sent now gets the engine's own exception, and
    // its Blob is not read for nothing.
    if (stateOf(states, this) !== true || !sendable(this)) return apply(nativeSend, this, arguments);
    const kind = kindOf(body, false);
    if (kind === REFUSE) throw new TypeErrorType(refusedFormData);
    if (kind === READ) {
      const bytes = bytesNow(body);
      // Without the key and the body: the host refuses it, and the page
      // still gets an answer.
      if (bytes === null) return xhrSend(this, null);
      body = bytes;
    }
    setHeader(this, keyHeader, key);
    return xhrSend(this, body);
  };
})();)JS";
}

// Returns channel::same_key's verdict unchanged, so the comparison rule lives there. The tests
// expect only the whole key to pass, and an empty, one-shorter, one-longer, doubled or
// last-character-differing value to fail.
bool vouched(std::string_view header_value, std::string_view key) { return channel::same_key(header_value, key); }

}  // namespace webview::request_body
