"""Start-up of the real executable up to the window: directories, log file, settings, overrides and
the sidecar probe. Every test runs the program under a temporary HOME with a stand-in login shell."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from testfiles import write

BIN = os.environ.get("VARNHOLD_BIN", "")
APP_ID = "com.quellora.varnhold"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LOG_NAME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log$")
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})? UTC) -> (ERROR|WARN|INFO):(\S+) -- (.*)$")

# The login shell stand-in: its start-up files put a directory in front of PATH and set another
# variable, which must not be taken over; then it runs the command ("-i -l -c COMMAND").
LOGIN_SHELL = """#!/bin/sh
echo "Welcome, this is the login banner"
PATH=/login/shell/bin:$PATH
export PATH
NOT_IMPORTED=from-login-shell
export NOT_IMPORTED
eval "$4"
"""


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN, "VARNHOLD_BIN must name the executable")
        self.tmp = tempfile.mkdtemp(prefix="varnhold-startup-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.shell = os.path.join(self.tmp, "login-shell")
        write(self.shell, LOGIN_SHELL, 0o755)
        self.exe = BIN
        # Stand-ins for the desktop tools that register the URL scheme.
        self.tools = os.path.join(self.tmp, "tools")
        for tool in ("update-desktop-database", "xdg-mime"):
            write(os.path.join(self.tools, tool), "#!/bin/sh\nexit 0\n", 0o755)

    def env(self, **extra):
        env = {"PATH": self.tools + ":/usr/bin:/bin", "HOME": self.home, "SHELL": self.shell, "LANG": "C.UTF-8"}
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def run_app(self, *args, **env):
        return subprocess.run([self.exe, *args], env=self.env(**env), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def config_home(self):
        return os.path.join(self.home, ".config", APP_ID)

    def cache_home(self):
        return os.path.join(self.home, ".cache", APP_ID)

    def log_files(self, config_base=None):
        logs = os.path.join(config_base or os.path.join(self.home, ".config"), APP_ID, "logs")
        if not os.path.isdir(logs):
            return []
        return sorted(os.path.join(logs, n) for n in os.listdir(logs))

    def only_log(self, config_base=None):
        files = self.log_files(config_base)
        self.assertEqual(len(files), 1, files)
        with open(files[0], encoding="utf-8") as f:
            lines = f.read().splitlines()
        return files[0], lines

    def assert_no_log_file(self):
        # A missing CA bundle is an error record, which opens the log file at once.
        if os.path.exists(CA_BUNDLE):
            self.assertEqual(self.log_files(), [])

    def assert_reached_the_window(self, r):
        """Start-up went through to the window, which cannot open without a display: that failure
        is fatal (exit 101, a "Panic: " record in the log)."""
        self.assertEqual(r.returncode, 101, r.stderr)

    def records(self, lines):
        """(level, target, message) per record; a message with line breaks continues on the next lines."""
        out = []
        for line in lines:
            m = LOG_LINE.match(line)
            if m is None:
                self.assertTrue(out, line)
                level, target, message = out.pop()
                out.append((level, target, message + "\n" + line))
            else:
                out.append((m.group(2), m.group(3), m.group(4)))
        return out

    def with_sidecar(self, script):
        """Runs a copy of the executable with a `tessary` stub beside it."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        self.exe = os.path.join(bin_dir, "varnhold-desktop")
        shutil.copy2(BIN, self.exe)
        write(os.path.join(bin_dir, "tessary"), "#!/bin/sh\n" + script, 0o755)

    # -- a normal start ---------------------------------------------------------------------

    def test_normal_start_creates_directories_and_one_log_file(self):
        r = self.run_app()
        self.assert_reached_the_window(r)
        panics = [x for x in self.records(self.only_log()[1]) if x[2].startswith("Panic: ")]
        self.assertEqual(len(panics), 1)
        self.assertTrue(panics[0][2].startswith("Panic: the desktop application could not run: cannot open the display"))
        self.assertEqual(r.stdout, "")
        # The terminal gets one line that says why, without the log's stack.
        self.assertRegex(r.stderr, r"\A[^\n]*cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set\n\Z")
        self.assertTrue(os.path.isdir(self.config_home()))
        self.assertTrue(os.path.isdir(self.cache_home()))
        # The defaults are used and not written back.
        self.assertFalse(os.path.exists(os.path.join(self.config_home(), "settings.json")))

        path, lines = self.only_log()
        name = os.path.basename(path)
        self.assertRegex(name, LOG_NAME)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        m = LOG_LINE.match(lines[0])
        self.assertIsNotNone(m, lines[0])
        self.assertEqual(m.group(2, 3, 4), ("INFO", "varnhold::logging", "Logging Initialized - " + name))
        # The file is named by the UTC time of set-up, the same second as (or just before) the first line.
        stamp = name[:-4].replace("T", " ", 1)
        self.assertEqual(stamp[:11], m.group(1)[:11])

        records = self.records(lines)
        settings = os.path.join(self.config_home(), "settings.json")
        self.assertIn(("INFO", "varnhold", "Config Path: " + settings), records)
        self.assertIn(("WARN", "varnhold::logging",
                       "Error reading settings.json - No such file or directory (os error 2)"), records)
        self.assertIn(("INFO", "varnhold::tessary::cli", "Invoking sidecar binary"), records)
        self.assertIn(("ERROR", "varnhold::tessary::cli",
                       "Failed to execute sidecar: No such file or directory (os error 2)"), records)

    def test_xdg_directories_are_followed_when_absolute(self):
        xdg_config = os.path.join(self.tmp, "xdg-config")
        xdg_cache = os.path.join(self.tmp, "xdg-cache")
        r = self.run_app(XDG_CONFIG_HOME=xdg_config, XDG_CACHE_HOME=xdg_cache)
        self.assert_reached_the_window(r)
        self.assertTrue(os.path.isdir(os.path.join(xdg_config, APP_ID)))
        self.assertTrue(os.path.isdir(os.path.join(xdg_cache, APP_ID)))
        self.only_log(xdg_config)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".cache")))

        # Relative values are not XDG directories: the home directory's defaults are used.
        r = self.run_app(XDG_CONFIG_HOME="relative/config", XDG_CACHE_HOME="relative/cache")
        self.assert_reached_the_window(r)
        self.assertTrue(os.path.isdir(self.cache_home()))
        self.only_log()

    # -- overrides --------------------------------------------------------------------------

    def test_config_dir_override_moves_the_settings_and_nothing_else(self):
        override = os.path.join(self.tmp, "override", "config")
        write(os.path.join(override, "settings.json"),
              json.dumps({"profiles": {"studio": {"url": "https://s.example.portal.varnhold.io", "name": "s"}},
                          "autoLoginToRecentProfile": False, "mostRecentProfile": "studio"}))
        r = self.run_app(CONFIG_DIR_OVERRIDE=override)
        self.assert_reached_the_window(r)
        _, lines = self.only_log()  # the log directory stays under the XDG configuration directory
        records = self.records(lines)
        self.assertIn(("INFO", "varnhold", "Config Path: " + os.path.join(override, "settings.json")), records)
        self.assertFalse([r for r in records if r[2].startswith("Error reading settings.json")], records)
        self.assertEqual(sorted(os.listdir(self.config_home())), ["logs"])
        self.assertTrue(os.path.isdir(self.cache_home()))
        self.assertEqual(os.listdir(override), ["settings.json"])

    def test_empty_config_dir_override_names_the_current_directory(self):
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(cwd)
        r = subprocess.run([self.exe], env=self.env(CONFIG_DIR_OVERRIDE=""), cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        self.assert_reached_the_window(r)
        records = self.records(self.only_log()[1])
        self.assertIn(("INFO", "varnhold", "Config Path: settings.json"), records)

    def test_a_directory_that_cannot_be_created_is_fatal_and_logged(self):
        blocker = os.path.join(self.tmp, "a-file")
        write(blocker, "not a directory")
        r = self.run_app(XDG_CACHE_HOME=blocker)
        self.assertEqual(r.returncode, 101)
        self.assertEqual((r.stdout, r.stderr), ("", ""))
        records = self.records(self.only_log()[1])
        level, target, message = records[-1]
        self.assertEqual((level, target), ("ERROR", "varnhold"))
        self.assertTrue(message.startswith("Panic: could not create the directory " + os.path.join(blocker, APP_ID)), message)
        self.assertIn("stack backtrace:", message)

    def test_config_dir_override_directory_is_created(self):
        override = os.path.join(self.tmp, "new", "nested", "config")
        r = self.run_app(CONFIG_DIR_OVERRIDE=override)
        self.assert_reached_the_window(r)
        self.assertTrue(os.path.isdir(override))
        self.assertEqual(os.listdir(override), [])

    def test_home_dir_override_moves_neither_configuration_cache_nor_logs(self):
        other_home = os.path.join(self.tmp, "other-home")
        os.makedirs(other_home)
        r = self.run_app(HOME_DIR_OVERRIDE=other_home)
        self.assert_reached_the_window(r)
        self.assertEqual(os.listdir(other_home), [])
        self.assertTrue(os.path.isdir(self.cache_home()))
        self.only_log()
        records = self.records(self.only_log()[1])
        self.assertIn(("INFO", "varnhold", "Config Path: " + os.path.join(self.config_home(), "settings.json")), records)

    # -- settings.json ----------------------------------------------------------------------

    def test_settings_json_with_extra_missing_and_malformed_members(self):
        cases = [
            ("extra members are ignored",
             '{"profiles":{"p":{"url":"u","name":"n","colour":"blue"}},"autoLoginToRecentProfile":false,"theme":[1,{}]}',
             None),
            ("optional members may be missing", '{"profiles":{},"autoLoginToRecentProfile":true}', None),
            ("a required member is missing", '{"profiles":{"p":{"url":"u","name":"n"}}}',
             "missing field `autoLoginToRecentProfile` at line 1 column 41"),
            ("a member has the wrong type", '{"profiles":{},"autoLoginToRecentProfile":false,"enableUpdates":"no"}',
             'invalid type: string "no", expected a boolean at line 1 column 68'),
            ("text is not JSON", '{"profiles":{},', "EOF while parsing a value at line 1 column 15"),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                settings = os.path.join(self.config_home(), "settings.json")
                write(settings, text)
                r = self.run_app()
                self.assert_reached_the_window(r)
                records = self.records(self.only_log()[1])
                warnings = [m for level, _, m in records if level == "WARN"]
                if error is None:
                    self.assertEqual(warnings, [])
                else:
                    self.assertEqual(warnings, ["Error reading settings.json - " + error])
                # Start-up never rewrites the file, valid or not.
                with open(settings, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)
                self.assertFalse(os.path.exists(settings + ".invalid"))

    # -- the sidecar ------------------------------------------------------------------------

    def test_sidecar_beside_the_executable_is_probed(self):
        seen = os.path.join(self.tmp, "sidecar-env")
        self.with_sidecar('[ "$1" = --version ] || exit 9\n'
                          f'printf "%s\\n%s\\n%s\\n" "$PATH" "$WEBKIT_DISABLE_DMABUF_RENDERER" "${{NOT_IMPORTED:-unset}}" > {seen}\n'
                          'echo "tessary version 3.1.4"\n')
        r = self.run_app(WEBKIT_DISABLE_DMABUF_RENDERER="0")
        self.assert_reached_the_window(r)
        records = self.records(self.only_log()[1])
        self.assertIn(("INFO", "varnhold::tessary::cli", "Sidecar tessary cli invoked successfully. tessary version 3.1.4"),
                      records)
        self.assertFalse([x for x in records if x[0] == "ERROR" and not x[2].startswith("Panic: ")], records)
        with open(seen, encoding="utf-8") as f:
            path, webkit, other = f.read().splitlines()
        # PATH comes from the login shell; nothing else does; the renderer variable is forced to "1".
        self.assertEqual(path, "/login/shell/bin:" + self.tools + ":/usr/bin:/bin")
        self.assertEqual(webkit, "1")
        self.assertEqual(other, "unset")

    def test_failing_sidecar_is_logged_and_start_up_goes_on(self):
        self.with_sidecar('echo "tessary version 3.1.4"\necho "warning: old config" >&2\n')
        r = self.run_app()
        self.assert_reached_the_window(r)
        records = self.records(self.only_log()[1])
        self.assertIn(("ERROR", "varnhold::tessary::cli", "Sidecar failed. stderr: warning: old config, success: true"),
                      records)

    def test_hanging_or_failing_login_shell_leaves_path_unchanged(self):
        seen = os.path.join(self.tmp, "sidecar-path")
        self.with_sidecar(f'echo "$PATH" > {seen}\necho 1.0\n')
        write(self.shell, "#!/bin/sh\nexit 1\n", 0o755)
        r = self.run_app()
        self.assert_reached_the_window(r)
        with open(seen, encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), self.tools + ":/usr/bin:/bin")
        r = self.run_app(SHELL=os.path.join(self.tmp, "no-such-shell"))
        self.assert_reached_the_window(r)
        with open(seen, encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), self.tools + ":/usr/bin:/bin")

    # -- the command line after start-up -----------------------------------------------------

    def test_parse_error_is_reported_after_start_up_with_a_log_file(self):
        r = self.run_app("--no-such-flag")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("failed to parse CLI arguments: "), r.stderr)
        self.assertIn("--no-such-flag", r.stderr)
        self.assertTrue(os.path.isdir(self.cache_home()))
        records = self.records(self.only_log()[1])
        self.assertEqual(records[-1][:2], ("ERROR", "varnhold"))
        self.assertEqual(records[-1][2], r.stderr[:-1])

    def test_help_is_printed_after_start_up_and_leaves_no_log_file(self):
        # A sidecar that answers, so that start-up records no error (which would open the file).
        self.with_sidecar("echo 1.0\n")
        r = self.run_app("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Quellora Web Services", r.stdout)
        self.assertTrue(os.path.isdir(self.cache_home()))
        self.assert_no_log_file()

    def test_start_up_removes_stale_temporary_files_of_its_own_naming_only(self):
        secret = '{"SecretAccessKey":"left-behind"}'
        stale, kept = [], []

        def make(directory, name, age_seconds, bucket):
            path = os.path.join(directory, name)
            write(path, secret, 0o600)
            then = time.time() - age_seconds
            os.utime(path, (then, then))
            bucket.append(path)

        cache, config = self.cache_home(), self.config_home()
        make(cache, ".credentials_dev.json.tmp-a1B2c3", 3600, stale)
        make(cache, ".credentials_my-profile_2.json.tmp-ZZZZZZ", 120, stale)
        make(config, ".settings.json.tmp-x9y8z7", 3600, stale)
        # A write that may still be in progress in another instance is left to finish.
        make(cache, ".credentials_dev.json.tmp-young1", 0, kept)
        # Names that are not this program's temporary files stay, whatever their age.
        for name in (".credentials_dev.json.tmp-short", ".credentials_a b.json.tmp-abcdef", "credentials_dev.json",
                     ".credentials_dev.json.tmp-abcdefg", ".settings.json.tmp-abcdef", "notes.tmp-abcdef"):
            make(cache, name, 3600, kept)
        make(config, ".credentials_dev.json.tmp-abcdef", 3600, kept)  # the settings directory holds no credentials
        os.symlink(os.path.join(self.tmp, "elsewhere"), os.path.join(cache, ".credentials_x.json.tmp-link00"))

        self.with_sidecar("echo 1.0\n")
        r = self.run_app("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([p for p in stale if os.path.lexists(p)], [])
        self.assertEqual([p for p in kept if not os.path.exists(p)], [])
        self.assertTrue(os.path.islink(os.path.join(cache, ".credentials_x.json.tmp-link00")))

    def test_version_creates_nothing(self):
        r = self.run_app("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "Varnhold version 0.2.4\n"))
        self.assertEqual(os.listdir(self.home), [])

    def test_login_checks_the_profile_against_the_settings(self):
        self.with_sidecar("echo 1.0\n")
        write(os.path.join(self.config_home(), "settings.json"),
              '{"profiles":{"studio":{"url":"https://a","name":"a"}},"autoLoginToRecentProfile":false}')
        r = self.run_app("login", "-p", "nobody")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "nobody is not known to Varnhold. Please login to Varnhold and create this profile\n")
        self.assert_no_log_file()

        r = self.run_app("login", "--profile", "studio")
        self.assertEqual(r.stdout, "Logging into studio\n")
        self.assert_reached_the_window(r)

    def test_unsupported_locale_falls_back_with_a_warning(self):
        r = self.run_app(LANG="de_DE.UTF-8")
        self.assert_reached_the_window(r)
        records = self.records(self.only_log()[1])
        self.assertIn(("WARN", "varnhold::localization", "Locale de not supported. Falling back to en"), records)


if __name__ == "__main__":
    unittest.main()
