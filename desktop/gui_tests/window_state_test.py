"""Window state: "main" reopens with the size, position and states it had when
the application ended; "splash" is neither saved nor restored; a damaged file
or a position on no monitor never keeps a window out of sight.

Xvfb runs without a window manager. Windows are moved and resized with
xdotool (plain X requests, which GTK sees as it would a manager's) and closed
the way a manager closes them: a WM_DELETE_WINDOW message, sent here through
libX11, since no manager is there to turn `xdotool windowclose` or `wmctrl -c`
into one. Without a manager, maximising or going full screen changes no
geometry; GTK still records the state and asks for it in _NET_WM_STATE when
the window maps, and that is what these tests check."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import unittest

from harness import HostTest, executable, wait_until, window_geometry, windows_of, xdotool

SPLASH_SIZE = (560, 320)
SCREEN = (1920, 1080)  # xvfb-run's screen (cmake/tessary.cmake)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", False)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", False)
        x11.XSendEvent(display, int(wid), False, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def xprop(wid, prop):
    return subprocess.run(["xprop", "-id", str(wid), prop], capture_output=True, text=True).stdout


def placement(x, y, width, height, maximized=False, decorated=True, fullscreen=False):
    return {"x": x, "y": y, "width": width, "height": height,
            "maximized": maximized, "decorated": decorated, "fullscreen": fullscreen}


class WindowStateTest(HostTest):
    def state_path(self):
        return os.path.join(self.user.config, "window-state.json")

    def seed_state(self, text):
        os.makedirs(self.user.config, exist_ok=True)
        with open(self.state_path(), "w", encoding="utf-8") as f:
            f.write(text if isinstance(text, str) else json.dumps(text))

    def read_state(self):
        with open(self.state_path(), encoding="utf-8") as f:
            return json.load(f)

    def start_visible(self):
        """The probe build in self-test mode: "main" shown at once, no splash,
        and (its page runs no self-test) up until it is closed."""
        self.user.seed_kv({"probe": {"script": "report({up: true});"}})
        host = self.start("--self-test", exe=executable("tessary_probe"))
        host.wait_for_probe("up")
        return host, wait_until(lambda: windows_of(host.pid), what="main")[0]

    def start_with_splash(self):
        """The probe build as users start it: splash first, then the reveal."""
        host = self.start_probe('await ipc.invoke("app_ready", {}); report({ready: true});')
        return host

    def close_and_wait(self, host, wid):
        close_window(wid)
        self.assertEqual(host.wait(timeout=30), 0, host.stderr())

    def geometry(self, wid):
        """(x, y, width, height), or None for a window that has just gone."""
        g = window_geometry(wid)
        return tuple(g[k] for k in ("X", "Y", "WIDTH", "HEIGHT")) if len(g) >= 4 else None

    def sized(self, pid, size):
        return [w for w in windows_of(pid) if (self.geometry(w) or (0, 0, 0, 0))[2:] == size]

    def test_main_reopens_where_it_was_left_and_splash_is_never_saved(self):
        host = self.start_with_splash()
        host.wait_for_probe("ready")
        main = wait_until(lambda: self.sized(host.pid, (1280, 820)), timeout=15, what="the reveal")[0]
        wait_until(lambda: len(windows_of(host.pid)) == 1, what="the splash to close")
        xdotool("windowmove", "--sync", main, "200", "150")
        xdotool("windowsize", "--sync", main, "1000", "700")
        wait_until(lambda: self.geometry(main) == (200, 150, 1000, 700), what="the move and resize")
        self.close_and_wait(host, main)

        self.assertEqual(self.read_state(), {"main": placement(200, 150, 1000, 700)})

        again = self.start_with_splash()
        splash = wait_until(lambda: windows_of(again.pid), what="the splash")
        # Restoring "main" does not show it: the splash is the only window.
        self.assertEqual([self.geometry(w)[2:] for w in splash], [SPLASH_SIZE])
        again.wait_for_probe("ready")
        reopened = wait_until(lambda: self.sized(again.pid, (1000, 700)), timeout=15, what="the reveal")[0]
        self.assertEqual(self.geometry(reopened), (200, 150, 1000, 700))

    def test_saved_splash_and_unreachable_position_are_not_restored(self):
        self.seed_state({"main": placement(5000, 4000, 1000, 700),
                         "splash": placement(10, 10, 900, 700, decorated=True)})
        host = self.start_with_splash()
        splash = wait_until(lambda: windows_of(host.pid), what="the splash")[0]
        x, y, w, h = self.geometry(splash)
        self.assertEqual((w, h), SPLASH_SIZE)
        self.assertNotEqual((x, y), (10, 10))

        host.wait_for_probe("ready")
        main = wait_until(lambda: self.sized(host.pid, (1000, 700)), timeout=15,
                          what="the reveal with the saved size")[0]
        x, y, _, _ = self.geometry(main)
        self.assertTrue(0 <= x < SCREEN[0] and 0 <= y < SCREEN[1], (x, y))

        wait_until(lambda: len(windows_of(host.pid)) == 1, what="the splash to close")
        self.close_and_wait(host, main)
        saved = self.read_state()
        self.assertEqual(set(saved), {"main", "splash"}, "an entry of another window is kept as it was")
        self.assertEqual(saved["splash"], placement(10, 10, 900, 700))
        self.assertEqual((saved["main"]["x"], saved["main"]["y"]), (x, y))

    def test_damaged_file_is_ignored_and_replaced(self):
        self.seed_state('{"main": {"width": 1000, "height": 7')
        host, main = self.start_visible()
        self.assertEqual(self.geometry(main)[2:], (1280, 820))
        self.close_and_wait(host, main)
        saved = self.read_state()
        self.assertEqual((saved["main"]["width"], saved["main"]["height"]), (1280, 820))

    def test_state_file_that_cannot_be_used_never_holds_start_up(self):
        def directory(path):
            os.makedirs(path)

        def fifo(path):
            os.mkfifo(path)  # nobody writes to it

        def huge(path):
            with open(path, "w") as f:
                json.dump({"main": placement(0, 0, 24000, 32767)}, f)

        cases = [
            # (name, what lies at the path, what start-up says about it)
            ("a directory", directory, r"^\[window-state\] ignoring .*window-state\.json: Is a directory"),
            ("a FIFO", fifo, r"^\[window-state\] ignoring .*window-state\.json: not a regular file$"),
            ("sizes far beyond any screen", huge, None),
        ]
        for name, make, says in cases:
            with self.subTest(name):
                shutil.rmtree(self.user.config, ignore_errors=True)
                os.makedirs(self.user.config)
                make(self.state_path())
                host, main = self.start_visible()
                size = self.geometry(main)[2:]
                lines = [l for l in host.stderr_lines if l.startswith("[window-state]")]
                if says:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], says)
                    self.assertEqual(size, (1280, 820), "the default size")
                else:
                    self.assertEqual(lines, [])
                    self.assertEqual(size, SCREEN, "no larger than the screen")
                self.close_and_wait(host, main)

    def assert_states_come_back(self, saved):
        """Starts with `saved` for "main", checks what GTK asked of the X server,
        closes it and checks that the states and the normal size were kept."""
        self.seed_state({"main": saved})
        host, main = self.start_visible()
        state = xprop(main, "_NET_WM_STATE")
        self.assertEqual("_NET_WM_STATE_MAXIMIZED_VERT" in state, saved["maximized"], state)
        self.assertEqual("_NET_WM_STATE_FULLSCREEN" in state, saved["fullscreen"], state)
        # Motif hints: flags, functions, decorations; no decorations is 0.
        hints = xprop(main, "_MOTIF_WM_HINTS")
        decorations = hints.split("=")[-1].split(",")[2] if "=" in hints else None
        self.assertEqual(decorations is not None and int(decorations, 16) == 0, not saved["decorated"], hints)
        self.assertEqual(self.geometry(main), (saved["x"], saved["y"], saved["width"], saved["height"]))
        self.close_and_wait(host, main)
        self.assertEqual(self.read_state(), {"main": saved})

    def test_maximised_undecorated_window_comes_back_with_its_normal_size(self):
        self.assert_states_come_back(placement(100, 80, 1000, 700, maximized=True, decorated=False))

    def test_full_screen_window_comes_back_with_its_normal_size(self):
        self.assert_states_come_back(placement(120, 90, 1100, 750, fullscreen=True))

    def test_quitting_during_the_splash_keeps_what_main_was_restored_with(self):
        """"main" is still hidden behind the splash: GTK calls it neither
        maximised nor anywhere, so its saved entry stays as it was, and a first
        run saves no place for it at all."""
        cases = [
            # (name, saved entry of "main", or None on a first run)
            ("maximised", placement(100, 80, 1000, 700, maximized=True)),
            ("full screen, without decorations", placement(120, 90, 1100, 750, decorated=False, fullscreen=True)),
            ("a position on no monitor", placement(5000, 4000, 1000, 700)),
            ("a first run", None),
        ]
        for name, saved in cases:
            with self.subTest(name):
                shutil.rmtree(self.user.config, ignore_errors=True)
                if saved:
                    self.seed_state({"main": saved})
                # The page holds its load, so the reveal waits for its 10 s cap.
                host = self.start_probe("report({parsed: true});", store={"probe": {"holdLoadMs": "20000"}})
                splash = wait_until(lambda: windows_of(host.pid), what="the splash")
                self.assertEqual([self.geometry(w)[2:] for w in splash], [SPLASH_SIZE], "main is still hidden")
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(timeout=30), 0, host.stderr())
                self.assertEqual(self.read_state(), {"main": saved} if saved else {})

if __name__ == "__main__":
    unittest.main(verbosity=2)
