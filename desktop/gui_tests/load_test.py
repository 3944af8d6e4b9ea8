"""Load on the file scheme: a thousand requests from the page at once, each
answered exactly once and with its own answer, on no more threads than the
scheme keeps; and the same burst while the process may start almost no
threads: where none of the scheme's threads runs and none can start, every
request is still answered, by a 500 with the system's text; where one runs,
it serves every request.

The thread limit is a pids cgroup around the host's own process (not its web
processes), set only for the bursts: as root RLIMIT_NPROC is not enforced, and
a cgroup limit can be lifted again to check that the host still serves. The
test is skipped where no pids cgroup can be made. While it waits for the
limit, the page makes no request of the file scheme (which would keep the
scheme's threads alive); the test tells it to go on by resizing its window."""

import json
import os
import time
import unittest

from harness import HostTest, wait_until, windows_of, xdotool

N = 1000

# Page-side helpers shared by the scripts below (run inside the probe page).
HELPERS = """
const docs = host.paths.document;
const fsUrl = (op, path) => `tessary-fs://localhost/${op}?path=${encodeURIComponent(path)}`;
const name = (i) => docs + "/load/f" + String(i).padStart(4, "0");
const exists = async (path) => {
  try {
    const r = await fetch(fsUrl("info", path));
    return r.status === 200 && (await r.json()).exists;
  } catch (e) {
    return false;
  }
};
const resized = () => new Promise((r) => addEventListener("resize", r, { once: true }));
// Fires all requests at once; gives each one's status and body, in order.
const burst = (make) => Promise.all(Array.from({ length: %d }, async (_, i) => {
  const r = await make(i);
  return [r.status, await r.text()];
}));
// Counts the answers: those equal to `expected(i)`, the 500s, and the rest.
const tally = (answers, expected) => {
  const out = { answers: answers.length, ok: 0, refused: 0, refusedBodies: [], other: [] };
  answers.forEach(([status, body], i) => {
    if (status === expected(i)[0] && body === expected(i)[1]) out.ok++;
    else if (status === 500) {
      out.refused++;
      if (!out.refusedBodies.includes(body)) out.refusedBodies.push(body);
    } else if (out.other.length < 5) out.other.push([i, status, body.slice(0, 200)]);
  });
  return out;
};
""" % N


# The name the scheme's threads carry.
WORKER = "tessary-fs"
MOST_WORKERS = 8


def scheme_threads(pid):
    """How many of the process's threads are the file scheme's."""
    count = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    count += f.read().strip() == WORKER
            except OSError:
                pass
    except OSError:
        pass
    return count


def seed_files(user):
    folder = os.path.join(user.documents, "load")
    os.makedirs(folder, exist_ok=True)
    for i in range(N):
        with open(os.path.join(folder, "f%04d" % i), "w") as f:
            f.write("file-%d" % i)


class PidsCgroup:
    """A pids cgroup of its own (cgroup v1 or v2), or None where none can be made."""

    @classmethod
    def make(cls):
        if os.geteuid() != 0:
            return None
        name = "tessary-load-%d" % os.getpid()
        for parent in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
            if not os.path.exists(os.path.join(parent, "cgroup.procs")):
                continue
            if parent == "/sys/fs/cgroup":
                try:
                    with open(os.path.join(parent, "cgroup.controllers")) as f:
                        if "pids" not in f.read().split():
                            continue
                    with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                        f.write("+pids")
                except OSError:
                    continue
            path = os.path.join(parent, name)
            try:
                os.mkdir(path)
            except OSError:
                continue
            if os.path.exists(os.path.join(path, "pids.max")):
                return cls(parent, path)
            os.rmdir(path)
        return None

    def __init__(self, parent, path):
        self.parent, self.path = parent, path

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(str(value))

    def _read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return f.read().strip()

    def limit(self, pid, headroom):
        """Moves the process (all its threads) in and lets it start at most
        `headroom` more threads."""
        self._write("cgroup.procs", pid)
        self._write("pids.max", int(self._read("pids.current")) + headroom)

    def lift(self):
        self._write("pids.max", "max")

    def remove(self, pid):
        try:
            self.lift()
            with open(os.path.join(self.parent, "cgroup.procs"), "w") as f:
                f.write(str(pid))
        except OSError:
            pass  # the process has ended
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


