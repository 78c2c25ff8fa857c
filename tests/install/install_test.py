"""Installation into a temporary prefix: the files, the launcher entry, and the installed program finding its
window layer. The prefix holds a space, which the entry's Exec must quote."""
import glob
import os
import re
import struct
import subprocess
import tempfile
import unittest

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BUILD = os.environ.get("VARNHOLD_BUILD_DIR", "")
ENTRY = "share/applications/varnhold-desktop.desktop"
ICONS = {"32x32": (32, 32), "128x128": (128, 128), "256x256": (256, 256)}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(path + " is not a PNG image")
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys = {}
    group = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def exec_arguments(value):
    """Splits an Exec value as a launcher does: string escapes first, then quoting, then field codes."""
    text = value.encode().decode("unicode_escape") if "\\" in value else value
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started or current:
                args.append(current)
            current, started = "", False
        else:
            current += c
        i += 1
    if started or current:
        args.append(current)
    return [a.replace("%%", "%") for a in args]


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("needs VARNHOLD_BUILD_DIR")
        cls.tmp = tempfile.TemporaryDirectory(prefix="varnhold-install-")
        cls.prefix = os.path.join(cls.tmp.name, "with space", "usr")
        cls.result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix], capture_output=True,
                                    text=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_1_installs_the_program_its_window_layer_and_icons(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        self.assertTrue(os.access(self.path("bin/varnhold-desktop"), os.X_OK))
        modules = glob.glob(os.path.join(self.prefix, "lib*", "**", "libvarnhold-gui.so"), recursive=True)
        self.assertEqual(len(modules), 1, modules)
        self.assertEqual(os.path.basename(os.path.dirname(modules[0])), "varnhold")
        for size, dimensions in ICONS.items():
            self.assertEqual(png_size(self.path("share/icons/hicolor/%s/apps/varnhold-desktop.png" % size)), dimensions)
        with open(self.path("share/icons/hicolor/scalable/apps/varnhold-desktop.svg"), encoding="utf-8") as f:
            self.assertIn("<svg", f.read())

    def test_2_the_launcher_entry_is_valid_and_names_the_installed_program(self):
        entry = self.path(ENTRY)
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=30)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        keys = desktop_entry(entry)
        self.assertEqual(keys["Name"], "Varnhold")
        self.assertEqual(keys["Icon"], "varnhold-desktop")
        self.assertEqual(keys["StartupWMClass"], "Varnhold")
        self.assertIn("Network", keys["Categories"].split(";"))
        self.assertEqual(exec_arguments(keys["Exec"]), [self.path("bin/varnhold-desktop")])

    def test_2b_the_program_and_its_window_layer_are_installed_stripped(self):
        program = self.path("bin/varnhold-desktop")
        self.assertLess(os.path.getsize(program), 30 * 1024 * 1024)
        modules = glob.glob(os.path.join(self.prefix, "lib*", "**", "libvarnhold-gui.so"), recursive=True)
        for path in [program] + modules:
            sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, timeout=30)
            self.assertEqual(sections.returncode, 0, sections.stderr)
            names = set(re.findall(r"\]\s+(\S+)", sections.stdout))
            self.assertTrue(names, sections.stdout)
            self.assertEqual(sorted(n for n in names if n.startswith(".debug") or n == ".symtab"), [], path)

    def test_3_the_installed_program_runs_and_loads_its_window_layer(self):
        exe = self.path("bin/varnhold-desktop")
        version = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("Varnhold version "), version.stdout)
        # Without a display the window layer, once loaded, reports that; had it not been found, the line
        # would say so instead.
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "SHELL": "/bin/false", "LANG": "C.UTF-8",
               "XDG_DATA_HOME": os.path.join(home, "data")}
        started = subprocess.run([exe], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(started.returncode, 101, started.stderr)
        self.assertIn("cannot open the display", started.stderr)


if __name__ == "__main__":
    unittest.main()
