"""Single instance: a later start hands over to the running one and ends with
status 0; the running one un-minimises and focuses "main" but never shows it
while it is still hidden behind the splash."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest

from harness import BUNDLE_ID, HostTest, User, executable, wait_until, window_geometry, windows_of, xdotool

MAIN_SIZE = (1280, 820)
SPLASH_SIZE = (560, 320)
# In the data directory: where the running instance listens.
RECORD = "single-instance.address"
# A first page's script: it stores a value, and reports once it is told so.
STORES_A_VALUE = ('await ipc.invoke("kv_set", {instance: "first", key: "value", value: "kept"});'
                  'report({told: true});')


def sized(pid, size):
    return [w for w in windows_of(pid) if (window_geometry(w).get("WIDTH"), window_geometry(w).get("HEIGHT")) == size]


def connect_unix(path):
    """A connection to the Unix socket at `path`, however long the path:
    through a descriptor of its directory."""
    folder = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY)
    try:
        client = socket.socket(socket.AF_UNIX)
        client.connect(f"/proc/self/fd/{folder}/{os.path.basename(path)}")
        return client
    finally:
        os.close(folder)


def recorded_socket(user):
    """The socket the running instance (or the last one) recorded."""
    with open(os.path.join(user.data, RECORD), encoding="utf-8") as f:
        return f.read()


def unwritable_dir(root):
    """A directory in which this user can make no file: one without write
    permission; for root, whom permissions do not stop, /proc."""
    if os.geteuid() == 0:
        return "/proc"
    path = os.path.join(root, "unwritable")
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o500)
    return path


def tree_of(root):
    """Every path below `root` with its kind, size and modification time."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            out[path] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns)
    return out


def focused_window():
    return xdotool("getwindowfocus", check=False)


