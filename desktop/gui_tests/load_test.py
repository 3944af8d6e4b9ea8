"""Load on the file scheme: a thousand requests from the page at once, each
answered exactly once and with its own answer; and the same burst while the
process may start almost no threads, where every request must still be
answered, those without a thread by a 500 with the system's text.

The thread limit is a pids cgroup around the host's own process (not its web
processes), set only for the burst: as root RLIMIT_NPROC is not enforced, and
a cgroup limit can be lifted again to check that the host still serves. The
test is skipped where no pids cgroup can be made."""

import json
import os
import time
import unittest

from harness import HostTest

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
const waitFor = async (path) => { while (!(await exists(path))) await new Promise((r) => setTimeout(r, 50)); };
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
        reads = host.wait_for_probe("reads", timeout=120)
        self.assertEqual(reads, {"answers": N, "ok": N, "refused": 0, "refusedBodies": [], "other": []})
        writes = host.wait_for_probe("writes", timeout=120)
        self.assertEqual(writes, {"answers": N, "ok": N, "refused": 0, "refusedBodies": [], "other": []})
        for i in range(N):
            with open(os.path.join(self.user.documents, "load", "f%04d.w" % i)) as f:
                self.assertEqual(f.read(), "written-%d" % i)

    def test_requests_without_a_thread_are_answered_500_with_the_system_text(self):
        cgroup = PidsCgroup.make()
        if cgroup is None:
            self.skipTest("no pids cgroup can be made here (needs root and a pids controller)")
        seed_files(self.user)
        go = os.path.join(self.user.documents, "go")
        again = os.path.join(self.user.documents, "again")
        script = HELPERS + """
          report({ waiting: true });
          await waitFor(docs + "/go");
          // Writes sync to the disk, so their threads live long enough for
          // the next requests to find no room for theirs.
          const writes = await burst((i) => fetch(fsUrl("write", name(i) + ".w"), { method: "POST", body: "written-" + i }));
          report({ limited: tally(writes, (i) => [204, ""]) });
          await waitFor(docs + "/again");
          const r = await fetch(fsUrl("read", name(7)));
          report({ after: [r.status, await r.text()] });
        """
        host = self.start_probe(script, "--self-test")
        try:
            host.wait_for_probe("waiting", timeout=60)
            time.sleep(0.5)  # the page's first polls end; their threads are gone
            cgroup.limit(host.pid, headroom=4)
            open(go, "w").close()
            limited = host.wait_for_probe("limited", timeout=120)
            cgroup.lift()
            open(again, "w").close()
            after = host.wait_for_probe("after", timeout=60)
        finally:
            cgroup.remove(host.pid)

        self.assertEqual(limited["answers"], N)
        self.assertEqual(limited["other"], [])
        self.assertEqual(limited["ok"] + limited["refused"], N)
        self.assertGreater(limited["refused"], 0, "the limit refused no thread")
        self.assertEqual([json.loads(b) for b in limited["refusedBodies"]],
                         [{"error": "Resource temporarily unavailable (os error 11)"}])
        self.assertEqual(after, [200, "file-7"])
        self.assertTrue(host.alive())
        # A refused request changed nothing; an answered one did its work.
        written = [os.path.exists(os.path.join(self.user.documents, "load", "f%04d.w" % i)) for i in range(N)]
        self.assertEqual(sum(written), limited["ok"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
