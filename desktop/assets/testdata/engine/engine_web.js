export default async function init(url) {
  return WebAssembly.instantiateStreaming(fetch(new URL("engine_web_bg.wasm", import.meta.url)));
}
