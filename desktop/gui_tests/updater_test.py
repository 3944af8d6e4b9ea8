"""The update check end to end: a loopback update service on the port the
test builds were made for, the prompt, the install over a copy of the running
executable and the restart into the new build.

tessary_update_test (1.2.4) and tessary_update_test_next (9.9.9) trust a key
made for this build directory; updater_test.json names its secret half and
the port. The host runs with the dialog spy preloaded, which echoes the
prompt's text and buttons on standard error."""

import base64
import http.server
import json
import os
import platform
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BUILD, DIALOG_SPY, HostTest, executable, wait_until, window_geometry,
                     window_name, windows_of, xdotool)
from screen import capture

SETTINGS = json.load(open(os.path.join(BUILD, "desktop/gui_tests/updater_test.json")))
PORT = SETTINGS["port"]
CHECK_PATH = f"/update/linux/{platform.machine()}/1.2.4"
ACCEPT, REJECT = -3, -2  # GTK's response ids of the two buttons
INFO = 0  # GTK's informational message type

FRENCH = {
    "prompt": "Une nouvelle version de Tessary (9.9.9) est disponible. La mettre à jour maintenant ? "
              "Tessary va redémarrer, vos dessins sont enregistrés.",
    "update": "Mettre à jour", "later": "Plus tard",
}
ENGLISH = {
    "prompt": "A new version of Tessary (9.9.9) is available. Update now? Tessary will restart; "
              "your drawings are saved.",
    "update": "Update", "later": "Later",
}

# Runs in the probe page of both builds. The first build, when asked, keeps
# changing one store key and reports each value once the host has it; the
# restarted build reports what it found in the store.
PROBE = """
  await ipc.invoke("app_ready", {});
  report({version: host.build.version, tick: (host.kv.tick || {}).n || null});
  if (host.selfTest) {
    await new Promise((r) => setTimeout(r, 6500));
    await ipc.invoke("self_test_done", {ok: true, report: "{}"});
  } else if (host.build.version === "1.2.4" && host.kv.probe.ticking === "1") {
    for (let n = 1; ; n++) {
      await ipc.invoke("kv_set", {instance: "tick", key: "n", value: String(n)});
      report({ticked: n});
      await new Promise((r) => setTimeout(r, 40));
    }
  }
"""


def sign(data, version):
    """The release's "signature": Base64 of a minisign signature made with the test key."""
    with tempfile.TemporaryDirectory() as d:
        package, sig = os.path.join(d, "package"), os.path.join(d, "package.minisig")
        with open(package, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", SETTINGS["secret_key"], "-m", package, "-x", sig,
                        "-t", f"version:{version}"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class UpdateService:
    """The update service on the build's fixed loopback port. The check answers
    `status` with `release` as its body; "/package" serves `package`."""

    def __init__(self, status=200, release=None, package=b"", release_bytes=None, package_part=None):
        """`release_bytes`: the check answers that many bytes of filler instead,
        made up as they are sent. `package_part`: "/package" announces the
        whole package but sends only that many bytes of it until the service
        is closed."""
        service = self
        self.requests = []  # (path, Accept header)
        self._lock = threading.Lock()
        self._release_held = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with service._lock:
                    service.requests.append((self.path, self.headers.get("Accept")))
                if self.path.startswith("/update/") and release_bytes is not None:
                    self.send_filler(release_bytes)
                    return
                if self.path == "/package" and package_part is not None:
                    self.send_held(package, package_part)
                    return
                if self.path == "/package":
                    code, body = 200, package
                elif self.path.startswith("/update/"):
                    code, body = status, json.dumps(release).encode() if release is not None else b""
                else:
                    code, body = 404, b""
                self.send_response(code)
                if code != 204:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if code != 204:
                    self.wfile.write(body)

            def send_filler(self, size):
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                piece = b"x" * (1 << 20)
                try:
                    for sent in range(0, size, len(piece)):
                        self.wfile.write(piece[:size - sent])
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped taking it

            def send_held(self, body, part):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body[:part])
                    self.wfile.flush()
                    service._release_held.wait()
                    self.wfile.write(body[part:])
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client has gone

        try:
            self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        except OSError as e:
            raise AssertionError(f"the update endpoint's port {PORT} is taken ({e}); "
                                 "the test builds ask only that port") from None
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def paths(self):
        with self._lock:
            return [p for p, _ in self.requests]

    def close(self):
        self._release_held.set()
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None


