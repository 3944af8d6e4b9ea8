"""The main window's page when its web process dies: the page is loaded
again, once for each death, with one line on standard error; a self-test run
ends with status 1 instead."""

import os
import re
import signal
import time
import unittest

from harness import HostTest, descendants, program_of, wait_until, window_geometry, windows_of
from screen import capture

MAIN_WIDTH = 1280

# Each load of the probe page counts itself and paints itself red on its
# first load and green on every later one, so that a screenshot tells a page
# loaded again from the one the web process had painted before it died.
LOADS_JS = """
  const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
  sessionStorage.setItem("loads", String(loads));
  document.body.style.margin = "0";
  document.body.style.height = "100vh";
  document.body.style.background = loads === 1 ? "rgb(200, 0, 0)" : "rgb(0, 200, 0)";
  document.getElementById("status").textContent = "load " + loads;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  report({load: loads});
"""

TERMINATED = re.compile(r'^\[webview\] the web process of window "main" crashed; ')


def web_processes(pid):
    return [p for p in descendants(pid) if program_of(p) == "WebKitWebProcess"]


class WebProcessTest(HostTest):
    def kill_web_processes(self, host):
        """Kills every web process of the host. In these tests "main" is its
        only window by then, so its page's process is among them."""
        found = wait_until(lambda: web_processes(host.pid), what="a web process")
        for p in found:
            os.kill(p, signal.SIGKILL)
        return found

    def loads(self, host):
        return [p["load"] for p in host.probes() if "load" in p]

    def main_window(self, host):
        """The window of "main" once the reveal has shown it and closed the
        splash, else None."""
        wids = windows_of(host.pid)
        if len(wids) != 1 or window_geometry(wids[0]).get("WIDTH") != MAIN_WIDTH:
            return None
        return wids[0]

    def centre_colour(self, host):
        shot = capture(self.main_window(host))
        return shot and shot.pixel(shot.width // 2, shot.height // 2)

    def test_main_page_is_loaded_again_once_after_its_web_process_dies(self):
        host = self.start_probe(LOADS_JS + 'await ipc.invoke("app_ready", {});')
        self.assertEqual(host.wait_for_probe("load"), 1)
        wait_until(lambda: self.main_window(host), timeout=20, what="the reveal")
        wait_until(lambda: self.centre_colour(host) == (200, 0, 0), what="the first load's paint")

        self.kill_web_processes(host)
        wait_until(lambda: self.loads(host) == [1, 2], timeout=30, what="the page to load again")
        # What the user sees is the page, painted again by a new process.
        wait_until(lambda: self.centre_colour(host) == (0, 200, 0), what="the second load's paint")
        time.sleep(2)  # a second reload or line would show by now
        self.assertEqual(self.loads(host), [1, 2])
        lines = [line for line in host.stderr_lines if TERMINATED.search(line)]
        self.assertEqual(lines, ['[webview] the web process of window "main" crashed; reloading the page'])
        self.assertTrue(host.alive())

    def test_self_test_run_ends_with_status_1_when_the_web_process_dies(self):
        host = self.start_probe(LOADS_JS, "--self-test")
        self.assertEqual(host.wait_for_probe("load"), 1)
        self.kill_web_processes(host)
        self.assertEqual(host.wait(timeout=30), 1, host.stderr())
        lines = [line for line in host.stderr_lines if TERMINATED.search(line)]
        self.assertEqual(lines, ['[webview] the web process of window "main" crashed; the self-test fails'])
        self.assertEqual(self.loads(host), [1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
