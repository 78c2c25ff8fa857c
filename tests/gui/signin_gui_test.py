"""Sign-in end to end with the real executable in an X session (run under xvfb-run and dbus-run-session).

The program starts without profiles, and the start page's wizard is filled in with the keyboard (xdotool):
the portal is a fake page on a loopback HTTP server on "localhost". The wizard's launch (launch_portal) takes
the main window to the portal with the profile as its query, and the fake page delivers credentials through
the bridge (set_credentials).
Then the credentials file, the QEL CLI config entry and settings.json are checked from outside, the entry's
credential_process is run, and a second start for the same profile hands over to the first and exits 0.
"""
import configparser
import http.server
import json
import os
import queue
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from testfiles import read, write
from waiting import stays_false, wait_until

BIN = os.environ.get("VARNHOLD_BIN", "")
APP_ID = "com.quellora.varnhold"

PORTAL_PAGE = """<!doctype html>
<html><head><title>Fake portal</title></head><body>portal
<script>
function report(kind, value) {
  return fetch("/report", {method: "POST", body: JSON.stringify({kind: kind, value: value})});
}
(async function () {
  await report("loaded", location.href);
  var bridge = window.__VARNHOLD__;
  if (!bridge) { await report("refused", "no bridge"); return; }
  await bridge.listen("credential-refresh-needed", function (e) { report("refresh", e.payload); });
  try {
    var settings = await bridge.invoke("set_credentials", {input: {
      subdomain: "dev", monitorUrl: "%(monitor)s", accessKey: "AKIDGUI", secretKey: "gui-secret",
      sessionToken: "gui-session", accessToken: "gui-access", idToken: "gui-id", region: "eu-north-1",
      expiration: "2030-05-01T10:00:00+02:00", userId: "user-42", portalUrl: "https://dev.portal.example.com/",
      extraVar: ""}});
    await report("delivered", settings);
  } catch (e) {
    await report("refused", e);
  }
})();
</script></body></html>
"""


class DualStackServer(http.server.ThreadingHTTPServer):
    """Answers on ::1 and 127.0.0.1 alike, so "localhost" reaches it whichever the web view tries first."""
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


def copy_selection():
    """Selects all (the focused field's text, or the page's when no field has the focus), copies it and
    answers the clipboard's text: what the page shows, seen from outside."""
    xdotool("key", "--clearmodifiers", "ctrl+a", "ctrl+c")
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return out.stdout if out.returncode == 0 else ""


def type_into_focused_field(text):
    """Replaces the focused field's text with `text`; answers whether the field now holds it. Keys that
    reach a page not yet ready are lost, so the caller repeats this until it holds."""
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "20", text)
    return copy_selection() == text


class SignInGuiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN or "DISPLAY" not in os.environ:
            raise unittest.SkipTest("needs VARNHOLD_BIN and an X display")
        cls.tmp = tempfile.mkdtemp(prefix="vh-signin-")
        cls.home = os.path.join(cls.tmp, "home")
        cls.cache = os.path.join(cls.tmp, "cache")
        cls.config = os.path.join(cls.tmp, "config")
        tools = os.path.join(cls.tmp, "tools")
        for tool in ("update-desktop-database", "xdg-mime", "xdg-open"):
            write(os.path.join(tools, tool), "#!/bin/sh\nexit 0\n", 0o755)
        os.makedirs(cls.home)
        cls.env = dict(os.environ)
        cls.env.update({
            "PATH": tools + ":/usr/bin:/bin",
            "HOME": cls.home,
            "XDG_CACHE_HOME": cls.cache,
            "XDG_CONFIG_HOME": cls.config,
            "XDG_DATA_HOME": os.path.join(cls.tmp, "data"),
            "SHELL": os.path.join(cls.tmp, "no-such-shell"),
            "LANG": "C.UTF-8",
            # The X server of the tests has no GPU: render without compositing.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
        })
        cls.env.pop("HOME_DIR_OVERRIDE", None)
        cls.env.pop("CONFIG_DIR_OVERRIDE", None)

        cls.reports = queue.Queue()
        reports = cls.reports

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = (PORTAL_PAGE % {"monitor": cls.portal}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_HEAD(self):
                self.send_response(200)
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                reports.put(json.loads(self.rfile.read(length)))
                self.send_response(204)
                self.end_headers()

        cls.server = DualStackServer(("::", 0), Handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.portal = "http://localhost:%d/portal" % cls.server.server_address[1]
        # The connectivity check connects to the fake portal's listener: online, and nothing leaves the machine.
        cls.env["VARNHOLD_CONNECTIVITY_HOSTS"] = "127.0.0.1:%d" % cls.server.server_address[1]

        cls.settings_path = os.path.join(cls.config, APP_ID, "settings.json")
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], env=cls.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: subprocess.run(["wmctrl", "-m"], capture_output=True, timeout=10).returncode == 0, 30,
                       "the window manager")
        except BaseException:
            cls.server.shutdown()
            cls.wm.kill()
            cls.wm.wait(timeout=10)
            raise
        cls.stderr = open(os.path.join(cls.tmp, "app.stderr"), "w")
        cls.app = subprocess.Popen([BIN], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=cls.stderr)
        try:
            cls.drive_the_wizard()
            cls.seen = {}
            deadline = time.monotonic() + 90
            while "delivered" not in cls.seen and "refused" not in cls.seen:
                try:
                    report = cls.reports.get(timeout=max(0.1, deadline - time.monotonic()))
                except queue.Empty:
                    break
                cls.seen[report["kind"]] = report["value"]
        except BaseException:
            # tearDownClass does not run after a failed setUpClass: nothing started may outlive the test.
            cls.tearDownClass()
            raise

    @classmethod
    def drive_the_wizard(cls):
        """Creates the profile in the start page's wizard with the keyboard, as a user would; before each key
        it waits for the page to show what that key acts on."""
        window = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Varnhold").stdout.split(), 60,
                            "the main window")[0]
        xdotool("windowactivate", "--sync", window)
        xdotool("windowfocus", "--sync", window)
        # The address: the wizard shows with its address field focused once the page has its configuration.
        wait_until(lambda: type_into_focused_field(cls.portal), 60, "the address field to hold the portal's address")
        xdotool("key", "Return")
        # The trust prompt takes the focus: the page's own text is what gets copied now.
        wait_until(lambda: "I confirm this URL is from a trusted source" in copy_selection(), 30, "the trust prompt")
        # Ticked with space, then back to the address to submit.
        xdotool("key", "space")
        xdotool("key", "shift+Tab")
        xdotool("key", "Return")
        # The name step focuses its field, which holds the proposed name: one line, not the address.
        wait_until(lambda: (lambda text: text and "\n" not in text and text != cls.portal)(copy_selection()), 30,
                   "the profile name field")
        wait_until(lambda: type_into_focused_field("dev"), 30, "the name field to hold the profile name")
        xdotool("key", "Return")
        # The review focuses its heading; from there, past Cancel and Previous to "Create profile".
        wait_until(lambda: "Review and launch" in copy_selection(), 30, "the review step")
        xdotool("key", "Tab", "Tab", "Tab")
        xdotool("key", "Return")

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        for proc in (cls.app, cls.wm):
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        cls.stderr.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def app_log(self):
        logs = os.path.join(self.config, APP_ID, "logs")
        if not os.path.isdir(logs):
            return "(no log)"
        return "\n".join(read(os.path.join(logs, name)) for name in sorted(os.listdir(logs)))

    def run_app(self, *args):
        return subprocess.run([BIN, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def credentials_path(self):
        return os.path.join(self.cache, APP_ID, "credentials_dev.json")

    def test_1_launch_goes_to_the_portal_with_the_profile_as_query(self):
        self.assertIn("loaded", self.seen, self.app_log())
        self.assertEqual(self.seen["loaded"], self.portal + "?vrnProfile=dev")

    def test_2_the_delivery_is_answered_with_the_settings(self):
        self.assertIn("delivered", self.seen, "%s\n%s" % (self.seen, self.app_log()))
        self.assertEqual(self.seen["delivered"]["profiles"]["dev"],
                         {"url": self.portal, "name": "dev.portal.example.com"})

    def test_3_the_credentials_file_is_private_and_complete(self):
        path = self.credentials_path()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        text = read(path)
        record = json.loads(text)
        self.assertEqual(list(record), ["Version", "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration",
                                        "AccessToken", "IdToken"])
        self.assertEqual(record, {"Version": 1, "AccessKeyId": "AKIDGUI", "SecretAccessKey": "gui-secret",
                                  "SessionToken": "gui-session", "Expiration": "2030-05-01T08:00:00Z",
                                  "AccessToken": "gui-access", "IdToken": "gui-id"})
        self.assertNotIn(" ", text)
        # No temporary file is left beside it.
        self.assertEqual(sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith(".")), [])

    def test_4_the_qel_config_and_settings_record_the_profile(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(os.path.join(self.home, ".qel", "config"))
        section = parser["profile dev"]
        self.assertEqual(section["region"], "eu-north-1")
        self.assertEqual(section["user_id"], "user-42")
        self.assertEqual(section["credential_process"], 'cat "%s"' % self.credentials_path())
        settings = json.loads(read(self.settings_path))
        self.assertEqual(settings["profiles"], {"dev": {"url": self.portal, "name": "dev.portal.example.com"}})
        self.assertEqual(settings["mostRecentProfile"], "dev")
        # The wizard makes the profile the Tessary tools' default.
        self.assertIn("qel_profile_name=dev", read(os.path.join(self.home, ".tessary", "config")))

    def test_5_credential_process_prints_what_get_credentials_prints(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(os.path.join(self.home, ".qel", "config"))
        command = parser["profile dev"]["credential_process"]
        via_shell = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=10)
        self.assertEqual(via_shell.returncode, 0, via_shell.stderr)
        printed = self.run_app("get-credentials", "-p", "dev")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertEqual(printed.stdout, via_shell.stdout + "\n")
        self.assertEqual(json.loads(printed.stdout)["AccessKeyId"], "AKIDGUI")

    def test_6_a_second_start_for_the_profile_hands_over_and_exits_0(self):
        self.assertIn("delivered", self.seen)
        second = self.run_app("login", "-p", "dev")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, "Logging into dev\n")
        # Exit 0 without a window of its own means the first instance took the line on its socket.
        stays_false(lambda: self.app.poll() is not None, 0.5, "the first instance's exit")
        # The page was not asked to refresh: the stored credentials are far from their expiry.
        later = []
        while not self.reports.empty():
            later.append(self.reports.get_nowait()["kind"])
        self.assertNotIn("refresh", later)


if __name__ == "__main__":
    unittest.main()
