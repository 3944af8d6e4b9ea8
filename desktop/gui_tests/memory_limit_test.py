"""A body that memory cannot hold: with the host's address space limited to
a little more than it uses, a write larger than what is left is answered
500 with the reason, and the host runs on: it answers the page's next
calls, writes what it was given, and quits with status 0 and its store
written. The limit is set on the host's own process once its page is up;
its web processes, which hold the page's side of the body, are not
limited."""

import json
import os
import resource
import signal
import unittest

from harness import FS_JS, OUTCOME_JS, HostTest

HEADROOM = 256 << 20
LARGE = 100 << 20

SCRIPT = OUTCOME_JS + FS_JS + """
  const exists = async (path) => JSON.parse((await call("GET", fsUrl("info", path)))[1]).exists;
  // Requests of each kind before the limit, so that the threads that serve
  // them (and their memory pools) are there and counted in it.
  await call("POST", fsUrl("write", docs + "/warm.txt"), "warm");
  await exists(docs + "/warm.txt");
  report({waiting: true});
  while (!(await exists(docs + "/go"))) await new Promise((r) => setTimeout(r, 50));
  const large = new Uint8Array(LARGE).fill(7);
  const refused = await call("POST", fsUrl("write", docs + "/large.bin"), large);
  report({after: {
    refused,
    small: await call("POST", fsUrl("write", docs + "/small.txt"), "small"),
    read: await call("GET", fsUrl("read", docs + "/small.txt")),
    set: await outcome("kv_set", {instance: "limit", key: "k", value: "kept"}),
  }});
""".replace("LARGE", str(LARGE))


def address_space(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


class MemoryLimitTest(HostTest):
    def test_a_body_memory_cannot_hold_is_refused_and_the_host_runs_on(self):
        host = self.start_probe(SCRIPT, "--self-test")
        host.wait_for_probe("waiting", timeout=60)
        limit = address_space(host.pid) + HEADROOM
        resource.prlimit(host.pid, resource.RLIMIT_AS, (limit, limit))
        self.user.write_document("go", "")
        after = host.wait_for_probe("after", timeout=120)

        status, text = after["refused"]
        self.assertEqual(status, 500, after)
        self.assertIn("memory", json.loads(text)["error"].lower(), after)
        self.assertFalse(os.path.exists(os.path.join(self.user.documents, "large.bin")))
        self.assertEqual(after["small"], [204, ""])
        self.assertEqual(after["read"], [200, "small"])
        self.assertEqual(after["set"], {"ok": None})

        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(timeout=30), 0, host.stderr())
        self.assertEqual(self.user.read_kv()["limit"], {"k": "kept"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
