"""The end of the real executable on a request from outside, in an X session (run under xvfb-run and
dbus-run-session).

SIGTERM (a session's logout, `kill PID`), SIGINT and SIGHUP each take the orderly exit of a confirmed quit:
logged, exit code 0, and the run's tray icon file ($XDG_RUNTIME_DIR/varnhold-desktop/tray-icon-PID.png) removed.
A start removes the icon files that runs which no longer exist left behind, and keeps those of live processes.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from testfiles import read, write
from waiting import wait_until

BIN = os.environ.get("VARNHOLD_BIN", "")
APP_ID = "com.quellora.varnhold"


class ExitGuiTest(unittest.TestCase):
    def setUp(self):
        if not BIN or "DISPLAY" not in os.environ:
            self.skipTest("needs VARNHOLD_BIN and an X display")
        self.tmp = tempfile.mkdtemp(prefix="vh-exit-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        tools = os.path.join(self.tmp, "tools")
        for tool in ("update-desktop-database", "xdg-mime", "xdg-open"):
            write(os.path.join(tools, tool), "#!/bin/sh\nexit 0\n", 0o755)
        self.runtime = os.path.join(self.tmp, "run")
        os.makedirs(self.runtime, 0o700)
        os.makedirs(os.path.join(self.tmp, "home"))
        # The connectivity check connects here: nothing leaves the machine.
        self.listener = socket.socket()
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.config = os.path.join(self.tmp, "config")
        self.env = dict(os.environ)
        self.env.update({
            "PATH": tools + ":/usr/bin:/bin",
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_RUNTIME_DIR": self.runtime,
            "SHELL": os.path.join(self.tmp, "no-such-shell"),
            "LANG": "C.UTF-8",
            "VARNHOLD_CONNECTIVITY_HOSTS": "127.0.0.1:%d" % self.listener.getsockname()[1],
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
        })
        for name in ("HOME_DIR_OVERRIDE", "CONFIG_DIR_OVERRIDE"):
            self.env.pop(name, None)
        self.icons = os.path.join(self.runtime, "varnhold-desktop")

    def start(self):
        """Starts the program and waits for its tray icon file: from then on its main loop answers the signals."""
        stderr = open(os.path.join(self.tmp, "app.stderr"), "a")
        self.addCleanup(stderr.close)
        app = subprocess.Popen([BIN], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(self.stop, app)
        icon = os.path.join(self.icons, "tray-icon-%d.png" % app.pid)
        wait_until(lambda: os.path.exists(icon) or app.poll() is not None, 60, "the tray icon file")
        self.assertIsNone(app.poll(), "the program ended: " + self.logs())
        return app, icon

    @staticmethod
    def stop(app):
        if app.poll() is None:
            app.kill()
            app.wait(timeout=10)

    def logs(self):
        directory = os.path.join(self.config, APP_ID, "logs")
        if not os.path.isdir(directory):
            return ""
        return "".join(read(os.path.join(directory, name)) for name in sorted(os.listdir(directory)))

    def test_each_request_to_end_quits_in_order_and_removes_the_icon_file(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                app, icon = self.start()
                app.send_signal(sig)
                self.assertEqual(app.wait(timeout=30), 0, self.logs())
                self.assertFalse(os.path.exists(icon))
                self.assertIn("Received %s: quitting" % sig.name, self.logs())
        self.assertEqual(os.listdir(self.icons), [])

    def test_a_start_removes_the_icon_files_of_ended_runs_only(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        stale = os.path.join(self.icons, "tray-icon-%d.png" % ended.pid)
        live = os.path.join(self.icons, "tray-icon-%d.png" % os.getpid())
        for path in (stale, live):
            write(path, "png")
        app, icon = self.start()
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.exists(live))
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=30), 0, self.logs())
        self.assertEqual(os.listdir(self.icons), [os.path.basename(live)])


if __name__ == "__main__":
    unittest.main()
