"""Start-up: configuration, self-test mode, splash and reveal, host object."""

import calendar
import json
import os
import shutil
import stat
import subprocess
import time
import unittest

from harness import SOURCE, HostTest, executable, wait_until, window_geometry, windows_of
from screen import capture

SPLASH_SIZE = (560, 320)
MAIN_SIZE = (1280, 820)


def sized(pid, size):
    """Visible windows of the process with the given inner size."""
    found = []
    for wid in windows_of(pid):
        g = window_geometry(wid)
        if (g.get("WIDTH"), g.get("HEIGHT")) == size:
            found.append(wid)
    return found


def git(*args):
    """The checkout's answer, or None outside a git checkout."""
    r = subprocess.run(["git", "-C", SOURCE, *args], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def painted(host, size, name, timeout):
    """Waits for the process's window of `size` to show more than one flat
    colour. Returns None when it did, else what happened instead; the last
    screenshot is kept as `name`.png either way."""
    deadline = time.monotonic() + timeout
    shots, last = 0, None
    while time.monotonic() < deadline:
        found = sized(host.pid, size)
        if not found and shots:
            break
        shot = capture(found[0]) if found else None
        if shot:
            shots, last = shots + 1, shot
            if shot.shows_content():
                break
        time.sleep(0.2)
    if last:
        last.save_png(name)
    if last and last.shows_content():
        return None
    if not shots:
        return f"no {name} window within {timeout} s"
    gone = "closed" if time.monotonic() < deadline else "still showed it after {timeout} s"
    return f"{shots} screenshots of the {name} window showed one flat colour; the window {gone}"


class StartupTest(HostTest):
    def test_self_test_mode_reports_and_exits(self):
        host = self.start("--self-test")
        self.assertEqual(host.wait(timeout=90), 0, host.stderr())
        report = json.loads(host.stdout())
        self.assertTrue(report["ok"])
        names = [c["name"] for c in report["checks"]]
        self.assertEqual(names, ["fs-sync", "bulk-8mib", "kv", "engine"])
        self.assertTrue(all(c["ok"] for c in report["checks"]), report)
        # The command wrote the store before the process ended.
        self.assertTrue(os.path.exists(self.user.kv_path))

    def test_version_that_does_not_parse_stops_before_any_window(self):
        host = self.start(exe=executable("tessary_badversion"))
        self.assertEqual(host.wait(timeout=30), 101)
        self.assertIn("1.2", host.stderr())
        self.assertFalse(os.path.exists(self.user.data), "no setup ran")

    def test_store_that_cannot_be_read_fails_setup(self):
        cases = [
            # (name, what lies where the file belongs, its kind, the error's text)
            ("a directory", os.makedirs, stat.S_ISDIR, r"Is a directory \(os error 21\)"),
            ("a FIFO nobody writes to", os.mkfifo, stat.S_ISFIFO, r"not a regular file"),
        ]
        for name, make, kind, text in cases:
            with self.subTest(name):
                shutil.rmtree(self.user.data, ignore_errors=True)
                os.makedirs(self.user.data)
                make(self.user.kv_path)
                host = self.start()
                self.assertEqual(host.wait(timeout=30), 101)
                self.assertRegex(host.stderr(), r"(?m)^Failed to setup app: " + text + "$")
                self.assertTrue(kind(os.lstat(self.user.kv_path).st_mode), "left as it was")
                self.assertFalse(os.path.exists(os.path.join(self.user.data, "kv.corrupt.json")))

    def test_self_test_mode_shows_main_at_once_without_splash(self):
        host = self.start_probe("report({selfTest: host.selfTest});", "--self-test")
        self.assertIs(host.wait_for_probe("selfTest"), True)
        wait_until(lambda: sized(host.pid, MAIN_SIZE), what="a visible main window")
        self.assertEqual(sized(host.pid, SPLASH_SIZE), [])

    def test_reveal_follows_app_ready(self):
        host = self.start_probe('await ipc.invoke("app_ready", {}); report({ready: true});')
        host.wait_for_probe("ready")
        wait_until(lambda: sized(host.pid, MAIN_SIZE), timeout=15, what="the reveal")
        wait_until(lambda: not sized(host.pid, SPLASH_SIZE), what="the splash to close")

    def test_splash_shows_first_and_main_stays_hidden_until_the_reveal(self):
        # The splash page must load and report before the load rule closes it,
        # 2.5 s after the main page's load; a machine under heavy load may
        # not manage that, so a run that misses it is tried again.
        for attempt in range(3):
            host = self.start_probe("report({loaded: true});")  # sends no app_ready
            try:
                splash = host.wait_for_probe("splash", timeout=15)
                break
            except AssertionError:
                if attempt == 2:
                    raise
                host.stop()
        self.assertEqual(splash["version"], "1.2.4")
        self.assertFalse(splash["host"], "the splash page gets no host object")
        self.assertEqual(splash["kvSet"], {"ok": None})
        self.assertEqual(splash["title"], {"err": "Command module:window|title not allowed by ACL"})
        host.wait_for_probe("loaded")
        if sized(host.pid, SPLASH_SIZE):  # unless the load rule has already revealed it
            self.assertEqual(sized(host.pid, MAIN_SIZE), [])
        # Without "app_ready" the load rule reveals 2.5 s after the first load.
        wait_until(lambda: sized(host.pid, MAIN_SIZE), timeout=12, what="the reveal by the load rule")
        wait_until(lambda: not sized(host.pid, SPLASH_SIZE), what="the splash to close")

    def test_splash_and_revealed_main_window_show_their_pages(self):
        # What the user sees, not what the page reports: a window whose page
        # runs while the window stays one flat colour is a blank window. Tried
        # with the machine's own GL and with Mesa's softpipe, a software GL on
        # which WebKit's GPU-buffer renderer shows nothing under Xvfb on any
        # machine. The splash lasts 1.2 s at the least; a run whose splash
        # closed before it painted (a heavily loaded machine) is tried again.
        for gl, extra in [("the machine's own", {}), ("softpipe", {"GALLIUM_DRIVER": "softpipe"})]:
            with self.subTest(gl=gl):
                failures = []
                for attempt in range(5):
                    host = self.start(env=self.user.env(**extra))
                    failure = painted(host, SPLASH_SIZE, "splash", timeout=15)
                    if not failure:
                        break
                    failures.append(failure)
                    host.stop()
                else:
                    self.fail("the splash window never showed its page: " + "; ".join(failures))
                failure = painted(host, MAIN_SIZE, "main", timeout=30)
                host.stop()  # so that the next start is not handed over to this one
                self.assertIsNone(failure, "the revealed main window never showed its page")

    def test_host_object_carries_the_store_unchanged(self):
        tricky = 'quote " backslash \\ newline \n ünïcödé ✓'
        store = {"mmkv.default": {"tricky": tricky, "B": "upper"}, "A": {}}
        host = self.start_probe("report({host});", "--self-test", store=store)
        seen = host.wait_for_probe("host")
        self.assertEqual(seen["kv"]["mmkv.default"]["tricky"], tricky)
        self.assertEqual(list(seen), ["build", "kv", "paths", "selfTest"])
        self.assertEqual(seen["paths"]["document"], self.user.documents)
        self.assertEqual(seen["paths"]["cache"], self.user.caches)
        self.assertEqual(seen["build"]["version"], "1.2.4")
        # The stamp is that of the checkout the program was built from, taken
        # when it was built: after the last commit, not at configuration.
        build = seen["build"]
        self.assertRegex(build["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        head = git("rev-parse", "HEAD")
        if head is None:
            self.assertEqual(build["sha"], "0" * 40)
            return
        self.assertEqual(build["sha"], head)
        self.assertEqual(build["number"], git("rev-list", "--count", "HEAD"))
        built = calendar.timegm(time.strptime(build["date"], "%Y-%m-%dT%H:%M:%SZ"))
        committed = int(git("log", "-1", "--format=%ct", "HEAD"))
        self.assertGreaterEqual(built, committed - 60, "the stamp's time is older than the revision")


if __name__ == "__main__":
    unittest.main(verbosity=2)
