import init from "./engine_web.js";
self.onmessage = (e) => init(e.data);
