"""The desktop shell in a real X session (run under xvfb-run and dbus-run-session).

Starts varnhold-shell-demo with a window manager, lets it check its page from inside (--probe),
then drives the windows from outside with xdotool and wmctrl as a user would.
"""
import functools
import http.server
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from waiting import stays_false, wait_until

DEMO = os.environ.get("VARNHOLD_SHELL_DEMO", "")
ARTEFACTS = os.environ.get("VARNHOLD_ARTEFACT_DIR", tempfile.gettempdir())
DESKTOP_ENTRY = os.environ.get("VARNHOLD_DESKTOP_ENTRY", "")
POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; font-src data:; img-src data: 'self'"
QUIT_TITLE = "en.quit.title"  # the demo runs without a translation table: keys come back as "en." + key


def run(*args, timeout=10):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def find_windows(name):
    out = run("xdotool", "search", "--onlyvisible", "--name", name)
    return [w for w in out.stdout.split() if w]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ShellGuiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEMO or "DISPLAY" not in os.environ:
            raise unittest.SkipTest("needs VARNHOLD_SHELL_DEMO and an X display")
        cls.home = tempfile.mkdtemp(prefix="varnhold-gui-")
        env = dict(os.environ)
        env.update({
            "HOME": cls.home,
            "XDG_CONFIG_HOME": os.path.join(cls.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(cls.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(cls.home, ".local", "share"),
            # The X server of the tests has no GPU: render without compositing.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
        })
        # A page of another origin, on loopback only.
        cls.site = os.path.join(cls.home, "site")
        os.makedirs(cls.site)
        with open(os.path.join(cls.site, "page.html"), "w") as f:
            f.write("<!doctype html><html><head><title>foreign</title></head><body>foreign</body></html>")
        handler = functools.partial(QuietHandler, directory=cls.site)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.port = cls.server.server_address[1]

        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        # The window manager is up once it answers for itself on the display.
        wait_until(lambda: run("wmctrl", "-m").returncode == 0, 30, "the window manager")
        cls.stderr_path = os.path.join(ARTEFACTS, "shell_demo.stderr.log")
        cls.stderr_file = open(cls.stderr_path, "w")
        cls.demo = subprocess.Popen([DEMO, "--probe", "--foreign-port", str(cls.port)], env=env, stdout=subprocess.PIPE, stderr=cls.stderr_file,
                                    text=True)
        cls.lines = queue.Queue()

        def read():
            for line in cls.demo.stdout:
                cls.lines.put(line.rstrip("\n"))

        threading.Thread(target=read, daemon=True).start()
        cls.probe = {}
        deadline = time.monotonic() + 90
        while "ready" not in cls.probe:
            try:
                line = cls.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith("PROBE "):
                _, name, value = line.split(" ", 2)
                cls.probe[name] = json.loads(value)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        for proc in (cls.demo, cls.wm):
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        cls.stderr_file.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def main_window(self):
        # Found while shown; kept, since a minimised window is not visible to the search.
        if getattr(ShellGuiTest, "main_id", None) is None:
            windows = wait_until(lambda: find_windows("^Varnhold"), 20, "the main window")
            self.assertEqual(len(windows), 1, windows)
            ShellGuiTest.main_id = windows[0]
        return ShellGuiTest.main_id

    def test_1_index_page_loads_from_the_local_scheme(self):
        self.assertNotIn("timeout", self.probe)
        self.assertIn("ready", self.probe, "the page did not load; see " + self.stderr_path)
        # The page may already have routed itself: with no profiles it opens the wizard.
        self.assertIn(self.probe["url"], ("varnhold://localhost/?lng=en", "varnhold://localhost/create-profile?lng=en"))
        title, body_class, background = self.probe["eval"].split("|")
        self.assertEqual((title, body_class), ("Varnhold", "vh-dark-mode"))
        self.assertEqual(background, "rgb(14, 19, 26)")  # the style sheet applied

    def test_1b_toolkit_records_reach_the_logger(self):
        self.assertIn("toolkit_record", self.probe)
        self.stderr_file.flush()
        with open(self.stderr_path) as f:
            logged = f.read()
        # The demo's logger writes "LEVEL target -- message"; GLib's own writer would say "GLib-CRITICAL **".
        self.assertIn("ERROR GLib -- g_hash_table_size: assertion 'hash_table != NULL' failed", logged)
        self.assertNotIn("GLib-CRITICAL", logged)

    def test_2_page_fetches_stores_and_is_guarded_by_the_policy(self):
        fetched = self.probe["fetch"]
        self.assertEqual(fetched["appName"], "Varnhold")
        self.assertEqual(fetched["type"], "application/json")
        self.assertEqual(fetched["csp"], POLICY)
        self.assertEqual(fetched["storage"], "kept")
        self.assertTrue(fetched["secure"])
        self.assertTrue(fetched["fallback"], "an unknown route did not get the index page")
        self.assertEqual(fetched["missing"], 404)
        self.assertTrue(fetched["inlineBlocked"], "an inline script ran despite the policy")

    def test_3_route_without_extension_falls_back_to_index(self):
        self.assertEqual(self.probe["route"], "varnhold://localhost/create-profile?lng=en|kept")

    def test_3b_window_operations_from_another_thread(self):
        # The home page resets the instance when it loads, which shows the signed-out title.
        self.assertEqual(self.probe["thread"], {
            "url": "varnhold://localhost/create-profile?lng=en",
            "title": "Varnhold",
            "changed": "Varnhold (thread)",
        })

    def test_3c_the_page_calls_commands_through_the_bridge(self):
        local = self.probe["bridge_local"]
        # The real command table answered: the demo has no sidecar beside it.
        self.assertEqual(local["version"], {"exist": False, "version": None})
        self.assertEqual(local["sidecar"], True)
        self.assertEqual(local["missing"], "command no_such_command not found")
        self.assertEqual(local["badArgs"], "invalid args `profileName` for command `delete_profile`: "
                                           "command delete_profile missing required key profileName")
        self.assertEqual(local["appVersion"], "0.2.4")
        self.assertEqual(local["configKeys"], ["runtime", "disk"])
        self.assertFalse(local["replaceable"])
        event, dropped = json.loads(self.probe["bridge_event"])
        self.assertEqual(event, {"event": "portal-desktop-settings-page", "payload": None})
        self.assertEqual(dropped, 0, "a removed listener was called")

    def test_3d_a_page_without_a_grant_reaches_no_command(self):
        foreign = self.probe["bridge_foreign"]
        origin = "http://127.0.0.1:%d" % self.port
        refusal = "Calls from %s are not allowed by the Varnhold bridge" % origin
        self.assertEqual(foreign["bridge"], "object")
        for command in ("get_app_config", "is_sidecar_available", "set_credentials", "delete_profile",
                        "no_such_command"):
            self.assertEqual(foreign[command], {"error": refusal}, command)
        # No call reached the handler, the message without the key got nothing, nor did the event.
        self.assertEqual(self.probe["bridge_foreign_after"], {"handled": 0, "events": "0"})

    def test_3e_a_granted_domain_calls_only_the_portal_commands(self):
        granted = self.probe["bridge_granted"]
        origin = "http://localhost:%d" % self.port
        self.assertEqual(granted["is_sidecar_available"], {"ok": True})
        self.assertEqual(granted["get_app_config"], {"error": "command get_app_config is not allowed from " + origin})
        self.assertEqual(granted["delete_profile"], {"error": "command delete_profile is not allowed from " + origin})
        # The call reaches the command's body, which refuses a delivery without an expiry.
        self.assertEqual(granted["set_credentials"], {"error": "premature end of input"})
        self.assertEqual(self.probe["bridge_granted_after"], {"handled": 2, "events": "1"})

    def test_4_main_window_title_and_screenshot(self):
        window = self.main_window()
        self.assertTrue(run("xdotool", "getwindowname", window).stdout.startswith("Varnhold"))
        # The secondary windows exist but are hidden.
        self.assertEqual(find_windows("^About Varnhold$"), [])
        shot = os.path.join(ARTEFACTS, "shell_main_window.png")
        partial = "%s.%d.png" % (shot, os.getpid())
        result = run("import", "-window", "root", partial, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(os.path.getsize(partial), 1000)
        os.replace(partial, shot)

    def test_4a_the_window_class_is_the_launcher_entrys(self):
        if not DESKTOP_ENTRY:
            self.skipTest("needs VARNHOLD_DESKTOP_ENTRY")
        with open(DESKTOP_ENTRY, encoding="utf-8") as f:
            wm_class = [line.split("=", 1)[1].strip() for line in f if line.startswith("StartupWMClass=")]
        self.assertEqual(len(wm_class), 1)
        # WM_CLASS(STRING) = "<instance>", "<class>": the desktop matches the class to the entry.
        shown = run("xprop", "-id", self.main_window(), "WM_CLASS").stdout
        self.assertEqual(shown.strip().rsplit(", ", 1)[-1], '"%s"' % wm_class[0])

    def test_4b_help_about_shows_the_about_window_and_closing_hides_it(self):
        window = self.main_window()
        run("xdotool", "windowactivate", "--sync", window)
        # F10 opens the menu bar at File; Help is two to the right, About its third item.
        run("xdotool", "key", "--clearmodifiers", "F10", "Right", "Right", "Down", "Down", "Down", "Return")
        about = wait_until(lambda: find_windows("^About Varnhold$"), 10, "the about window")[0]
        geometry = run("xdotool", "getwindowgeometry", about).stdout
        self.assertIn("Geometry: 400x400", geometry)
        self.assertEqual(run("wmctrl", "-i", "-c", about).returncode, 0)
        wait_until(lambda: not find_windows("^About Varnhold$"), 10, "the about window to hide")
        self.assertIsNone(self.demo.poll())

    def test_5_closing_the_main_window_minimises_it(self):
        window = self.main_window()
        self.assertEqual(run("wmctrl", "-i", "-c", window).returncode, 0)
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in run("xprop", "-id", window, "_NET_WM_STATE").stdout, 10,
                   "the main window to be minimised")
        stays_false(lambda: self.demo.poll() is not None, 0.5, "the process's end after closing the main window")
        # The window still exists (minimised, not destroyed).
        self.assertEqual(run("xprop", "-id", window, "WM_NAME").returncode, 0)

    def test_6_quit_asks_and_only_yes_ends_the_process(self):
        window = self.main_window()
        run("xdotool", "windowactivate", "--sync", window)
        wait_until(lambda: run("xdotool", "getactivewindow").stdout.strip() == window, 10, "the main window's focus")

        run("xdotool", "key", "--clearmodifiers", "ctrl+q")
        wait_until(lambda: find_windows("^" + QUIT_TITLE.replace(".", r"\.") + "$"), 10, "the quit question")
        run("xdotool", "key", "--clearmodifiers", "alt+n")
        wait_until(lambda: not find_windows(QUIT_TITLE), 10, "the question to close")
        stays_false(lambda: self.demo.poll() is not None, 0.5, "the process's end after answering No")

        run("xdotool", "windowactivate", "--sync", window)
        run("xdotool", "key", "--clearmodifiers", "ctrl+q")
        wait_until(lambda: find_windows(QUIT_TITLE), 10, "the quit question")
        run("xdotool", "key", "--clearmodifiers", "alt+y")
        self.assertEqual(self.demo.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
