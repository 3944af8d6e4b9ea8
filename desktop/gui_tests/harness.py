"""Shared fixtures of the window tests: an isolated user (HOME and XDG
directories of its own), a running host with its output collected, window
queries through xdotool, and a loopback HTTP server for remote pages.

Tests run under xvfb-run (see cmake/tessary.cmake)."""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("TESSARY_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.environ.get("TESSARY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUNDLE_ID = "com.velmora.tessary.desktop"
# Preloaded into a host to echo what it puts into GTK dialogs (dialog_spy.cpp).
DIALOG_SPY = os.path.join(BUILD, "desktop/gui_tests/libdialog_spy.so")


def executable(name="tessary"):
    for sub in ("desktop", "desktop/gui_tests"):
        path = os.path.join(BUILD, sub, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(name)


# A probe-script prelude: `outcome(name, args)` answers {ok: value} or
# {err: text} instead of throwing.
OUTCOME_JS = """
const outcome = async (name, args) => {
  try { return {ok: await ipc.invoke(name, args)}; } catch (e) { return {err: String(e)}; }
};
"""

# A probe-script prelude for the file scheme: `docs` (the document
# directory), `fsUrl(op, path)`, and `call(method, url, body)`, which answers
# [status, body text], or ["failed", text] when the request itself fails.
FS_JS = """
const docs = host.paths.document;
const fsUrl = (op, path) => "tessary-fs://localhost/" + op + "?path=" + encodeURIComponent(path);
const call = async (method, url, body) => {
  try {
    const r = await fetch(url, {method, body});
    return [r.status, await r.text()];
  } catch (e) { return ["failed", String(e)]; }
};
"""


class User:
    """A user of its own: every directory the host touches lies in a temporary root."""

    def __init__(self, home="home"):
        self.root = tempfile.mkdtemp(prefix="tessary-gui-")
        self.home = os.path.join(self.root, home)
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.data = os.path.join(self.home, ".local/share", BUNDLE_ID)
        self.documents = os.path.join(self.data, "Documents")
        self.caches = os.path.join(self.home, ".cache", BUNDLE_ID, "Caches")
        self.config = os.path.join(self.home, ".config", BUNDLE_ID)
        self.kv_path = os.path.join(self.data, "kv.json")

    def env(self, **extra):
        env = dict(os.environ)
        for var in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            env.pop(var, None)
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, LC_ALL="C.UTF-8", NO_AT_BRIDGE="1")
        env.update(extra)
        return env

    def write_document(self, name, text):
        """Puts a file of the user's into Documents; returns its path."""
        os.makedirs(self.documents, exist_ok=True)
        path = os.path.join(self.documents, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def seed_kv(self, store):
        os.makedirs(self.data, exist_ok=True)
        with open(self.kv_path, "w", encoding="utf-8") as f:
            json.dump(store, f, ensure_ascii=False)

    def read_kv(self):
        with open(self.kv_path, encoding="utf-8") as f:
            return json.load(f)

    def install_url_handler(self, schemes):
        """Makes a recording script this user's default handler for the URL
        `schemes` (in ~/.local/share/applications and ~/.config/mimeapps.list,
        where XDG_DATA_HOME and XDG_CONFIG_HOME point by default). Returns the
        file to which each launch appends its address as one line."""
        marker = os.path.join(self.root, "launched.txt")
        apps = os.path.join(self.home, ".local/share/applications")
        config = os.path.join(self.home, ".config")
        os.makedirs(apps, exist_ok=True)
        os.makedirs(config, exist_ok=True)
        handler = os.path.join(self.root, "browser.sh")
        with open(handler, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{marker}"\n')
        os.chmod(handler, 0o700)
        types = [f"x-scheme-handler/{s}" for s in schemes]
        with open(os.path.join(apps, "tessary-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                    f"Exec={handler} %u\nMimeType={';'.join(types)};\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{t}=tessary-test-browser.desktop\n" for t in types))
        return marker

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Host:
    """One process of the host with its standard output and error collected."""

    def __init__(self, user, args=(), exe=None, env=None):
        self.user = user
        self.stdout_lines, self.stderr_lines = [], []
        self._cond = threading.Condition()
        self._open_streams = 2  # until both pipes reach their end
        self.proc = subprocess.Popen(
            [exe or executable(), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or user.env(), start_new_session=True)
        self.started = time.monotonic()
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._open_streams -= 1
            self._cond.notify_all()

    _MISSING = object()

    def _wait_for(self, find, timeout, what):
        """Waits until `find()` gives something other than _MISSING (a probe may
        report null), or fails once the time is up or the process's output
        has ended without it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = find()
                if found is not self._MISSING:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self._open_streams == 0:
                    raise AssertionError(f"no {what} within {timeout}s; stderr:\n" + "\n".join(self.stderr_lines))
                self._cond.wait(min(left, 0.2))

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        self.finish_reading()
        return "\n".join(self.stdout_lines)

    def stderr(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    def finish_reading(self):
        if self.proc.poll() is not None:
            for r in self._readers:
                r.join(timeout=5)

    def wait_for_line(self, pattern, timeout=30, stream="stderr"):
        """The first match of `pattern` in a line of the stream, waiting for it."""
        lines = self.stderr_lines if stream == "stderr" else self.stdout_lines
        regex = re.compile(pattern)

        def find():
            return next((m for m in map(regex.search, lines) if m), self._MISSING)

        return self._wait_for(find, timeout, f"line matching {pattern!r}")

    def probes(self):
        """The probe reports the page has sent so far, as parsed JSON."""
        out = []
        for line in list(self.stderr_lines):
            if line.startswith("[page] PROBE "):
                out.append(json.loads(line[len("[page] PROBE "):]))
        return out

    def wait_for_probe(self, key, timeout=30):
        """The value of the first probe report that carries `key`."""
        def find():
            return next((p[key] for p in self.probes() if key in p), self._MISSING)

        return self._wait_for(find, timeout, f"probe {key!r}")

    def wait(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self.finish_reading()
        return code

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.killpg(self.proc.pid, sig)

    def stop(self):
        """Asks the host to quit (SIGTERM), then kills it if it lingers."""
        if self.alive():
            self.signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
                self.proc.wait(timeout=5)
        self.finish_reading()


def xdotool(*args, check=True):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    if check and r.returncode != 0:
        return ""
    return r.stdout.strip()


def windows_of(pid, visible_only=True, name=None):
    """X window ids of a process's top-level windows."""
    args = ["search"]
    if visible_only:
        args.append("--onlyvisible")
    args += ["--pid", str(pid)]
    if name:
        args += ["--name", name]
    out = xdotool(*args, check=False)
    return [w for w in out.split() if w]


def window_geometry(wid):
    out = xdotool("getwindowgeometry", "--shell", wid)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {k: int(v) for k, v in values.items() if v.lstrip("-").isdigit()}


def window_name(wid):
    return xdotool("getwindowname", wid)


def descendants(pid):
    """Process ids of every process below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The parent's id is the second field after the parenthesised name.
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def program_of(pid):
    """The file name of a process's program, or "" once it is gone."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def wait_until(predicate, timeout=20, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class LoopbackServer:
    """An HTTP server on 127.0.0.1 serving `pages` (path -> bytes), answering
    `redirects` (path -> address) with 302 to that address, counting GETs by
    path, collecting POSTed bodies and their headers by path, and allowing
    any cross-origin request with any header."""

    def __init__(self, pages, redirects=None):
        server = self
        self.pages = pages
        self.redirects = redirects or {}
        self.gets = {}
        self.posts = {}
        self.post_headers = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                server.gets[path] = server.gets.get(path, 0) + 1
                if path in server.redirects:
                    self.send_response(302)
                    self.send_header("Location", server.redirects[path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = server.pages.get(path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                server.posts.setdefault(self.path, []).append(self.rfile.read(length))
                server.post_headers.setdefault(self.path, []).append(dict(self.headers.items()))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST")
                self.send_header("Access-Control-Allow-Headers",
                                 self.headers.get("Access-Control-Request-Headers", "*"))
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class HostTest(unittest.TestCase):
    """A test case with a fresh user per test and every host stopped at the end."""

    def setUp(self):
        self.user = User()
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            h.stop()
        self.user.cleanup()

    def start(self, *args, exe=None, env=None):
        host = Host(self.user, args, exe=exe, env=env)
        self.hosts.append(host)
        return host

    def start_probe(self, script, *args, store=None, env=None):
        """Starts the probe build with `script` run in its main page (an async
        function body with `host`, `ipc` and `report` in scope). Other keys
        of the instance "probe" in `store` are kept."""
        seeded = dict(store or {})
        seeded["probe"] = {**seeded.get("probe", {}), "script": script}
        self.user.seed_kv(seeded)
        return self.start(*args, exe=executable("tessary_probe"), env=env)

    def start_probe_then_go(self, address, *args):
        """Starts the probe build, whose page first writes "local"/"k" = "v"
        to the store (so that its own calls are known to work), then follows
        a plain link to `address`."""
        script = f"""
          await ipc.invoke("kv_set", {{instance: "local", key: "k", value: "v"}});
          location.href = {json.dumps(address)};
        """
        return self.start_probe(script, *args)