class InstanceTest(HostTest):
    def start_visible(self, *args, env=None):
        """The probe build with "main" visible at once (no splash) that stays up."""
        return self.start("--self-test", *args, exe=executable("tessary_probe"), env=env)

    def probe_up(self, *args, env=None):
        self.user.seed_kv({"probe": {"script": "report({up: true});"}})
        host = self.start_visible(*args, env=env)
        host.wait_for_probe("up")
        return host

    def assert_hands_over(self, *args, env=None):
        later = self.start(*args, exe=executable("tessary_probe"), env=env)
        self.assertEqual(later.wait(timeout=30), 0, later.stderr())
        self.assertEqual(later.stdout(), "", "no self-test report from a later start")
        self.assertNotIn("[page]", later.stderr(), "no page ran in the later process")
        return later

    def test_later_start_exits_and_focuses_the_running_main(self):
        first = self.probe_up()
        main = wait_until(lambda: sized(first.pid, MAIN_SIZE), what="a visible main")[0]

        # Another client takes the focus away from "main".
        other = subprocess.Popen(["xmessage", "-title", "elsewhere", "-geometry", "240x80+1600+900", "elsewhere"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        away = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^elsewhere$", check=False),
                          what="the other window").split()[0]
        for args in ((), ("--self-test",), ("some", "file.txt")):
            xdotool("windowfocus", "--sync", away)
            wait_until(lambda: focused_window() == away, what="the focus on the other window")
            self.assert_hands_over(*args)
            wait_until(lambda: focused_window() == main, timeout=10, what="the focus back on main")

        self.assertTrue(first.alive())
        self.assertEqual(len(windows_of(first.pid)), 1, "still one window")
        self.assertNotIn("[single-instance]", first.stderr())

        # The socket lies in the runtime directory; only the owner may use it
        # or the record that names it. The socket carries the sticky bit,
        # which keeps it from the runtime directory's clean-up.
        socket_path = recorded_socket(self.user)
        self.assertEqual(os.path.dirname(socket_path), self.user.runtime)
        self.assertEqual(stat.S_IMODE(os.stat(socket_path).st_mode), stat.S_ISVTX | 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.user.data, RECORD)).st_mode), 0o600)

    def test_later_start_during_the_splash_leaves_main_hidden(self):
        # The reveal comes 2.5 s after WebKit reports the main page loaded, or
        # at the latest 10 s after setup. The page holds the report back by
        # keeping its parser busy and sends no "app_ready", so only that cap
        # can reveal: never earlier than 10 s after this process started.
        cap = 10
        for attempt in range(3):
            first = self.start_probe("report({parsed: true});", store={"probe": {"holdLoadMs": "20000"}})
            wait_until(lambda: sized(first.pid, SPLASH_SIZE), what="the splash")
            self.assertEqual(sized(first.pid, MAIN_SIZE), [])

            self.assert_hands_over()
            time.sleep(0.5)  # let the running instance carry out what it was asked
            shown = sized(first.pid, MAIN_SIZE)
            if time.monotonic() - first.started < cap:
                break
            # So slow a machine that the cap may have passed: look again.
            if attempt == 2:
                self.skipTest("the hand-over took longer than the reveal is held")
            first.stop()
        self.assertEqual(shown, [], "main must stay hidden until the reveal")

        # The reveal still comes, once, by the cap.
        wait_until(lambda: sized(first.pid, MAIN_SIZE), timeout=30, what="the reveal")
        self.assertGreaterEqual(time.monotonic() - first.started, cap, "the page held the reveal")
        wait_until(lambda: not sized(first.pid, SPLASH_SIZE), what="the splash to close")

    def kill_orphans(self):
        """Helpers that a killed host leaves running (the accessibility bus
        launcher) are found by the home directory they inherited."""
        mark = f"HOME={self.user.home}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

    def test_start_after_a_crash_takes_over_the_left_socket(self):
        first = self.probe_up()
        self.addCleanup(self.kill_orphans)
        first.signal(signal.SIGKILL)
        first.wait()
        self.assertTrue(stat.S_ISSOCK(os.stat(recorded_socket(self.user)).st_mode), "a stale socket is left")

        revived = self.probe_up()
        wait_until(lambda: sized(revived.pid, MAIN_SIZE), what="main of the new instance")
        self.assertNotIn("[single-instance]", revived.stderr(), "took over without complaint")
        self.assert_hands_over()
        self.assertTrue(revived.alive())

    def test_two_started_at_the_same_moment_leave_one(self):
        self.user.seed_kv({"probe": {"script": "report({up: true});"}})
        hosts = [self.start_visible(), self.start_visible()]
        wait_until(lambda: any(not h.alive() for h in hosts), timeout=30, what="one of the two to end")
        ended = [h for h in hosts if not h.alive()]
        running = [h for h in hosts if h.alive()]
        self.assertEqual(len(ended), 1)
        self.assertEqual(ended[0].wait(), 0, ended[0].stderr())
        self.assertEqual(len(running), 1)
        running[0].wait_for_probe("up")
        wait_until(lambda: sized(running[0].pid, MAIN_SIZE), what="main of the survivor")
        time.sleep(1)
        self.assertTrue(running[0].alive())

    def test_later_start_hands_over_whatever_the_rendezvous_faces(self):
        deep_home = os.path.join("home", "d" * 60, "e" * 60)  # a socket address holds 107 bytes of path

        def directory(path):
            os.makedirs(os.path.join(path, "inside"))

        def link_loop(path):
            os.symlink(os.path.basename(path), path)

        cases = [
            # (name, home, runtime directory, connections that say nothing,
            #  what lies where before the first start: (the socket's name or
            #  the record's, what, the line said about it))
            ("a home too deep for a socket address, no runtime directory", deep_home, False, 0, None),
            ("three connections that say nothing", "home", True, 3, None),
            ("both", deep_home, False, 3, None),
            ("a flood of connections that say nothing", "home", True, 60, None),
            ("a directory at the socket's name", "home", True, 0, ("socket", directory, "listening at")),
            ("a directory at the record's name", "home", True, 0, ("record", directory, "moved it aside")),
            ("a link loop at the record's name", "home", True, 0, ("record", link_loop, None)),
        ]
        for name, home, runtime, silent, lying in cases:
            with self.subTest(name):
                self.user.cleanup()
                self.user = User(home=home)
                env = self.user.env()
                if not runtime:
                    env.pop("XDG_RUNTIME_DIR")
                if lying and lying[0] == "socket":
                    # The socket's name is learnt from an earlier instance.
                    self.probe_up(env=env).stop()
                    lying[1](recorded_socket(self.user))
                elif lying:
                    os.makedirs(self.user.data, exist_ok=True)
                    lying[1](os.path.join(self.user.data, RECORD))
                first = self.probe_up(env=env)
                idle = [connect_unix(recorded_socket(self.user)) for _ in range(silent)]
                try:
                    later = self.assert_hands_over(env=env)
                finally:
                    for client in idle:
                        client.close()
                self.assertNotIn("[single-instance]", later.stderr())
                self.assertTrue(first.alive())
                wait_until(lambda: len(windows_of(first.pid)) == 1, what="main")
                said = [l for l in first.stderr_lines if l.startswith("[single-instance]")]
                if lying and lying[2]:
                    # Left alone or moved aside, never destroyed, and said so once.
                    self.assertEqual(len(said), 1, said)
                    self.assertIn(lying[2], said[0])
                    kept = [folder for folder, dirs, _ in os.walk(self.user.root) if "inside" in dirs]
                    self.assertEqual(len(kept), 1, "what lay there is kept")
                else:
                    self.assertEqual(said, [])
                first.stop()
                self.assertEqual(first.wait(), 0, first.stderr())

    def test_a_later_start_finds_the_running_one_whatever_its_runtime_directory(self):
        """The store decides: a start whose XDG_RUNTIME_DIR is unset, points
        elsewhere or points where it can make no file still finds the
        instance that runs on the same store, and hands over; a value the
        first page stored is in the store after the first's exit."""
        cases = [
            # (name, the first's runtime directory, the later start's)
            ("the later start without one", "own", None),
            ("the later start with another", "own", "other"),
            ("the later start with an unwritable one", "own", "unwritable"),
            ("the first without one", None, "own"),
            ("the first with an unwritable one", "unwritable", "other"),
        ]
        for name, first_runtime, later_runtime in cases:
            with self.subTest(name):
                self.user.cleanup()
                self.user = User()
                other = os.path.join(self.user.root, "other-run")
                os.makedirs(other, mode=0o700)
                where = {"own": self.user.runtime, "other": other, "unwritable": unwritable_dir(self.user.root)}

                def env_for(runtime):
                    env = self.user.env()
                    if runtime:
                        env["XDG_RUNTIME_DIR"] = where[runtime]
                    else:
                        env.pop("XDG_RUNTIME_DIR")
                    return env

                first = self.start_probe(STORES_A_VALUE, "--self-test", env=env_for(first_runtime))
                first.wait_for_probe("told")
                later = self.assert_hands_over(env=env_for(later_runtime))
                self.assertEqual(later.probes(), [])
                self.assertTrue(first.alive())
                wait_until(lambda: len(windows_of(first.pid)) == 1, what="main")
                self.assertEqual(len(windows_of(first.pid)), 1, "still one window")
                first.stop()
                self.assertEqual(first.wait(), 0, first.stderr())
                self.assertEqual(self.user.read_kv()["first"], {"value": "kept"})

    def test_a_running_instance_stays_reachable(self):
        """While the first runs, its socket or its record goes, or its data
        directory is moved or removed: a later start hands over and ends with
        0 within seconds, and no second page runs. What the first's page
        stored is in the store at the data directory's path after its exit."""

        def record(user):
            return os.path.join(user.data, RECORD)

        def new_runtime_directory(user):
            shutil.rmtree(user.runtime)
            os.makedirs(user.runtime, mode=0o700)

        def garbage(user):
            with open(record(user), "wb") as f:
                f.write(b"\x00 no address \xff")

        cases = [
            # (name, the change, whether the first moves to another directory:
            #  a later start that came before it did would take that one itself)
            ("the socket removed", lambda user: os.remove(recorded_socket(user)), False),
            ("a new runtime directory", new_runtime_directory, False),
            ("the record removed", lambda user: os.remove(record(user)), False),
            ("the record replaced by garbage", garbage, False),
            ("the data directory moved", lambda user: os.rename(user.data, user.data + ".moved"), True),
            ("the data directory removed", lambda user: shutil.rmtree(user.data), True),
        ]
        for name, change, follows in cases:
            with self.subTest(name):
                self.user.cleanup()
                self.user = User()
                first = self.start_probe(STORES_A_VALUE, "--self-test")
                first.wait_for_probe("told")
                wait_until(lambda: len(windows_of(first.pid)) == 1, what="main")
                change(self.user)
                if follows:
                    first.wait_for_line(r"^\[single-instance\] .* holding the one there now$", timeout=20)
                self.assert_hands_over("--self-test")
                self.assertTrue(first.alive())
                self.assertEqual(len(windows_of(first.pid)), 1, "still one window")
                self.assertEqual(len(first.probes()), 1, "one page ran, once")
                first.stop()
                self.assertEqual(first.wait(), 0, first.stderr())
                self.assertEqual(self.user.read_kv()["first"], {"value": "kept"})

    def test_the_largest_hand_overs_are_taken_at_once(self):
        """Arguments far beyond a few: the build that waits only 3 s for an
        instance that does not answer hands them over, so the running one
        took them at once."""
        first = self.probe_up()
        for name, args in (("ten arguments of 120,000 bytes", ["a" * 120_000] * 10),
                           ("70,000 arguments", ["x"] * 70_000)):
            with self.subTest(name):
                later = self.start(*args, exe=executable("tessary_probe_shortwait"))
                self.assertEqual(later.wait(timeout=60), 0, later.stderr())
                self.assertNotIn("[page]", later.stderr(), "no page ran in the later process")
        self.assertTrue(first.alive())
        self.assertEqual(len(windows_of(first.pid)), 1, "still one window")

    def test_a_later_start_never_runs_beside_an_instance_that_does_not_answer(self):
        """The running instance is stopped (SIGSTOP: a debugger, a machine
        that swaps), or busy with a long exit write, while a later start comes:
        the later one waits, and its page never runs beside the first's. The
        value the first's page was told is stored stays in the file."""

        def stopped(first):
            first.signal(signal.SIGSTOP)

        def go_on(first):
            first.signal(signal.SIGCONT)

        def ending(first):
            first.signal(signal.SIGTERM)
            # The exit has begun once the socket refuses: from then on the
            # first only writes its store, which is large. It is stopped in
            # that write, so that it outlasts the later start's way to its
            # wait on any machine.
            wait_until(lambda: not self.answers(), timeout=10, interval=0.01, what="the exit to begin")
            first.signal(signal.SIGSTOP)

        def end(first):
            first.signal(signal.SIGCONT)
            self.assertEqual(first.wait(timeout=60), 0, first.stderr())

        # A store this large takes the first a while to write at its exit.
        large = {"large": {"value": "x" * 40_000_000}}
        cases = [
            # (name, store, build of the later start, hold the first, let it go,
            #  what becomes of the later start: "hands over", "runs" or "gives up")
            ("stopped, then going on", {}, "tessary_probe", stopped, go_on, "hands over"),
            ("stopped beyond the wait's bound", {}, "tessary_probe_shortwait", stopped, go_on, "gives up"),
            ("writing a large store at its exit", large, "tessary_probe", ending, end, "runs"),
        ]
        # The first page stores a value and is told it is stored; a later
        # page that runs only reports what it found.
        script = ('const seen = (host.kv.acknowledged || {}).value || null;'
                  'report({seen});'
                  'if (!seen) await ipc.invoke("kv_set", {instance: "acknowledged", key: "value", value: "by the first"});'
                  'report({told: true});')
        for name, store, build, hold, let_go, outcome in cases:
            with self.subTest(name):
                self.user.cleanup()
                self.user = User()
                first = self.start_probe(script, "--self-test", store=store)
                self.assertIsNone(first.wait_for_probe("seen", timeout=60))
                first.wait_for_probe("told")
                hold(first)
                before = tree_of(self.user.root)
                later = self.start("--self-test", exe=executable(build))
                later.wait_for_line(r"^\[single-instance\] another instance holds .* waiting for it", timeout=20)
                if outcome == "gives up":
                    self.assertEqual(later.wait(timeout=30), 101, later.stderr())
                    self.assertRegex(later.stderr_lines[-1], r"neither answered nor ended within 3 s; not starting$")
                    self.assertEqual(tree_of(self.user.root), before, "the later start touched nothing")
                self.assertEqual(later.probes(), [], "no page ran in the later start while the first held on")
                let_go(first)
                if outcome == "hands over":
                    self.assertEqual(later.wait(timeout=30), 0, later.stderr())
                if outcome == "runs":
                    self.assertEqual(later.probes(), [], "no page ran in the later start before the first ended")
                    self.assertEqual(later.wait_for_probe("seen", timeout=60), "by the first")
                    wait_until(lambda: windows_of(later.pid), what="main of the later start")
                    later.stop()
                    self.assertEqual(later.wait(), 0, later.stderr())
                else:
                    self.assertEqual(later.probes(), [], "no page ran in the later start")
                    self.assertTrue(first.alive())
                    first.stop()
                    self.assertEqual(first.wait(), 0, first.stderr())
                self.assertEqual(self.user.read_kv()["acknowledged"], {"value": "by the first"})

    def answers(self):
        """Whether a listener takes connections at the recorded socket."""
        try:
            connect_unix(recorded_socket(self.user)).close()
            return True
        except OSError:
            return False

    def test_without_a_runtime_directory_the_cache_directory_holds_the_socket(self):
        env = self.user.env()
        env.pop("XDG_RUNTIME_DIR")
        self.probe_up(env=env)
        self.assert_hands_over(env=env)
        cache = os.path.join(self.user.home, ".cache", BUNDLE_ID)
        self.assertEqual(os.path.dirname(recorded_socket(self.user)), cache)
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main(verbosity=2)
