"""Quitting: SIGTERM (what a session's end or `kill` sends), SIGINT and SIGHUP
end the run as closing the last window does: the exit saves the window
placement and writes the store, and the status is 0. Writes of the file
scheme under way at the exit end first: none leaves a temporary file."""

import json
import os
import signal
import time
import unittest

from harness import HostTest, User, wait_until, window_geometry, windows_of, xdotool

# Keeps changing one store key and reports each value once the host has it,
# so that the last changes are always younger than the store's 200 ms delay.
TICKING = """
  for (let n = 1; ; n++) {
    await ipc.invoke("kv_set", {instance: "quit", key: "n", value: String(n)});
    report({ticked: n});
    await new Promise((r) => setTimeout(r, 40));
  }
"""


class QuitTest(HostTest):
    def test_termination_signals_quit_as_closing_the_last_window_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                self.user.cleanup()
                self.user = User()
                # Self-test mode shows "main" at once; the probe page runs no self-test.
                host = self.start_probe(TICKING, "--self-test")
                host.wait_for_probe("ticked")
                main = wait_until(lambda: windows_of(host.pid), what="main")[0]
                xdotool("windowmove", "--sync", main, "300", "200")
                wait_until(lambda: window_geometry(main).get("X") == 300 and window_geometry(main).get("Y") == 200,
                           what="the move")

                os.kill(host.pid, sig)
                self.assertEqual(host.wait(timeout=30), 0, host.stderr())

                # The exit wrote the store: the last value the host took is in
                # the file, not only what the delayed writer had caught.
                ticks = [p["ticked"] for p in host.probes() if "ticked" in p]
                self.assertIn(int(self.user.read_kv()["quit"]["n"]), (ticks[-1], ticks[-1] + 1))
                with open(os.path.join(self.user.config, "window-state.json"), encoding="utf-8") as f:
                    saved = json.load(f)["main"]
                self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (300, 200, 1280, 820))

    def test_writes_under_way_at_the_exit_end_and_leave_no_temporary_file(self):
        size = 8 << 20
        # Four files written whole over and over, side by side, each with
        # its own byte.
        script = """
          const docs = host.paths.document;
          const fsUrl = (op, path) => "tessary-fs://localhost/" + op + "?path=" + encodeURIComponent(path);
          const bodies = [0, 1, 2, 3].map((i) => new Uint8Array(SIZE).fill(65 + i));
          const writeAll = () => Promise.all(bodies.map((body, i) =>
            fetch(fsUrl("write", docs + "/big/w" + i), {method: "POST", body})));
          await writeAll();
          report({writing: true});
          for (;;) await writeAll();
        """.replace("SIZE", str(size))
        for delay in (0.05, 0.2, 0.4):
            with self.subTest(delay=delay):
                self.user.cleanup()
                self.user = User()
                host = self.start_probe(script, "--self-test")
                host.wait_for_probe("writing", timeout=60)
                time.sleep(delay)
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(timeout=30), 0, host.stderr())
                left = [os.path.join(d, n) for d, _, names in os.walk(self.user.data) for n in names
                        if n.endswith(".tmp")]
                self.assertEqual(left, [])
                for i in range(4):
                    with open(os.path.join(self.user.documents, "big", f"w{i}"), "rb") as f:
                        self.assertEqual(f.read(), bytes([65 + i]) * size, i)


if __name__ == "__main__":
    unittest.main(verbosity=2)
