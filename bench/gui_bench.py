#!/usr/bin/env python3
"""Benchmarks that need windows: the bench host (tessary_bench) against a
loopback nginx and against the minimal GTK/WebKitGTK program. Run under a
display (scripts/bench.sh starts Xvfb). Prints one JSON object per figure.

  transfer: the page fetches the 9 MB engine module from the application
            scheme and the same file from nginx; it writes 8 MiB through
            tessary-fs and reads it back, and does the same with PUT/GET to
            nginx. Medians of the page's own timings, in one host run.
  startup:  from exec to the main page's finished load, and to the moment it
            became visible (the reveal), host against the minimal program,
            runs alternating; then the resident memory of each after start-up.
  scheme:   the file scheme under load. A burst: rounds of 1,000 reads of
            1 MiB files at once, with the host's resident memory before, at
            its peak and at rest after each round, and its threads. A stall:
            the longest stop of the host's main loop (watched by a timer
            preloaded into it, loop_watch.cpp) and the page's worst
            "kv_set" round trip while it writes 100 MB and 400 MB through
            tessary-fs, against the same body PUT to nginx.

Usage: gui_bench.py --build BUILD_DIR [--runs N] [--only transfer|startup|scheme]"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "desktop", "gui_tests"))
from harness import Host, User  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx on loopback serving `root`, with PUT under /dav/ and the CORS
    headers a page of another origin needs (preflights cached for a day)."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="tessary-nginx-")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        os.makedirs(os.path.join(root, "dav"), exist_ok=True)
        user = "user root;" if os.geteuid() == 0 else ""
        temp = "\n".join(f"  {k}_temp_path {self.dir}/{k};" for k in
                         ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = f"""{user}
daemon off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
{temp}
  client_max_body_size 512m;
  sendfile on;
  types {{ application/wasm wasm; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
    add_header Access-Control-Allow-Origin "*" always;
    add_header Access-Control-Allow-Methods "GET, PUT, OPTIONS" always;
    add_header Access-Control-Allow-Headers "Content-Type" always;
    add_header Access-Control-Max-Age "86400" always;
    location /dav/ {{
      dav_methods PUT;
      create_full_put_path on;
      if ($request_method = OPTIONS) {{ return 204; }}
    }}
    location / {{
      if ($request_method = OPTIONS) {{ return 204; }}
    }}
  }}
}}
"""
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", path, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                urllib.request.urlopen(self.url + "/", timeout=1).close()
                break
            except urllib.error.HTTPError:
                break  # it answers
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
                time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def executable(build, name):
    for sub in ("bench", "desktop"):
        path = os.path.join(build, sub, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(name)


def bench_lines(lines, prefix):
    for line in lines:
        if line.startswith(prefix):
            yield json.loads(line[len(prefix):])


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value is not None:
            return value
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for " + what)


def emit(obj):
    print(json.dumps(obj), flush=True)


# ---- transfer --------------------------------------------------------------------

def transfer(build, runs):
    root = tempfile.mkdtemp(prefix="tessary-nginx-root-")
    shutil.copy(os.path.join(build, "bench", "web", "engine", "engine_web_bg.wasm"), root)
    nginx = Nginx(root)
    user = User()
    try:
        user.seed_kv({"bench": {"mode": "transfer", "nginx": nginx.url, "runs": str(runs)}})
        host = Host(user, ["--self-test"], exe=executable(build, "tessary_bench"))
        code = host.wait(timeout=600)
        reports = list(bench_lines(host.stderr_lines, "[page] BENCH "))
        if code != 0 or not reports or "transfer" not in reports[-1]:
            raise RuntimeError(f"transfer bench failed ({code}):\n" + host.stderr())
        times = reports[-1]["transfer"]
        # A write and its read back: the round trip is timed as two requests,
        # as the page makes them.
        times["fs"] = [w + r for w, r in zip(times["fs_write"], times["fs_read"])]
        times["dav"] = [w + r for w, r in zip(times["dav_put"], times["dav_get"])]
        med = {k: statistics.median(v) for k, v in times.items()}
        emit({"bench": "fetch", "runs": runs, "subject_ms": med["app"], "peer_ms": med["nginx"],
              "ratio": med["app"] / med["nginx"], "goal": 1.0, "bytes": 9093319})
        emit({"bench": "bulk", "runs": runs, "subject_ms": med["fs"], "peer_ms": med["dav"],
              "ratio": med["fs"] / med["dav"], "goal": 1.0, "bytes": 8 << 20,
              "write_ms": med["fs_write"], "put_ms": med["dav_put"],
              "read_ms": med["fs_read"], "get_ms": med["dav_get"]})

        # What WebKit's custom-scheme transport costs by itself: the minimal
        # program fetching the same file from its own scheme against nginx.
        peer = Host(user, [os.path.join(build, "bench", "web"), "--exit-on-report", "--query",
                           f"mode=fetch&runs={runs}&nginx={nginx.url}"],
                    exe=executable(build, "tessary_minimal_webview"))
        peer.wait(timeout=600)
        reports = list(bench_lines(peer.stdout_lines, "BENCH "))
        if not reports or "fetch" not in reports[-1]:
            raise RuntimeError("fetch bench of the minimal program failed:\n" + peer.stdout() + peer.stderr())
        times = reports[-1]["fetch"]
        emit({"bench": "fetch_webkit_scheme_alone", "runs": runs,
              "subject_ms": statistics.median(times["app"]), "peer_ms": statistics.median(times["nginx"]),
              "ratio": statistics.median(times["app"]) / statistics.median(times["nginx"]), "bytes": 9093319})
    finally:
        nginx.close()
        user.cleanup()
        shutil.rmtree(root, ignore_errors=True)


# ---- start-up ----------------------------------------------------------------------

def process_tree(pid):
    """`pid` and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_once(exe, args, user, seeded, stdout_marks):
    """One start: exec time, load and visibility marks (ms after exec), and
    memory once start-up is over."""
    if seeded:
        user.seed_kv({"bench": {"mode": "startup"}})
    t0 = time.time() * 1000
    host = Host(user, args, exe=exe)
    try:
        lines = host.stdout_lines if stdout_marks else host.stderr_lines
        prefix = "BENCH " if stdout_marks else "[page] BENCH "

        def marks():
            for r in bench_lines(list(lines), prefix):
                if "startup" in r:
                    return r["startup"]
            if not host.alive():
                raise RuntimeError(f"{exe} ended early:\n" + host.stderr())
            return None

        m = wait_for(marks, 60, "start-up marks of " + exe)
        # Let start-up finish (the splash closes at the reveal) before memory
        # is read.
        time.sleep(1.5)
        tree = process_tree(host.pid)
        return {
            "load_ms": m["load"] - t0,
            "reveal_ms": max(m["load"], m["visible"]) - t0,
            "hwm_kib": status_kib(host.pid, "VmHWM"),
            "tree_rss_kib": sum(status_kib(p, "VmRSS") for p in tree),
            "processes": len(tree),
        }
    finally:
        host.stop()


