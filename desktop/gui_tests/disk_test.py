"""What a user's disk may hold, as the running host meets it: a file larger
than memory, a FIFO where the error log belongs, a tree deeper than the
process may open directories, directories named through ".." or relatively,
and an address of the file scheme without "//". Each row starts a host,
makes the page ask, checks the answer, and then checks that the host is
alive and answers the page's next calls."""

import errno
import json
import os
import resource
import signal
import unittest

from harness import BUNDLE_ID, FS_JS, OUTCOME_JS, HostTest, executable

# Page side: requests of the file scheme as [status, body], and the calls
# that show the host still serves (a file-scheme request and a command).
HELPERS = OUTCOME_JS + FS_JS + """
const done = (out) => report({row: out});
const next = async () => [await call("GET", fsUrl("info", docs)),
                          await outcome("kv_set", {instance: "after", key: "k", value: "v"})];
"""

IS_DIR = '{"exists":true,"isDirectory":true}'
NEXT = [[200, IS_DIR], {"ok": None}]


def os_error(number):
    return json.dumps({"error": f"{os.strerror(number)} (os error {number})"}, separators=(",", ":"))


def larger_than_memory():
    """1 TiB, or twice memory and swap where that is more."""
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(("MemTotal:", "SwapTotal:")):
                total += int(line.split()[1]) * 1024
    return max(1 << 40, 2 * total)


WRITTEN = """done({document: docs,
                    written: [await call("POST", fsUrl("write", docs + "/saved.txt"), "kept"),
                              await call("GET", fsUrl("read", docs + "/saved.txt"))],
                    next: await next()});"""


class DiskTest(HostTest):
    def rows(self, u):
        """The table, for the user `u`: name, the disk made ready, extra
        environment, where the store lies (the user's data directory when
        None), a command the program is started through, the page's script,
        and the check of its report."""
        deep = "/t" + "/a" * 1500  # deeper than the 1024 descriptors the host may open
        share = os.path.join(u.root, "share", BUNDLE_ID)

        def huge_file():
            os.makedirs(u.documents)
            with open(os.path.join(u.documents, "video.mov"), "wb") as f:
                f.truncate(larger_than_memory())

        def fifo_log():
            os.makedirs(os.path.join(u.data, "logs"))
            os.mkfifo(os.path.join(u.data, "logs", "tessary.log"))

        def check_log(host, out):
            self.assertEqual(out["logged"], {"ok": None})
            at = host.stderr_lines.index("[page] boom")
            self.assertEqual(host.stderr_lines[at - 1], "[log] not a regular file")

        def check_written(document):
            def check(host, out):
                self.assertEqual(out["document"], document)
                self.assertEqual(out["written"], [[204, ""], [200, "kept"]])
            return check

        return [
            ("a read of a file larger than memory", huge_file, {}, None, (),
             """done({read: await call("GET", fsUrl("read", docs + "/video.mov")), next: await next()});""",
             lambda host, out: self.assertEqual(out["read"], [500, os_error(errno.ENOMEM)])),
            ("a FIFO where the error log belongs", fifo_log, {}, None, (),
             """done({logged: await outcome("log_error", {message: "boom"}), next: await next()});""",
             check_log),
            ("a tree deeper than the descriptor limit, made and removed", None, {}, None,
             ("prlimit", "--nofile=1024:1024", "--"),
             f"""const deep = docs + {json.dumps(deep)};
                 done({{made: await call("POST", fsUrl("mkdir", deep)),
                         removed: await call("POST", fsUrl("remove", docs + "/t")),
                         after: await call("GET", fsUrl("info", docs + "/t")), next: await next()}});""",
             lambda host, out: self.assertEqual(
                 [out["made"], out["removed"], out["after"]],
                 [[204, ""], [204, ""], [200, '{"exists":false,"isDirectory":false}']])),
            ("the data directory named through ..", lambda: os.makedirs(os.path.join(u.root, "x")),
             {"XDG_DATA_HOME": os.path.join(u.root, "x", "..", "share")}, share, (), WRITTEN,
             check_written(os.path.join(share, "Documents"))),
            # The host's working directory is the user's root (see below).
            ("a relative HOME", None, {"HOME": "home"}, None, (), WRITTEN, check_written(u.documents)),
            ("an address without //", None, {}, None, (),
             """done({info: await call("GET", "tessary-fs:info?path=" + encodeURIComponent(docs)),
                        next: await next()});""",
             lambda host, out: self.assertEqual(out["info"], [200, IS_DIR])),
        ]

    def start_row(self, script, env, data, prefix):
        """Starts the probe build, through `prefix` when given, with `script`
        seeded into the store in `data`, in the user's root as its working
        directory."""
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "kv.json"), "w") as f:
            json.dump({"probe": {"script": HELPERS + script}}, f)
        probe = executable("tessary_probe")
        old_cwd = os.getcwd()
        os.chdir(self.user.root)
        try:
            if prefix:
                return self.start(*prefix[1:], probe, "--self-test", exe=prefix[0], env=env)
            return self.start("--self-test", exe=probe, env=env)
        finally:
            os.chdir(old_cwd)

    def test_the_host_answers_and_runs_on(self):
        for i in range(len(self.rows(self.user))):
            if i > 0:  # a fresh user for each row
                self.tearDown()
                self.setUp()
            u = self.user
            name, prepare, env, data, prefix, script, check = self.rows(u)[i]
            with self.subTest(name):
                if prepare:
                    prepare()
                host = self.start_row(script, u.env(**env), data or u.data, prefix)
                out = host.wait_for_probe("row", timeout=60)
                check(host, out)
                self.assertEqual(out["next"], NEXT)
                self.assertTrue(host.alive(), host.stderr())

    def test_what_lies_at_a_temporary_name_stops_no_write(self):
        """Directories at the temporary names of the store, of the window
        placements (left by a sync tool or a restore) and of a document (made
        by the page): every write goes through, a value acknowledged just
        before SIGTERM is in kv.json, and each directory stays as it was."""
        u = self.user
        kept = [os.path.join(u.data, "kv.json.tmp"), os.path.join(u.config, "window-state.json.tmp")]
        for d in kept:
            os.makedirs(d)
            with open(os.path.join(d, "keep"), "w") as f:
                f.write("kept")
        script = """const x = docs + "/x";
                    done({made: await call("POST", fsUrl("mkdir", x + ".tmp")),
                          written: await call("POST", fsUrl("write", x), "whole"),
                          read: await call("GET", fsUrl("read", x)),
                          listed: await call("GET", fsUrl("list", docs)),
                          set: await outcome("kv_set", {instance: "disk", key: "k", value: "acknowledged"})});"""
        host = self.start_probe(HELPERS + script, "--self-test")
        out = host.wait_for_probe("row", timeout=60)
        self.assertEqual(out, {"made": [204, ""], "written": [204, ""], "read": [200, "whole"],
                               "listed": [200, '["x"]'], "set": {"ok": None}})

        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(timeout=30), 0, host.stderr())
        self.assertEqual(u.read_kv()["disk"], {"k": "acknowledged"})
        self.assertTrue(os.path.isfile(os.path.join(u.config, "window-state.json")))
        for d in kept:
            self.assertEqual(os.listdir(d), ["keep"], d)
        # Nothing else is left at a temporary name.
        for d in (u.data, u.config, u.documents):
            self.assertEqual(sorted(n for n in os.listdir(d) if n.endswith(".tmp")),
                             ["x.tmp"] if d == u.documents else [os.path.basename(k) for k in kept if k.startswith(d)])
        self.assertEqual([l for l in host.stderr_lines if l.startswith(("[kv]", "[window-state]"))], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
