"""Profiles from the command line: create-profile, login, logout, handle-url, the desktop entry and the
hand-over to a running instance through its socket. The real executable runs under a temporary HOME
with stand-ins for the desktop tools and a login shell that does not exist."""

import hashlib
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from testfiles import read, write

BIN = os.environ["VARNHOLD_BIN"]
APP_ID = "com.quellora.varnhold"


class FakeInstance:
    """Listens on a profile's instance socket and keeps the one line that arrives."""

    def __init__(self, cache_dir, profile):
        self.path = os.path.join(cache_dir, hashlib.sha1(profile.encode()).hexdigest())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(1)
        self.sock.settimeout(20)
        self.received = None
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.received = data.decode()

    def close(self):
        self.thread.join(timeout=20)
        self.sock.close()
        os.unlink(self.path)
        return self.received


class ProfilesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vh-prof-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.cache = os.path.join(self.tmp, "cache")
        self.data = os.path.join(self.tmp, "data")
        self.tools = os.path.join(self.tmp, "tools")
        self.calls = os.path.join(self.tmp, "calls")
        for tool in ("update-desktop-database", "xdg-mime"):
            write(os.path.join(self.tools, tool), f'#!/bin/sh\necho "{tool} $*" >> {self.calls}\n', 0o755)
        os.makedirs(self.home)
        self.env = {
            "PATH": self.tools + ":/usr/bin:/bin",
            "HOME": self.home,
            "XDG_CACHE_HOME": self.cache,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": self.data,
            "SHELL": os.path.join(self.tmp, "no-such-shell"),
            "LANG": "C.UTF-8",
        }
        self.app_cache = os.path.join(self.cache, APP_ID)
        self.settings_path = os.path.join(self.tmp, "config", APP_ID, "settings.json")

    def run_app(self, *args):
        return subprocess.run([BIN, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def create(self, *extra, profile="dev", url="https://localhost/portal/"):
        return self.run_app("create-profile", "--profile", profile, "--monitor-id", "any", "--monitor-url", url, *extra)

    def test_create_profile_writes_the_three_files(self):
        r = self.create("--enable-auto-login", "--set-as-tessary-default")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "Created profile dev for portal URL: https://localhost/portal/\n", ""))

        text = read(self.settings_path)
        self.assertFalse(text.endswith("\n"))
        instance_id = json.loads(text)["appInstanceId"]
        self.assertRegex(instance_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(text, """{
  "profiles": {
    "dev": {
      "url": "https://localhost/portal/",
      "name": "localhost/portal"
    }
  },
  "mostRecentProfile": "dev",
  "autoLoginToRecentProfile": true,
  "appInstanceId": "%s",
  "enableTelemetry": true,
  "enableUpdates": true,
  "enableJobdownloadOverwriteFiles": true,
  "validDomains": null
}""" % instance_id)
        credentials = os.path.join(self.app_cache, "credentials_dev.json")
        self.assertEqual(read(os.path.join(self.home, ".qel", "config")),
                         f'[profile dev]\nregion=us-west-2\ncredential_process=cat "{credentials}"\nuser_id=\n')
        self.assertEqual(read(os.path.join(self.home, ".tessary", "config")),
                         f"[varnhold-desktop]\npath={os.path.realpath(BIN)}\n\n[defaults]\nqel_profile_name=dev\n")
        self.assertFalse(os.path.exists(credentials), "no sign-in happens")

        # Again without the flags: the entry is replaced, automatic sign-in goes off, the Tessary default stays.
        r = self.create(url="https://localhost:8443/other")
        self.assertEqual(r.returncode, 0, r.stderr)
        settings = json.loads(read(self.settings_path))
        self.assertEqual(settings["profiles"], {"dev": {"url": "https://localhost:8443/other", "name": "localhost:8443/other"}})
        self.assertEqual((settings["autoLoginToRecentProfile"], settings["appInstanceId"]), (False, instance_id))
        self.assertIn("qel_profile_name=dev", read(os.path.join(self.home, ".tessary", "config")))

    def test_create_profile_keeps_the_users_qel_config(self):
        original = ("# my own settings\n[default]\nregion = eu-west-1\ns3 =\n    max_concurrent_requests = 20\n\n"
                    "; work account\n[profile work]\nregion=us-east-1\n")
        write(os.path.join(self.home, ".qel", "config"), original)
        r = self.create()
        self.assertEqual(r.returncode, 0, r.stderr)
        text = read(os.path.join(self.home, ".qel", "config"))
        self.assertTrue(text.startswith(original + "\n[profile dev]\nregion=us-west-2\n"), text)

    def test_create_profile_processes_at_once_keep_every_profile_in_both_files(self):
        original = "# my own settings\n[default]\nregion = eu-west-1\n"
        write(os.path.join(self.home, ".qel", "config"), original)
        names = []
        for round_number in range(8):
            batch = ["p%d-%d" % (round_number, i) for i in range(3)]
            started = [subprocess.Popen([BIN, "create-profile", "--profile", name, "--monitor-id", "any",
                                         "--monitor-url", "https://localhost/portal/"], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True) for name in batch]
            for proc in started:
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, err)
            names += batch
        text = read(os.path.join(self.home, ".qel", "config"))
        self.assertTrue(text.startswith(original), text)
        self.assertEqual(sorted(re.findall(r"^\[profile (.*)\]$", text, re.M)), sorted(names))
        self.assertEqual(sorted(json.loads(read(self.settings_path))["profiles"]), sorted(names))

    def test_create_profile_refusals_exit_1_and_change_nothing(self):
        for args, message in (
            ({"url": "not a url"}, "Portal URL is not valid'\n"),
            ({"url": "http://portal.example.com/"}, "Portal URL is not valid\n"),
            ({"url": "https://10.0.0.1/"}, "Portal URL is not valid\n"),
            ({"profile": "../escape"}, None),
            ({"profile": "a b"}, None),
        ):
            with self.subTest(args=args):
                r = self.create(**args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                if message:
                    self.assertEqual(r.stderr, message)
                else:
                    self.assertTrue(r.stderr.startswith("Could not create profile: Profile names may only contain"), r.stderr)
                self.assertFalse(os.path.exists(self.settings_path))
                self.assertFalse(os.path.exists(os.path.join(self.home, ".qel")))
        r = self.run_app("create-profile", "--profile", "dev", "--monitor-url", "https://localhost/")
        self.assertEqual(r.returncode, 1)
        self.assertIn("--monitor-id", r.stderr)

    def test_logout_without_an_instance_deletes_the_credentials_file(self):
        write(os.path.join(self.app_cache, "credentials_dev.json"), "{}")
        write(os.path.join(self.app_cache, "credentials_other.json"), "{}")
        for _ in range(2):
            r = self.run_app("logout", "-p", "dev")
            self.assertEqual((r.returncode, r.stdout), (0, "Logging out of profile dev\n"), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.app_cache, "credentials_dev.json")))
        self.assertTrue(os.path.exists(os.path.join(self.app_cache, "credentials_other.json")))
        r = self.run_app("logout", "-p", "../other")
        self.assertEqual(r.returncode, 1)

    def test_a_running_instance_gets_the_command(self):
        os.makedirs(self.cache, exist_ok=True)
        self.assertEqual(self.create("--enable-auto-login").returncode, 0)
        link = "varnhold-desktop://launch?profile=dev&url=https%3A%2F%2Fp.example.com%2Fhome%3Fa%3D1"
        for args, expected in (
            ((), '{"BringToForeground":{"url":null,"minimize_after_login":false}}\n'),
            (("login", "-p", "dev"), '{"BringToForeground":{"url":null,"minimize_after_login":true}}\n'),
            (("logout", "-p", "dev"), '"Logout"\n'),
            (("handle-url", "--url", link),
             '{"BringToForeground":{"url":"https://p.example.com/home?a=1","minimize_after_login":false}}\n'),
        ):
            with self.subTest(args=args):
                instance = FakeInstance(self.cache, "dev")
                r = self.run_app(*args)
                self.assertEqual(instance.close(), expected)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_login_and_handle_url_refusals(self):
        r = self.run_app("login", "-p", "nobody")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "nobody is not known to Varnhold. Please login to Varnhold and create this profile\n"))
        for link in ("https://launch?profile=p&url=x", "varnhold-desktop://launch?profile=p"):
            r = self.run_app("handle-url", "--url", link)
            self.assertEqual((r.returncode, r.stderr), (1, "Unknown URL command: " + link + "\n"))

    def test_every_start_registers_the_scheme(self):
        self.run_app("login", "-p", "nobody")
        entry = os.path.join(self.data, "applications", os.path.basename(BIN) + "-handler.desktop")
        self.assertEqual(read(entry).split("\n"), [
            "[Desktop Entry]", "Type=Application", "Name=Harrowgate Monitor",
            f"Exec={os.path.realpath(BIN)} handle-url --url %u", "Terminal=false",
            "MimeType=x-scheme-handler/varnhold-desktop;", "NoDisplay=true"])
        self.assertEqual(read(self.calls), f"update-desktop-database {os.path.join(self.data, 'applications')}\n"
                                           f"xdg-mime default {os.path.basename(entry)} varnhold-desktop\n")

    def test_the_desktop_entry_launches_an_install_path_with_reserved_characters(self):
        # GLib's own reader of desktop entries (gio launch) runs the entry: the program must get the
        # link as its arguments, whatever the characters of the directory it is installed in.
        gio = shutil.which("gio")
        if gio is None:
            self.skipTest("gio is not installed")
        seen = os.path.join(self.tmp, "seen")
        os.mkfifo(seen)
        # Opened for reading and writing: no wait for the program to open it, and no end of file
        # between two programs.
        fifo = os.open(seen, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fifo)
        # A "%" is written doubled, as the rules want, but GLib looks for the program before it turns
        # "%%" back into "%": such a path is only validated, not launched.
        for folder, launch in (("My Apps", True), ("a'b \"c\" $HOME `x` \\d (e);f", True), ("100% sure", False)):
            with self.subTest(folder=folder):
                image = os.path.join(self.tmp, folder, "Varnhold.AppImage")
                write(image, f'#!/bin/sh\n{{ for a in "$@"; do printf "%s\\n" "$a"; done; echo END; }} > "{seen}"\n',
                      0o755)
                self.env["APPIMAGE"] = image
                self.run_app("login", "-p", "nobody")
                entry = os.path.join(self.data, "applications", os.path.basename(BIN) + "-handler.desktop")
                validate = shutil.which("desktop-file-validate")
                if validate is not None:
                    checked = subprocess.run([validate, entry], capture_output=True, text=True, timeout=60)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr + read(entry))
                if not launch:
                    self.assertIn("/100%% sure/", read(entry))
                    continue
                link = "varnhold-desktop://launch?profile=dev"
                launched = subprocess.run([gio, "launch", entry, link], env=self.env, capture_output=True, text=True,
                                          timeout=60)
                self.assertEqual(launched.returncode, 0, launched.stderr + read(entry))
                # gio launch does not wait for the program: read what it writes, up to its END line.
                received = b""
                deadline = time.monotonic() + 30
                while not received.endswith(b"END\n"):
                    remaining = deadline - time.monotonic()
                    self.assertGreater(remaining, 0, "the launched program never wrote its arguments")
                    if select.select([fifo], [], [], remaining)[0]:
                        received += os.read(fifo, 4096)
                self.assertEqual(received.decode().split("\n")[:-2], ["handle-url", "--url", link])


if __name__ == "__main__":
    unittest.main()