def startup(build, runs):
    host_exe = executable(build, "tessary_bench")
    peer_exe = executable(build, "tessary_minimal_webview")
    page_dir = os.path.join(build, "bench", "web")
    contenders = {
        "host": (host_exe, [], True, False),
        # The host without its splash window (self-test mode builds "main"
        # visible at once): what the splash costs the main page's load.
        "host_no_splash": (host_exe, ["--self-test"], True, False),
        "peer": (peer_exe, [page_dir], False, True),
        # The peer with its window hidden until the page has loaded, as the
        # host keeps "main" hidden until the reveal.
        "peer_hidden": (peer_exe, [page_dir, "--show-on-load"], False, True),
    }
    results = {who: [] for who in contenders}
    for i in range(runs + 1):  # the first round warms the page cache and is dropped
        names = list(contenders)
        order = names[i % len(names):] + names[:i % len(names)]
        for who in order:
            exe, args, seeded, stdout_marks = contenders[who]
            user = User()
            try:
                r = start_once(exe, args, user, seeded, stdout_marks)
            finally:
                user.cleanup()
            if i > 0:
                results[who].append(r)

    def med(who, key):
        return statistics.median(r[key] for r in results[who])

    def compare(name, key, peer):
        emit({"bench": name, "runs": runs, "subject_ms": med("host", key), "peer_ms": med(peer, key),
              "ratio": med("host", key) / med(peer, key), "goal": 1.10})

    compare("startup_load", "load_ms", "peer")
    compare("startup_reveal", "reveal_ms", "peer")
    compare("startup_reveal_vs_show_on_load", "reveal_ms", "peer_hidden")
    emit({"bench": "startup_load_without_splash", "runs": runs, "subject_ms": med("host_no_splash", "load_ms"),
          "peer_ms": med("peer", "load_ms"), "ratio": med("host_no_splash", "load_ms") / med("peer", "load_ms")})
    emit({"bench": "startup_memory", "runs": runs,
          "subject_hwm_mib": med("host", "hwm_kib") / 1024, "peer_hwm_mib": med("peer", "hwm_kib") / 1024,
          "difference_mib": (med("host", "hwm_kib") - med("peer", "hwm_kib")) / 1024, "goal_mib": 10,
          "subject_tree_rss_mib": med("host", "tree_rss_kib") / 1024,
          "peer_tree_rss_mib": med("peer", "tree_rss_kib") / 1024,
          "subject_processes": med("host", "processes"), "peer_processes": med("peer", "processes")})


# ---- the file scheme under load -----------------------------------------------------

def status_of(pid):
    """The fields of /proc/<pid>/status that the scheme figures use."""
    return {"rss_kib": status_kib(pid, "VmRSS"), "threads": status_kib(pid, "Threads")}


