// Engine binding stand-in: streams and instantiates the engine module that
// lies next to this script, as the real binding does.

// Instantiates the module and answers what the engine computed. `input`
// replaces the module's address, as in the real binding's init.
export default async function init(input) {
  const url = input ?? new URL("engine_web_bg.wasm", import.meta.url);
  // Streaming compilation needs the answer's type to be "application/wasm".
  const { instance } = await WebAssembly.instantiateStreaming(fetch(url), {});
  return { engine: "stand-in", sum: instance.exports.add(20, 22) };
}
