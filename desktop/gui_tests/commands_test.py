"""The page's own commands as the page sees them: argument errors, the error
log, open_external with a real default handler, and the end of a self-test."""

import json
import os
import re
import time
import unittest

from harness import OUTCOME_JS, HostTest, wait_until


def missing(key, command):
    return f"invalid args `{key}` for command `{command}`: command {command} missing required key {key}"


def mistyped(key, command, given, expected="a string"):
    return f"invalid args `{key}` for command `{command}`: invalid type: {given}, expected {expected}"


def bytes_payload(key, command):
    return (f"invalid args `{key}` for command `{command}`: command {command} expected a value for key {key}"
            " but the IPC call used a bytes payload")


class CommandsTest(HostTest):
    def test_argument_errors_change_nothing(self):
        # [name, args] with args "BYTES" for a raw byte payload.
        cases = [
            ["kv_set", {"instance": "bad", "key": "k"}, missing("value", "kv_set")],
            ["kv_set", {"instance": "bad", "key": "k", "value": 5}, mistyped("value", "kv_set", "integer `5`")],
            ["kv_set", {"instance": "bad", "key": None, "value": "v"}, mistyped("key", "kv_set", "null")],
            ["kv_set", "BYTES", bytes_payload("instance", "kv_set")],
            ["kv_remove", {"instance": "keep"}, missing("key", "kv_remove")],
            ["log_error", {"message": ["not", "text"]}, mistyped("message", "log_error", "sequence")],
            ["open_external", {"url": {"href": "https://example.com"}}, mistyped("url", "open_external", "map")],
            ["save_file_as", {"path": "/x", "suggestedName": "x.png"}, missing("extension", "save_file_as")],
            # A self-test end without a usable `ok` is refused and the process goes on.
            ["self_test_done", {"report": "{}"}, missing("ok", "self_test_done")],
            ["self_test_done", {"ok": "true", "report": "{}"},
             mistyped("ok", "self_test_done", 'string "true"', "a boolean")],
        ]
        calls = [[name, args] for name, args, _ in cases]
        script = OUTCOME_JS + f"""
          const out = [];
          for (const [name, args] of {json.dumps(calls)})
            out.push(await outcome(name, args === "BYTES" ? new Uint8Array([1, 2, 3]) : args));
          // The positive control: a good write after the bad ones reaches the file.
          await ipc.invoke("kv_set", {{instance: "after", key: "k", value: "v"}});
          report({{calls: out}});
        """
        store = {"keep": {"key": "kept"}}
        host = self.start_probe(script, "--self-test", store=store)
        out = host.wait_for_probe("calls")
        for (name, args, text), got in zip(cases, out):
            self.assertEqual(got, {"err": text}, f"{name} {args}")

        wait_until(lambda: "after" in self.user.read_kv(), what="the store write")
        kv = self.user.read_kv()
        self.assertNotIn("bad", kv)
        self.assertEqual(kv["keep"], {"key": "kept"})
        self.assertTrue(host.alive())
        self.assertNotIn("[page] not", host.stderr())

    def test_log_error_answers_null_and_appends_the_entry(self):
        script = OUTCOME_JS + """
          report({logged: await outcome("log_error", {message: "[error] boom\\nat line 2"})});
        """
        before = int(time.time())
        host = self.start_probe(script, "--self-test")
        self.assertEqual(host.wait_for_probe("logged"), {"ok": None})
        after = int(time.time())
        with open(os.path.join(self.user.data, "logs", "tessary.log"), encoding="utf-8") as f:
            log = f.read()
        m = re.search(r"\[unix (\d+)\] v1\.2\.4 \[error\] boom\nat line 2\n", log)
        self.assertTrue(m, log)
        self.assertTrue(before <= int(m.group(1)) <= after)
        host.wait_for_line(r"^\[page\] \[error\] boom$")

    def test_self_test_done_with_ok_false_prints_writes_and_exits_1(self):
        report = '{\n  "ok": false,\n  "checks": []\n}'
        # kv_set is not awaited: the store's writer has not run yet when the
        # process ends, so only the command's own write can save the value.
        # Not in self-test mode: the command is accepted in every mode.
        script = f"""
          ipc.invoke("kv_set", {{instance: "st", key: "k", value: "v"}});
          ipc.invoke("self_test_done", {{ok: false, report: {json.dumps(report)}}});
        """
        host = self.start_probe(script)
        self.assertEqual(host.wait(timeout=60), 1, host.stderr())
        self.assertEqual(host.stdout(), report)
        self.assertEqual(self.user.read_kv()["st"], {"k": "v"})


class OpenExternalTest(HostTest):
    """open_external hands https addresses to the system's default handler: a
    test handler for x-scheme-handler/https that records what it was given."""

    def setUp(self):
        super().setUp()
        self.marker = self.user.install_url_handler(["https"])
        # Named explicitly; they are where the host keeps its own data anyway.
        self.env = self.user.env(XDG_DATA_HOME=os.path.join(self.user.home, ".local/share"),
                                 XDG_CONFIG_HOME=os.path.join(self.user.home, ".config"))

    def opened(self):
        if not os.path.exists(self.marker):
            return []
        with open(self.marker) as f:
            return f.read().splitlines()

    def test_https_only_and_opened_by_the_default_handler(self):
        refused = ["HTTPS://example.com/", "http://example.com/", " https://example.com/", "javascript:1", ""]
        passed = ["https://", "https://example.com/tessary?q=1&r=%20"]
        script = OUTCOME_JS + f"""
          const out = [];
          for (const url of {json.dumps(refused + passed)}) out.push(await outcome("open_external", {{url}}));
          report({{opened: out}});
        """
        host = self.start_probe(script, "--self-test", env=self.env)
        out = host.wait_for_probe("opened")
        self.assertEqual(out, [{"err": f"refused to open {u}: https only"} for u in refused] +
                         [{"ok": None}] * len(passed))
        wait_until(lambda: len(self.opened()) == len(passed), what="the handler to run")
        self.assertEqual(sorted(self.opened()), sorted(passed))


if __name__ == "__main__":
    unittest.main(verbosity=2)