def release_of(package, version="9.9.9"):
    return {"version": version, "url": f"http://127.0.0.1:{PORT}/package",
            "signature": sign(package, version)}


def peak_memory(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def received_into(pid, directory):
    """The size of the file in `directory` that the process holds open (the
    package being received, named or not), or None."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(directory + "/"):
                return os.stat(f"/proc/{pid}/fd/{fd}").st_size
        except OSError:
            pass  # closed meanwhile
    return None


def dialogs_of(pid):
    """Visible dialog windows of the process (the prompt)."""
    found = []
    for wid in windows_of(pid):
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
            found.append(wid)
    return found


def press(wid, accept):
    """Clicks a button of the prompt: its two buttons share the bottom row,
    the declining one on the left, the accepting one on the right."""
    xdotool("windowraise", wid)
    g = window_geometry(wid)
    x = g["X"] + g["WIDTH"] * (3 if accept else 1) // 4
    y = g["Y"] + g["HEIGHT"] - 12
    xdotool("mousemove", str(x), str(y), "click", "1")


class UpdaterTest(HostTest):
    def setUp(self):
        super().setUp()
        self.services = []
        self.bin = os.path.join(self.user.root, "bin")
        os.makedirs(self.bin)
        # A copy, so that an install replaces this file and not the build's.
        self.exe = os.path.join(self.bin, "tessary")
        shutil.copy2(executable("tessary_update_test"), self.exe)
        self.original = read_bytes(self.exe)
        self.next_build = read_bytes(executable("tessary_update_test_next"))

    def tearDown(self):
        super().tearDown()
        for s in self.services:
            s.close()

    def serve(self, **kwargs):
        service = UpdateService(**kwargs)
        self.services.append(service)
        return service

    def start_host(self, *args, store=None, ticking=False, seed=True):
        if seed:
            seeded = dict(store or {})
            seeded["probe"] = {"script": PROBE, "ticking": "1" if ticking else "0"}
            self.user.seed_kv(seeded)
        return self.start(*args, exe=self.exe, env=self.user.env(LD_PRELOAD=DIALOG_SPY))

    def prompt(self, host):
        """Waits for the prompt; returns its window and what the spy saw. The
        host first starts its windows, waits 4 s and asks the service, which
        takes a good while on a loaded machine: the wait only catches a prompt
        that never comes, and then says what the host did."""
        try:
            wid = wait_until(lambda: dialogs_of(host.pid), timeout=90, what="the update prompt")[0]
        except AssertionError as e:
            state = "running" if host.alive() else f"ended with status {host.proc.returncode}"
            raise AssertionError(f"{e}; the host is {state}; stderr:\n{host.stderr()}") from None
        wait_until(lambda: any(l.startswith("[dialog-spy]\ttitle") for l in host.stderr_lines),
                   what="the prompt's title")
        seen = {"buttons": {}}
        for line in list(host.stderr_lines):
            parts = line.split("\t")
            if parts[0] != "[dialog-spy]":
                continue
            if parts[1] == "message":
                seen["type"], seen["text"] = int(parts[2]), parts[3]
            elif parts[1] == "button":
                seen["buttons"][int(parts[2])] = parts[3]
            elif parts[1] == "title":
                seen["title"] = parts[2]
        return wid, seen

    def updater_lines(self, host):
        return [l for l in host.stderr_lines if l.startswith("[updater] ")]

    def assert_prompt(self, wid, seen, texts):
        self.assertEqual(window_name(wid), "Tessary")
        self.assertEqual(seen["title"], "Tessary")
        self.assertEqual(seen["type"], INFO)
        self.assertEqual(seen["text"], texts["prompt"])
        self.assertEqual(seen["buttons"], {ACCEPT: texts["update"], REJECT: texts["later"]})

    def test_accepting_installs_the_new_build_and_restarts_into_it(self):
        service = self.serve(release=release_of(self.next_build), package=self.next_build)
        host = self.start_host(store={"i18n": {"app-language": "fr"}}, ticking=True)
        wid, seen = self.prompt(host)
        self.assert_prompt(wid, seen, FRENCH)
        self.assertEqual(service.requests, [(CHECK_PATH, "application/json")])

        press(wid, accept=True)
        # The same process comes back as the new build: the shell executes
        # the installed file after the ordinary exit.
        restarted = host.wait_for_line(r'^\[page\] PROBE \{"version":"9\.9\.9".*\}$', timeout=60)
        self.assertTrue(host.alive())
        self.assertEqual(read_bytes(self.exe), self.next_build)
        self.assertEqual(os.readlink(f"/proc/{host.pid}/exe"), self.exe)
        self.assertEqual(os.listdir(self.bin), ["tessary"])
        self.assertIn(("/package", "application/octet-stream"), service.requests)

        # The exit wrote the store: the last value the first run's host took
        # is in the file, not only what the delayed writer had caught.
        ticks = [p["ticked"] for p in host.probes() if "ticked" in p]
        restored = int(json.loads(restarted.group(0)[len("[page] PROBE "):])["tick"])
        self.assertGreater(len(ticks), 10, "the page kept changing the store")
        self.assertIn(restored, (ticks[-1], ticks[-1] + 1))

        # The new build checks too, finds itself current and stays silent.
        wait_until(lambda: len([p for p in service.paths() if p.startswith("/update/")]) == 2,
                   timeout=30, what="the new build's check")
        time.sleep(1.5)
        self.assertIn("/update/linux/%s/9.9.9" % platform.machine(), service.paths())
        self.assertEqual(self.updater_lines(host), [])
        self.assertEqual(dialogs_of(host.pid), [])

    def test_declining_changes_nothing_and_the_next_start_asks_again(self):
        service = self.serve(release=release_of(self.next_build), package=self.next_build)
        host = self.start_host()
        wid, seen = self.prompt(host)
        self.assert_prompt(wid, seen, ENGLISH)
        press(wid, accept=False)
        wait_until(lambda: not dialogs_of(host.pid), what="the prompt to close")
        time.sleep(2)
        self.assertTrue(host.alive())
        self.assertEqual(service.paths(), [CHECK_PATH], "asked once, nothing downloaded")
        self.assertEqual(read_bytes(self.exe), self.original)
        self.assertEqual(self.updater_lines(host), [])
        self.assertEqual(dialogs_of(host.pid), [])

        host.stop()
        again = self.start_host(seed=False)
        self.prompt(again)
        self.assertEqual(service.paths(), [CHECK_PATH, CHECK_PATH])

    def test_long_version_gives_a_prompt_within_the_screen(self):
        """A server's version text of 2,000 or 1,000,000 characters (inside the
        release's 1 MiB bound): the prompt shows its two ends around an
        ellipsis, fits the 1920x1080 screen, and its buttons answer."""
        for length in (2000, 1000000):
            with self.subTest(length=length):
                version = "9.9.9-" + "r" * (length - 6)
                # Declined, so never fetched: no signature is needed.
                release = {"version": version, "url": f"http://127.0.0.1:{PORT}/package", "signature": "s"}
                service = self.serve(release=release, package=self.next_build)
                host = self.start_host()
                wid, seen = self.prompt(host)
                shown = "9.9.9-" + "r" * 25 + "\u2026" + "r" * 32
                self.assert_prompt(wid, seen, dict(ENGLISH, prompt=ENGLISH["prompt"].replace("9.9.9", shown)))
                g = window_geometry(wid)
                shot = capture(wid)
                self.assertIsNotNone(shot, "the prompt went away")
                shot.save_png(f"updater_long_version_{length}")
                self.assertTrue(shot.shows_content(), "the prompt shows its text and buttons")
                self.assertGreaterEqual(g["X"], 0, g)
                self.assertGreaterEqual(g["Y"], 0, g)
                self.assertLessEqual(g["X"] + g["WIDTH"], 1920, g)
                self.assertLessEqual(g["Y"] + g["HEIGHT"], 1080, g)
                self.assertLess(g["WIDTH"], 1000, g)
                press(wid, accept=False)
                wait_until(lambda: not dialogs_of(host.pid), what="the prompt to close")
                self.assertTrue(host.alive())
                self.assertEqual(service.paths(), [CHECK_PATH], "declined, nothing downloaded")
                self.assertEqual(self.updater_lines(host), [])
                host.stop()
                service.close()

    def test_no_newer_version_gives_no_prompt_and_no_output(self):
        cases = [
            ("204", dict(status=204)),
            ("same version", dict(release=release_of(self.next_build, version="1.2.4"))),
        ]
        for name, answer in cases:
            with self.subTest(name):
                service = self.serve(package=self.next_build, **answer)
                host = self.start_host()
                wait_until(lambda: service.paths(), timeout=30, what="the check")
                time.sleep(1.5)
                self.assertTrue(host.alive())
                self.assertEqual(self.updater_lines(host), [])
                self.assertEqual(dialogs_of(host.pid), [])
                self.assertEqual(service.paths(), [CHECK_PATH])
                host.stop()
                service.close()

    def test_unreachable_service_prints_one_line_and_runs_on(self):
        UpdateService().close()  # the port is free, so nothing will answer
        host = self.start_host()
        line = host.wait_for_line(r"^\[updater\] .+", timeout=30)
        self.assertGreaterEqual(time.monotonic() - host.started, 4, "not before the 4 s wait")
        time.sleep(1.5)
        self.assertEqual(self.updater_lines(host), [line.group(0)])
        self.assertTrue(host.alive())
        self.assertEqual(dialogs_of(host.pid), [])

    def test_oversized_release_answer_prints_one_line_and_runs_on(self):
        self.serve(release_bytes=3 << 29)  # 1.5 GiB
        host = self.start_host()
        line = host.wait_for_line(r"^\[updater\] .+", timeout=30).group(0)
        self.assertIn("is larger than 1048576 bytes", line)
        time.sleep(1.5)
        self.assertEqual(self.updater_lines(host), [line])
        self.assertTrue(host.alive())
        self.assertEqual(dialogs_of(host.pid), [])
        # Far below the answer's size: only up to the limit was kept.
        self.assertLess(peak_memory(host.pid), 1 << 30)

    def test_package_that_fails_verification_is_not_installed(self):
        tampered = bytearray(self.next_build)
        tampered[len(tampered) // 2] ^= 0xFF
        service = self.serve(release=release_of(self.next_build), package=bytes(tampered))
        host = self.start_host()
        wid, _ = self.prompt(host)
        press(wid, accept=True)
        host.wait_for_line(r"^\[updater\] .+", timeout=30)
        time.sleep(1)
        self.assertEqual(len(self.updater_lines(host)), 1)
        self.assertTrue(host.alive())
        self.assertEqual(read_bytes(self.exe), self.original)
        self.assertEqual(os.listdir(self.bin), ["tessary"])
        self.assertEqual([p["version"] for p in host.probes() if "version" in p], ["1.2.4"])
        self.assertIn("/package", service.paths())

    def ended_during_the_download(self, sig):
        """Accepts the update, waits until part of the package is in its file,
        ends the host with `sig` and returns its status."""
        part = 196608
        self.serve(release=release_of(self.next_build), package=self.next_build, package_part=part)
        host = self.start_host()
        wid, _ = self.prompt(host)
        press(wid, accept=True)
        wait_until(lambda: (received_into(host.pid, self.bin) or 0) >= part, timeout=30,
                   what="the first part of the package in its file")
        host.signal(sig)
        return host.wait(timeout=30)

    def test_quitting_during_the_download_leaves_no_file(self):
        self.assertEqual(self.ended_during_the_download(signal.SIGTERM), 0)
        self.assertEqual(os.listdir(self.bin), ["tessary"])
        self.assertEqual(read_bytes(self.exe), self.original)

    def test_killed_during_the_download_leaves_no_file(self):
        self.assertEqual(self.ended_during_the_download(signal.SIGKILL), -signal.SIGKILL)
        self.assertEqual(os.listdir(self.bin), ["tessary"])
        self.assertEqual(read_bytes(self.exe), self.original)

    def test_self_test_mode_makes_no_request(self):
        service = self.serve(release=release_of(self.next_build), package=self.next_build)
        host = self.start_host("--self-test")
        # The page ends the run 6.5 s after start, well past the 4 s wait.
        self.assertEqual(host.wait(timeout=60), 0, host.stderr())
        self.assertEqual(service.requests, [])
        self.assertEqual(self.updater_lines(host), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
