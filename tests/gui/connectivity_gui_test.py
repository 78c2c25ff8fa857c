"""The connectivity watch in a real X session (run under xvfb-run and dbus-run-session).

Starts varnhold-shell-demo with the watch probing one loopback port in place of the public hosts.
The port is first only bound, so connections are refused as with no network: the next tick shows
the offline page and the offline title. Then the port listens: the next tick returns the window to
the page it showed before. The watch ticks every ten seconds, so each step waits up to about 15 s.
"""
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from waiting import next_item, wait_until

DEMO = os.environ.get("VARNHOLD_SHELL_DEMO", "")
ARTEFACTS = os.environ.get("VARNHOLD_ARTEFACT_DIR", tempfile.gettempdir())
OFFLINE_PAGE = "varnhold://localhost/offline"
STEP_TIMEOUT = 25


def window_titles():
    out = subprocess.run(["xdotool", "search", "--name", "^Varnhold"], capture_output=True, text=True, timeout=10)
    titles = []
    for window in out.stdout.split():
        name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True, timeout=10)
        titles.append(name.stdout.strip())
    return titles


class ConnectivityGuiTest(unittest.TestCase):
    def setUp(self):
        if not DEMO or "DISPLAY" not in os.environ:
            self.skipTest("needs VARNHOLD_SHELL_DEMO and an X display")
        self.home = tempfile.mkdtemp(prefix="varnhold-gui-watch-")
        self.addCleanup(shutil.rmtree, self.home, True)
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
        })
        # Bound but not listening: a connection to it is refused, as the public hosts are here.
        self.port_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(self.port_socket.close)
        self.port_socket.bind(("127.0.0.1", 0))
        port = self.port_socket.getsockname()[1]

        stderr_path = os.path.join(ARTEFACTS, "connectivity_demo.stderr.log")
        self.stderr_file = open(stderr_path, "w")
        self.addCleanup(self.stderr_file.close)
        self.demo = subprocess.Popen([DEMO, "--watch-probe-port", str(port)], env=env, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, text=True)
        self.addCleanup(self.stop_demo)
        self.urls = queue.Queue()

        def read():
            for line in self.demo.stdout:
                if line.startswith("URL "):
                    self.urls.put(line[4:].rstrip("\n"))

        threading.Thread(target=read, daemon=True).start()

    def stop_demo(self):
        if self.demo.poll() is None:
            self.demo.kill()
            self.demo.wait(timeout=10)

    def next_url_until(self, wanted, timeout):
        """The addresses shown, in order, until one satisfies `wanted`."""
        found, before = next_item(self.urls, wanted, timeout, "a wanted address")
        return before + [found]

    def test_offline_page_and_title_without_network_then_back_online(self):
        # The page loads first (the watch starts then), then the first tick finds no network.
        seen = self.next_url_until(lambda url: url == OFFLINE_PAGE, STEP_TIMEOUT + 30)
        kept = [url for url in seen if url and url != OFFLINE_PAGE][-1]
        self.assertTrue(kept.startswith("varnhold://localhost/"), kept)
        wait_until(lambda: "Varnhold - Offline" in window_titles(), 10, "the offline title")

        # The network comes back: the next tick shows the kept page again.
        self.port_socket.listen(8)
        back = self.next_url_until(lambda url: url != OFFLINE_PAGE, STEP_TIMEOUT)
        self.assertEqual(back[-1], kept)
        self.assertIsNone(self.demo.poll(), "the demo ended")


if __name__ == "__main__":
    unittest.main()
