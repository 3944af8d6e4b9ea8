"""The grant check as pages see it, the core modules' answers, and the
webview's own confirmation prompt."""

import json
import os
import time
import unittest

from harness import (BUNDLE_ID, OUTCOME_JS, HostTest, wait_until, window_geometry, windows_of,
                     xdotool)


def calls_script(calls):
    """A probe script that makes each [name, args] call in turn and reports
    every outcome under "calls", in order."""
    return OUTCOME_JS + f"""
      const out = [];
      for (const [name, args] of {json.dumps(calls)}) out.push(await outcome(name, args));
      report({{calls: out}});
    """


class GrantsTest(HostTest):
    maxDiff = None

    def run_calls(self, calls, *args):
        host = self.start_probe(calls_script(calls), "--self-test", *args)
        return host, host.wait_for_probe("calls")

    def test_main_page_may_query_but_not_change_its_windows(self):
        refused = [
            "module:window|set_size", "module:window|set_position", "module:window|close",
            "module:window|show", "module:window|hide", "module:window|destroy", "module:window|create",
            "module:webview|create_webview_window", "module:webview|set_webview_size",
            # Installed modules and modules that do not exist.
            "module:dialog|message", "module:opener|open_url", "module:updater|check",
            "module:window-state|save_window_state", "module:nosuch|op", "module:window",
        ]
        not_found = ["kv_sett", "KV_SET", ""]
        calls = [["module:window|title", {}]]
        calls += [[name, {"label": "main", "value": {"width": 10, "height": 10}}] for name in refused]
        calls += [[name, {}] for name in not_found]
        host, outcomes = self.run_calls(calls)

        self.assertEqual(outcomes[0], {"ok": "Tessary"})
        expected = [{"err": f"Command {n} not allowed by ACL"} for n in refused]
        expected += [{"err": f"Command {n} not found"} for n in not_found]
        self.assertEqual(outcomes[1:], expected)

        # Nothing ran: "main" is still the only window, shown at its size, and
        # the refused message dialog never appeared.
        time.sleep(1)
        wids = windows_of(host.pid)
        self.assertEqual(len(wids), 1, wids)
        g = window_geometry(wids[0])
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (1280, 820))
        self.assertTrue(host.alive())

    def test_splash_page_own_command_reaches_the_store(self):
        # The splash page's kv_set (see probe_web/splash.html) passes the check
        # in a window without grants and is carried out.
        host = self.start_probe("")
        self.assertEqual(host.wait_for_probe("splash")["kvSet"], {"ok": None})
        wait_until(lambda: self.user.read_kv().get("splash") == {"k": "v"}, what="the splash page's write")

    def test_core_modules_answer_truthfully(self):
        docs_calls = [
            ["module:window|get_all", {}],
            ["module:window|inner_size", {}],
            ["module:window|scale_factor", {}],
            ["module:window|is_visible", {}],
            ["module:window|is_decorated", {}],
            ["module:window|is_maximized", {}],
            ["module:window|is_minimizable", {"label": "main"}],
            ["module:window|title", {"label": "splash"}],
            ["module:window|title", {"label": 7}],
            ["module:window|available_monitors", {}],
            ["module:window|primary_monitor", {}],
            ["module:window|current_monitor", {}],
            ["module:window|monitor_from_point", {"x": 1919, "y": 0.5}],
            ["module:window|monitor_from_point", {"x": 1920, "y": 0}],
            ["module:window|monitor_from_point", {"x": "1"}],
            ["module:window|activity_name", {}],
            ["module:webview|get_all", {}],
            ["module:webview|size", {}],
            ["module:webview|position", {}],
            ["module:app|name", {}],
            ["module:app|version", {}],
            ["module:app|identifier", {}],
            ["module:app|bundle_type", {}],
            ["module:app|supports_multiple_windows", {}],
            ["module:event|emit", {"event": "x"}],
            ["module:menu|new", {}],
            ["module:tray|new", {}],
            ["module:image|new", {}],
        ]
        host, out = self.run_calls(docs_calls)
        answers = dict(zip((f"{n} {json.dumps(a)}" for n, a in docs_calls), out))
        wid = windows_of(host.pid)[0]
        g = window_geometry(wid)
        screen = {"name": answers['module:window|primary_monitor {}']["ok"]["name"],
                  "position": {"x": 0, "y": 0}, "size": {"width": 1920, "height": 1080}, "scaleFactor": 1}

        self.assertEqual(answers, {
            'module:window|get_all {}': {"ok": ["main"]},
            'module:window|inner_size {}': {"ok": {"width": g["WIDTH"], "height": g["HEIGHT"]}},
            'module:window|scale_factor {}': {"ok": 1},
            'module:window|is_visible {}': {"ok": True},
            'module:window|is_decorated {}': {"ok": True},
            'module:window|is_maximized {}': {"ok": False},
            'module:window|is_minimizable {"label": "main"}': {"ok": True},
            'module:window|title {"label": "splash"}': {"err": "window `splash` not found"},
            'module:window|title {"label": 7}': {
                "err": "invalid args `label` for command `title`: invalid type: integer `7`, expected a string"},
            'module:window|available_monitors {}': {"ok": [screen]},
            'module:window|primary_monitor {}': {"ok": screen},
            'module:window|current_monitor {}': {"ok": screen},
            'module:window|monitor_from_point {"x": 1919, "y": 0.5}': {"ok": screen},
            'module:window|monitor_from_point {"x": 1920, "y": 0}': {"ok": None},
            'module:window|monitor_from_point {"x": "1"}': {
                "err": "invalid args `x` for command `monitor_from_point`: invalid type: string, expected a number"},
            'module:window|activity_name {}': {"err": "activity names exist only on Android"},
            'module:webview|get_all {}': {"ok": [{"label": "main", "windowLabel": "main"}]},
            'module:webview|size {}': {"ok": {"width": g["WIDTH"], "height": g["HEIGHT"]}},
            'module:webview|position {}': {"ok": {"x": 0, "y": 0}},
            'module:app|name {}': {"ok": "Tessary"},
            'module:app|version {}': {"ok": "1.2.4"},
            'module:app|identifier {}': {"ok": BUNDLE_ID},
            'module:app|bundle_type {}': {"ok": "bin"},
            'module:app|supports_multiple_windows {}': {"ok": True},
            'module:event|emit {"event": "x"}': {"ok": None},
            'module:menu|new {}': {"err": "menus are not supported by this host"},
            'module:tray|new {}': {"err": "tray icons are not supported by this host"},
            'module:image|new {}': {"err": "images are not supported by this host"},
        })

    def test_cursor_position_follows_the_pointer(self):
        # The page polls until it sees the place the test moves the pointer to
        # (moved only once the host holds the display: Xvfb resets it when its
        # last client leaves).
        script = OUTCOME_JS + """
          let seen;
          for (let i = 0; i < 200; i++) {
            seen = await outcome("module:window|cursor_position", {});
            if (seen.ok && seen.ok.x === 123 && seen.ok.y === 45) break;
            await new Promise((done) => setTimeout(done, 100));
          }
          report({cursor: seen});
        """
        host = self.start_probe(script, "--self-test")
        wait_until(lambda: windows_of(host.pid), what="the main window")
        xdotool("mousemove", "123", "45")
        self.assertEqual(host.wait_for_probe("cursor"), {"ok": {"x": 123, "y": 45}})

    def test_path_helpers(self):
        cases = [
            # [operation, args, answer]
            ["normalize", {"path": "/a//b/./c/../d/"}, {"ok": "/a/b/d/"}],
            ["normalize", {"path": "../a/../.."}, {"ok": "../.."}],
            ["normalize", {"path": "/../x"}, {"ok": "/x"}],
            ["normalize", {"path": ""}, {"ok": "."}],
            ["join", {"paths": ["a", "", "../b", "c/"]}, {"ok": "b/c/"}],
            ["join", {"paths": []}, {"ok": "."}],
            ["join", {"paths": "a"}, {"err": "invalid args `paths` for command `join`: invalid type: string, "
                                             "expected a sequence of strings"}],
            ["resolve", {"paths": ["/x", "y", "/z", "w/", "../v"]}, {"ok": "/z/v"}],
            ["resolve", {"paths": ["a"]}, {"ok": os.path.join(os.getcwd(), "a")}],
            ["dirname", {"path": "/a/b/"}, {"ok": "/a"}],
            ["dirname", {"path": "a"}, {"ok": "."}],
            ["dirname", {"path": "/"}, {"ok": "/"}],
            ["basename", {"path": "/a/b.png/"}, {"ok": "b.png"}],
            ["basename", {"path": "/a/b.png", "ext": ".png"}, {"ok": "b"}],
            ["extname", {"path": "x.tar.gz"}, {"ok": ".gz"}],
            ["extname", {"path": "/d.ir/.bashrc"}, {"ok": ""}],
            ["is_absolute", {"path": "/a"}, {"ok": True}],
            ["is_absolute", {"path": "a/"}, {"ok": False}],
            ["basename", {}, {"err": "invalid args `path` for command `basename`: "
                                     "command basename missing required key path"}],
            ["resolve_directory", {"directory": "document"}, {"ok": self.user.documents}],
            ["resolve_directory", {"directory": "cache", "path": "x//y"}, {"ok": self.user.caches + "/x/y"}],
            ["resolve_directory", {"directory": "home"}, {"ok": self.user.home}],
            ["resolve_directory", {"directory": "Desktop"}, {"err": "unknown base directory `Desktop`"}],
        ]
        _, out = self.run_calls([["module:path|" + op, args] for op, args, _ in cases])
        for (op, args, want), got in zip(cases, out):
            self.assertEqual(got, want, f"{op} {args}")

    def test_developer_tools_toggle_and_maximize_answers(self):
        # The inspector opens docked in the window: the page's viewport shrinks
        # while it is open and grows back when it is toggled off.
        script = OUTCOME_JS + """
          const viewport = () => [window.innerWidth, window.innerHeight];
          const resized = () => new Promise((done) => window.addEventListener("resize", done, {once: true}));
          const before = viewport();
          let changed = resized();
          const opened = await outcome("module:webview|toggle_devtools", {});
          await changed;
          const open = viewport();
          changed = resized();
          const closed = await outcome("module:webview|toggle_devtools", {});
          await changed;
          report({devtools: {opened, closed, before, open, after: viewport()},
                  maximize: await outcome("module:window|toggle_maximize", {})});
        """
        host = self.start_probe(script, "--self-test")
        seen = host.wait_for_probe("devtools")
        self.assertEqual((seen["opened"], seen["closed"]), ({"ok": None}, {"ok": None}))
        self.assertLess(seen["open"][0] * seen["open"][1], seen["before"][0] * seen["before"][1])
        self.assertEqual(seen["after"], seen["before"])
        # Without a window manager (Xvfb) nothing maximises; the call is answered.
        self.assertEqual(host.wait_for_probe("maximize"), {"ok": None})


class ConfirmTest(HostTest):
    """window.confirm is the webview's own prompt: it blocks the page until
    the user answers."""

    SCRIPT = """
      report({asking: true});
      const answer = window.confirm("Delete this brush?");
      report({answer});
    """

    def answer_with(self, key):
        host = self.start_probe(self.SCRIPT, "--self-test")
        host.wait_for_probe("asking")
        wid = wait_until(lambda: windows_of(host.pid), what="the main window")[0]
        time.sleep(1)
        self.assertFalse([p for p in host.probes() if "answer" in p], "confirm returned unanswered")
        xdotool("windowfocus", "--sync", wid)
        xdotool("key", "--window", wid, key)
        return host.wait_for_probe("answer")

    def test_enter_accepts(self):
        self.assertIs(self.answer_with("Return"), True)

    def test_escape_declines(self):
        self.assertIs(self.answer_with("Escape"), False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