def burst(build, rounds):
    user = User()
    try:
        folder = os.path.join(user.documents, "burst")
        os.makedirs(folder)
        for i in range(20):
            with open(os.path.join(folder, f"f{i}"), "wb") as f:
                f.write(os.urandom(1 << 20))
        user.seed_kv({"bench": {"mode": "burst", "rounds": str(rounds)}})
        host = Host(user, ["--self-test"], exe=executable(build, "tessary_bench"))
        try:
            time.sleep(3)  # start-up over
            start = status_of(host.pid)
            peak_rss, peak_threads, at_rest, times = start["rss_kib"], start["threads"], [], []
            for r in range(rounds):
                open(os.path.join(user.documents, f"go{r}"), "w").close()

                def reported():
                    nonlocal peak_rss, peak_threads
                    now = status_of(host.pid)
                    peak_rss, peak_threads = max(peak_rss, now["rss_kib"]), max(peak_threads, now["threads"])
                    found = [b["burst"] for b in bench_lines(list(host.stderr_lines), "[page] BENCH ")
                             if b.get("burst", {}).get("round") == r]
                    if not host.alive() or any("error" in b for b in bench_lines(list(host.stderr_lines),
                                                                                  "[page] BENCH ")):
                        raise RuntimeError("burst bench failed:\n" + host.stderr())
                    return found[0] if found else None

                times.append(wait_for(reported, 300, f"burst round {r}")["ms"])
                time.sleep(3)  # at rest: the answers are gone, the scheme's threads still idle
                at_rest.append(status_of(host.pid)["rss_kib"])
            emit({"bench": "burst_memory", "rounds": rounds, "reads": 1000, "bytes_each": 1 << 20,
                  "start_rss_mib": start["rss_kib"] / 1024, "peak_rss_mib": peak_rss / 1024,
                  "at_rest_mib": [k / 1024 for k in at_rest], "start_threads": start["threads"],
                  "peak_threads": peak_threads, "round_ms": times})
        finally:
            host.stop()
    finally:
        user.cleanup()


def loop_stalls(path, started, ended):
    """The main loop's stops (ms) that ended between `started` and `ended`
    (ms since the epoch), from the loop watch's file."""
    out = []
    with open(path) as f:
        for line in f:
            end, gap = map(int, line.split())
            if started <= end <= ended + 50:
                out.append(gap)
    return out


def stall(build, runs):
    root = tempfile.mkdtemp(prefix="tessary-nginx-root-")
    nginx = Nginx(root)
    watch = os.path.join(build, "bench", "libtessary_loop_watch.so")
    try:
        for size in (100_000_000, 400_000_000):
            rows = []
            for _ in range(runs):
                user = User()
                try:
                    log = os.path.join(user.root, "loop.txt")
                    user.seed_kv({"bench": {"mode": "stall", "bytes": str(size), "nginx": nginx.url}})
                    host = Host(user, ["--self-test"], exe=executable(build, "tessary_bench"),
                                env=user.env(LD_PRELOAD=watch, TESSARY_LOOP_WATCH=log))
                    code = host.wait(timeout=600)
                    reports = [r for r in bench_lines(host.stderr_lines, "[page] BENCH ") if "stall" in r]
                    if code != 0 or not reports:
                        raise RuntimeError(f"stall bench failed ({code}):\n" + host.stderr())
                    r = reports[-1]["stall"]
                    r["loop_fs"] = max(loop_stalls(log, r["fs"]["started"], r["fs"]["ended"]), default=0)
                    r["loop_idle"] = max(loop_stalls(log, r["idle"]["started"], r["idle"]["ended"]), default=0)
                    rows.append(r)
                finally:
                    user.cleanup()

            def med(f):
                return statistics.median(f(r) for r in rows)

            emit({"bench": f"write_stall_{size // 1000000}mb", "runs": runs, "bytes": size,
                  "subject_ms": med(lambda r: r["fs"]["worst_ms"]), "peer_ms": med(lambda r: r["dav"]["worst_ms"]),
                  "ratio": med(lambda r: r["fs"]["worst_ms"]) / med(lambda r: r["dav"]["worst_ms"]),
                  "idle_worst_ms": med(lambda r: r["idle"]["worst_ms"]),
                  "loop_stall_ms": med(lambda r: r["loop_fs"]), "loop_stall_idle_ms": med(lambda r: r["loop_idle"]),
                  "write_ms": med(lambda r: r["fs"]["work_ms"]), "put_ms": med(lambda r: r["dav"]["work_ms"])})
    finally:
        nginx.close()
        shutil.rmtree(root, ignore_errors=True)


def scheme(build, runs):
    burst(build, 4)
    stall(build, max(1, min(runs, 3)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", choices=("transfer", "startup", "scheme"))
    a = ap.parse_args()
    if a.only in (None, "transfer"):
        transfer(a.build, a.runs)
    if a.only in (None, "startup"):
        startup(a.build, a.runs)
    if a.only in (None, "scheme"):
        scheme(a.build, a.runs)


if __name__ == "__main__":
    main()
