"""save_file_as driven through the real GTK save dialog with xdotool."""

import json
import os
import subprocess
import time
import unittest

from harness import DIALOG_SPY, OUTCOME_JS, HostTest, wait_until, window_geometry, windows_of, xdotool

PICTURE = bytes(range(256)) * 4
MAIN_SIZE = (1280, 820)


class SaveAsTest(HostTest):
    def setUp(self):
        super().setUp()
        os.makedirs(self.user.documents)
        self.source = os.path.join(self.user.documents, "export.png")
        with open(self.source, "wb") as f:
            f.write(PICTURE)
        self.picked = os.path.join(self.user.root, "picked")
        os.makedirs(self.picked)

    def turkish(self):
        """Environment for a host under the Turkish locale, made with
        localedef (from the "locales" package's sources) where the system
        has none."""
        env = {"LC_ALL": "tr_TR.UTF-8"}
        if "tr_TR.utf8" not in subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split():
            env["LOCPATH"] = os.path.join(self.user.root, "locale")
            os.makedirs(env["LOCPATH"])
            subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8", os.path.join(env["LOCPATH"], "tr_TR.UTF-8")],
                           check=True, timeout=120)
        return env

    def start_saving(self, path, extension="png", env=None):
        """Starts a probe whose page asks to save `path`, then sends kv_set
        while the save is still unanswered. The dialog spy echoes the
        chooser's proposed name and filters on standard error."""
        args = {"path": path, "suggestedName": "Tessary_2026-01-31.png", "extension": extension}
        script = OUTCOME_JS + f"""
          const saving = outcome("save_file_as", {json.dumps(args)});
          report({{kvWhileOpen: await outcome("kv_set", {{instance: "during", key: "k", value: "v"}})}});
          report({{saved: await saving}});
        """
        return self.start_probe(script, "--self-test", env=self.user.env(LD_PRELOAD=DIALOG_SPY, **(env or {})))

    def dialogs(self, host):
        """Visible windows other than "main" (all carry the application's
        name, so "main" is told by its size)."""
        found = []
        for wid in windows_of(host.pid):
            g = window_geometry(wid)
            if (g.get("WIDTH"), g.get("HEIGHT")) != MAIN_SIZE:
                found.append(wid)
        return found

    def answer_dialog(self, *keys, typed=None, extension="png", env=None, idle=0):
        """Starts saving the document and answers the dialog, after `idle`
        seconds: the path typed into its name field, then the keys. Returns
        the save's outcome and what the spy saw of the dialog."""
        host = self.start_saving(self.source, extension, env)
        try:
            dialog = wait_until(lambda: self.dialogs(host), timeout=60, what="the save dialog")[0]
        except AssertionError as e:
            state = "running" if host.alive() else f"ended with status {host.proc.returncode}"
            raise AssertionError(f"{e}; the host is {state}; stderr:\n{host.stderr()}") from None
        # The other command was answered while the save waits for the user.
        self.assertEqual(host.wait_for_probe("kvWhileOpen"), {"ok": None})
        self.assertFalse([p for p in host.probes() if "saved" in p])
        time.sleep(idle)
        xdotool("windowfocus", "--sync", dialog)
        if typed is not None:
            xdotool("key", "--clearmodifiers", "ctrl+a")
            xdotool("type", "--delay", "10", typed)
        for key in keys:
            time.sleep(0.3)
            xdotool("key", key)
        saved = host.wait_for_probe("saved")
        host.stop()  # so that a next start is not handed over to this one
        seen = [l.split("\t")[1:] for l in host.stderr_lines if l.startswith("[dialog-spy]\t")]
        return saved, seen

    def test_an_answer_after_a_long_wait_reaches_the_page(self):
        """WebKit drops the JavaScript context in which it made the call's
        message after ten seconds without messages; the answer that comes
        later still reaches the page, exactly."""
        saved, _ = self.answer_dialog("Escape", idle=12)
        self.assertEqual(saved, {"ok": False})

    def test_proposed_name_and_filter(self):
        """The filter is named after the extension in upper case, Unicode's
        full casing included, the same under every locale (a Turkish one
        would make "gif" "GİF"); an empty extension offers no filter."""
        turkish = self.turkish()
        cases = [("png", [["filter-name", "PNG"], ["filter-pattern", "*.png"]], {}),
                 ("straße", [["filter-name", "STRASSE"], ["filter-pattern", "*.straße"]], {}),
                 ("", [], {}),
                 ("gif", [["filter-name", "GIF"], ["filter-pattern", "*.gif"]], turkish),
                 ("tiff", [["filter-name", "TIFF"], ["filter-pattern", "*.tiff"]], turkish)]
        for extension, filters, env in cases:
            with self.subTest(extension=extension, locale=env.get("LC_ALL")):
                saved, seen = self.answer_dialog("Escape", extension=extension, env=env)
                self.assertEqual(saved, {"ok": False})
                self.assertEqual(seen, [["current-name", "Tessary_2026-01-31.png"]] + filters)

    def test_escape_cancels_and_writes_nothing(self):
        self.assertEqual(self.answer_dialog("Escape")[0], {"ok": False})
        self.assertEqual(os.listdir(self.picked), [])

    def test_chosen_place_receives_the_copy(self):
        target = os.path.join(self.picked, "mine.png")
        self.assertEqual(self.answer_dialog("Return", typed=target)[0], {"ok": True})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PICTURE)
        with open(self.source, "rb") as f:
            self.assertEqual(f.read(), PICTURE, "the source stays")

    def test_existing_file_is_replaced_after_the_dialog_asks(self):
        target = os.path.join(self.picked, "old.png")
        with open(target, "wb") as f:
            f.write(b"an older, longer file that the copy replaces entirely" * 100)
        # The second Return accepts GTK's question whether to replace the file.
        self.assertEqual(self.answer_dialog("Return", "Return", typed=target)[0], {"ok": True})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PICTURE)

    def test_vanished_source_answers_the_copy_error(self):
        os.remove(self.source)  # found missing only at the copy, after the choice
        target = os.path.join(self.picked, "mine.png")
        self.assertEqual(self.answer_dialog("Return", typed=target)[0],
                         {"err": f"copy to {target}: No such file or directory (os error 2)"})
        self.assertEqual(os.listdir(self.picked), [])

    def test_source_itself_as_the_target_is_refused_and_kept(self):
        # The second Return accepts GTK's question whether to replace the file;
        # copying a file onto itself would empty it, so the copy refuses.
        saved, _ = self.answer_dialog("Return", "Return", typed=self.source)
        self.assertEqual(saved, {"err": f"copy to {self.source}: File exists (os error 17)"})
        with open(self.source, "rb") as f:
            self.assertEqual(f.read(), PICTURE)

    def test_source_outside_the_directories_is_refused_without_a_dialog(self):
        paths = ["/etc/hostname", "Documents/export.png", self.user.documents + "/../kv.json",
                 os.path.join(self.user.data, "kv.json"),
                 # The system reads a path up to a NUL: these name the data
                 # directory and export.png.
                 self.user.documents + "/..\0", self.source + "\0.bak"]
        script = OUTCOME_JS + f"""
          const out = [];
          for (const path of {json.dumps(paths)})
            out.push(await outcome("save_file_as", {{path, suggestedName: "x.png", extension: "png"}}));
          report({{calls: out}});
        """
        host = self.start_probe(script, "--self-test")
        self.assertEqual(host.wait_for_probe("calls"),
                         [{"err": "path outside the app directories"}] * len(paths))
        time.sleep(1)
        self.assertEqual(self.dialogs(host), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
