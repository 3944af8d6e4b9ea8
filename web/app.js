// Entry of the stand-in page: shows the build stamp and the directories from
// the host object, forwards page errors, signals readiness and, when the host
// asks for it, runs the self-test.

import { getHost } from "./host.js";
import { forwardPageErrors } from "./errors.js";
import { runSelfTest } from "./selftest.js";

const SELF_TEST_DELAY_MS = 3000;

function show(id, text) {
  document.getElementById(id).textContent = text;
}

function start() {
  const host = getHost();
  if (!host) {
    show("status", "No Tessary host here: this page runs inside the Tessary desktop app.");
    console.warn("[host] window.__TESSARY_HOST__ is missing");
    return;
  }
  forwardPageErrors(window, (text) => host.logError(text));

  if (host.selfTest) {
    setTimeout(async () => {
      show("status", "Self-test running…");
      const { ok } = await runSelfTest(host);
      show("status", ok ? "Self-test passed." : "Self-test failed.");
    }, SELF_TEST_DELAY_MS);
  }

  const build = host.build || {};
  show("version", build.version ?? "");
  show("build-number", build.number ?? "");
  show("build-sha", build.sha ?? "");
  show("build-date", build.date ?? "");
  show("path-document", host.paths.document);
  show("path-cache", host.paths.cache);
  show("status", host.selfTest ? "Self-test starts in 3 s." : "Ready.");

  host.appReady().catch((err) => console.warn(`[host] app_ready failed: ${err}`));
}

start();
