"""Quitting: SIGTERM (what a session's end or `kill` sends), SIGINT and SIGHUP
end the run as closing the last window does: the exit saves the window
placement and writes the store, and the status is 0."""

import json
import os
import signal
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