class LoadTest(HostTest):
    def test_thousand_requests_at_once_are_each_answered_with_their_own_answer(self):
        seed_files(self.user)
        script = HELPERS + """
          const reads = await burst((i) => fetch(fsUrl("read", name(i))));
          report({ reads: tally(reads, (i) => [200, "file-" + i]) });
          const writes = await burst((i) => fetch(fsUrl("write", name(i) + ".w"), { method: "POST", body: "written-" + i }));
          report({ writes: tally(writes, (i) => [204, ""]) });
        """
        host = self.start_probe(script, "--self-test")
        most = 0

        def writes_reported():
            nonlocal most
            most = max(most, scheme_threads(host.pid))
            return any("writes" in p for p in host.probes()) or not host.alive()

        wait_until(writes_reported, timeout=120, interval=0.01, what="the bursts")
        reads = host.wait_for_probe("reads")
        self.assertEqual(reads, {"answers": N, "ok": N, "refused": 0, "refusedBodies": [], "other": []})
        writes = host.wait_for_probe("writes")
        self.assertEqual(writes, {"answers": N, "ok": N, "refused": 0, "refusedBodies": [], "other": []})
        for i in range(N):
            with open(os.path.join(self.user.documents, "load", "f%04d.w" % i)) as f:
                self.assertEqual(f.read(), "written-%d" % i)
        self.assertGreater(most, 0)
        self.assertLessEqual(most, MOST_WORKERS)

    def test_requests_without_a_thread_are_answered_500_with_the_system_text(self):
        cgroup = PidsCgroup.make()
        if cgroup is None:
            self.skipTest("no pids cgroup can be made here (needs root and a pids controller)")
        seed_files(self.user)
        script = HELPERS + """
          const write = (round) => burst((i) => fetch(fsUrl("write", name(i) + "." + round), { method: "POST", body: round + "-" + i }));
          // The scheme's threads start, then end while the page waits.
          await fetch(fsUrl("info", docs));
          report({ waiting: true });
          await resized();
          report({ none: tally(await write("none"), (i) => [204, ""]) });
          await resized();
          await fetch(fsUrl("info", docs));
          report({ warm: true });
          await resized();
          report({ running: tally(await write("running"), (i) => [204, ""]) });
          await resized();
          const r = await fetch(fsUrl("read", name(7)));
          report({ after: [r.status, await r.text()] });
        """
        host = self.start_probe(script, "--self-test")
        try:
            host.wait_for_probe("waiting", timeout=60)
            main = wait_until(lambda: windows_of(host.pid), what="main")[0]
            size = [700]

            def go_on():
                size[0] += 10
                xdotool("windowsize", main, str(size[0]), "500")

            wait_until(lambda: scheme_threads(host.pid) == 0, timeout=60, what="the scheme's threads to end")
            cgroup.limit(host.pid, headroom=0)
            go_on()
            none = host.wait_for_probe("none", timeout=120)
            cgroup.lift()
            go_on()
            host.wait_for_probe("warm", timeout=60)
            cgroup.limit(host.pid, headroom=0)
            go_on()
            running = host.wait_for_probe("running", timeout=120)
            cgroup.lift()
            go_on()
            after = host.wait_for_probe("after", timeout=60)
        finally:
            cgroup.remove(host.pid)

        # No thread of the scheme could start: each request is answered 500
        # with the system's text and writes nothing. (Another thread of the
        # process that ends meanwhile makes room for one, which then serves
        # the rest.)
        self.assertEqual(none["answers"], N)
        self.assertEqual(none["other"], [])
        self.assertEqual(none["ok"] + none["refused"], N)
        self.assertGreater(none["refused"], 0, "the limit refused no thread")
        self.assertEqual([json.loads(b) for b in none["refusedBodies"]],
                         [{"error": "Resource temporarily unavailable (os error 11)"}])
        # A thread of the scheme was running: it serves every request,
        # though no further one can start.
        self.assertEqual(running, {"answers": N, "ok": N, "refused": 0, "refusedBodies": [], "other": []})
        self.assertEqual(after, [200, "file-7"])
        self.assertTrue(host.alive())
        written = {r: sum(os.path.exists(os.path.join(self.user.documents, "load", "f%04d.%s" % (i, r)))
                          for i in range(N)) for r in ("none", "running")}
        self.assertEqual(written, {"none": none["ok"], "running": N})


if __name__ == "__main__":
    unittest.main(verbosity=2)
