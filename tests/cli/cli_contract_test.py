"""The command-line contract of the real executable: outputs, exit codes, and what it leaves on disk.

Each test runs the program under a fresh temporary HOME with its XDG directories inside it.
"""
import datetime
import json
import os
import subprocess
import tempfile
import unittest

BIN = os.environ["VARNHOLD_BIN"]
APP_ID = "com.quellora.varnhold"


def snapshot(root):
    """Every path under root with its size, so any created or changed file shows."""
    entries = set()
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            entries.add((os.path.relpath(path, root), os.path.getsize(path) if os.path.isfile(path) else -1))
    return entries


def rfc3339(delta_seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def record(expiration):
    return {
        "Version": 1,
        "AccessKeyId": "ASIAEXAMPLE",
        "SecretAccessKey": "secret/+key",
        "SessionToken": "session\"token",
        "Expiration": expiration,
        "AccessToken": "access",
        "IdToken": "id",
    }


class CliContract(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="varnhold-cli-")
        self.home = self._tmp.name
        self.cache = os.path.join(self.home, "xdg-cache", APP_ID)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CACHE_HOME": os.path.join(self.home, "xdg-cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "xdg-config"),
            "XDG_DATA_HOME": os.path.join(self.home, "xdg-data"),
            "LANG": "C.UTF-8",
        }

    def tearDown(self):
        self._tmp.cleanup()

    def run_app(self, *args):
        return subprocess.run([BIN, *args], env=self.env, cwd=self.home, capture_output=True, text=True, timeout=30)

    def store(self, name, text):
        os.makedirs(self.cache, exist_ok=True)
        with open(os.path.join(self.cache, "credentials_" + name + ".json"), "w") as f:
            f.write(text)

    def assert_creates_nothing(self, *args):
        before = snapshot(self.home)
        result = self.run_app(*args)
        self.assertEqual(snapshot(self.home), before, "the run changed files under HOME")
        return result

    def test_version_prints_name_and_version(self):
        for flag in ("--version", "-v"):
            result = self.assert_creates_nothing(flag)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "Varnhold version 0.2.4\n", ""))
        self.assertEqual(snapshot(self.home), set())

    def test_get_credentials_prints_the_stored_record(self):
        stored = record(rfc3339(3600))
        self.store("dev", json.dumps(stored, indent=2))
        for args in (("get-credentials", "-p", "dev"), ("get-credentials", "--profile=dev")):
            result = self.assert_creates_nothing(*args)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "")
            self.assertEqual(result.stdout, json.dumps(stored, separators=(",", ":")) + "\n")

    def test_credentials_expiring_soon_are_printed_without_a_warning(self):
        self.store("soon", json.dumps(record(rfc3339(300))))
        result = self.assert_creates_nothing("get-credentials", "-p", "soon")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout)["AccessKeyId"], "ASIAEXAMPLE")

    def test_get_credentials_refusals(self):
        unknown = "Profile dev is unknown to Varnhold. Please log in to this Profile using Varnhold\n"
        expired = ("Profile dev credentials are expired. Please log in to this QEL Profile using Varnhold "
                   "to refresh them and try again.\n")
        for content, message in (
            (None, unknown),
            ("", unknown),
            ("not json", unknown),
            (json.dumps({k: v for k, v in record(rfc3339(3600)).items() if k != "IdToken"}), unknown),
            (json.dumps(record(rfc3339(-1))), expired),
        ):
            with self.subTest(content=content):
                if content is not None:
                    self.store("dev", content)
                result = self.assert_creates_nothing("get-credentials", "-p", "dev")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", message))

    def test_get_credentials_on_a_path_that_cannot_be_read_as_a_file(self):
        unknown = "Profile dev is unknown to Varnhold. Please log in to this Profile using Varnhold\n"
        path = os.path.join(self.cache, "credentials_dev.json")

        def directory():
            os.makedirs(path)

        def fifo():
            # Opening a FIFO for reading waits for a writer: the program must not.
            os.mkfifo(path)

        def dangling_link():
            os.symlink(os.path.join(self.cache, "gone"), path)

        def unreadable():
            self.store("dev", json.dumps(record(rfc3339(3600))))
            os.chmod(path, 0)

        for make in (directory, fifo, dangling_link, unreadable):
            with self.subTest(path=make.__name__):
                os.makedirs(self.cache, exist_ok=True)
                make()
                if make is unreadable and os.access(path, os.R_OK):
                    continue  # root reads every file
                result = self.assert_creates_nothing("get-credentials", "-p", "dev")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", unknown))
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)

    def test_get_credentials_name_drops_double_quotes(self):
        # The name is taken in its JSON form without quotes: a"b looks for credentials_a\b.json.
        self.store('a\\b', json.dumps(record(rfc3339(3600))))
        result = self.assert_creates_nothing("get-credentials", "-p", 'a"b')
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_get_credentials_reads_nothing_outside_the_cache_directory_settings(self):
        # Settings, logs or a desktop entry play no part: the answer is the same with or without them.
        os.makedirs(os.path.join(self.home, "xdg-config", APP_ID, "logs"))
        with open(os.path.join(self.home, "xdg-config", APP_ID, "settings.json"), "w") as f:
            f.write("{ broken")
        self.store("dev", json.dumps(record(rfc3339(3600))))
        result = self.assert_creates_nothing("get-credentials", "-p", "dev")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_parse_errors_go_to_stderr_with_exit_1(self):
        for args in (("--bogus",), ("get-credentials",), ("login", "-p"), ("frobnicate",), ("-v", "extra")):
            with self.subTest(args=args):
                result = self.run_app(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("failed to parse CLI arguments: "), result.stderr)

    def test_help_prints_generated_help_with_exit_0(self):
        for args in (("--help",), ("-h",), ("help",), ("help", "get-credentials"), ("get-credentials", "--help")):
            with self.subTest(args=args):
                result = self.run_app(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("Varnhold 0.2.4\nQuellora Web Services\n"), result.stdout)
                self.assertIn("Usage: varnhold-desktop", result.stdout)

    def test_closed_stdout_does_not_crash(self):
        self.store("dev", json.dumps(record(rfc3339(3600))))
        r, w = os.pipe()
        os.close(r)
        result = subprocess.run([BIN, "get-credentials", "-p", "dev"], env=self.env, stdout=w, stderr=subprocess.PIPE,
                                timeout=30)
        os.close(w)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
