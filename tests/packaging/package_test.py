#!/usr/bin/env python3
"""The Debian package, checked as a user's machine would take it.

Builds parlevo_<version>_amd64.deb from the build folder with CPack, then checks its control
data (dpkg --info), its files and their modes (dpkg -c), its desktop entry and AppStream
metainfo with the desktop's validators, the package with lintian, and the Windows resources
that the build compiled with the MinGW-w64 resource compiler. As root (CI's throwaway machine)
it installs the package with apt-get, starts the installed program under Xvfb on the
development page, checks the window's title and WM class against the desktop entry, removes
the package and checks that nothing of it is left.

Settings come from the environment (CMake sets them): PARLEVO_BUILD_DIR, PARLEVO_APP_IDENTIFIER,
PARLEVO_VERSION and PARLEVO_PAGE.
"""

import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shell"))
import window_test  # noqa: E402

BUILD = Path(os.environ.get("PARLEVO_BUILD_DIR", "build/dev"))
IDENTIFIER = os.environ.get("PARLEVO_APP_IDENTIFIER", "com.parlevo.companion")
VERSION = os.environ.get("PARLEVO_VERSION", "0.3.1")
PAGE = os.environ.get("PARLEVO_PAGE", "development")
PRODUCT_NAME = "Parlevo"
DESCRIPTION = "AI-powered real-time interview analysis copilot"
PAGE_PORT = 3000

# Every file of the package, with its mode as dpkg -c shows it.
EXPECTED_FILES = {
    "./usr/bin/parlevo": "-rwxr-xr-x",
    f"./usr/share/applications/{IDENTIFIER}.desktop": "-rw-r--r--",
    f"./usr/share/metainfo/{IDENTIFIER}.metainfo.xml": "-rw-r--r--",
    f"./usr/share/icons/hicolor/32x32/apps/{IDENTIFIER}.png": "-rw-r--r--",
    f"./usr/share/icons/hicolor/128x128/apps/{IDENTIFIER}.png": "-rw-r--r--",
    f"./usr/share/icons/hicolor/256x256/apps/{IDENTIFIER}.png": "-rw-r--r--",
    f"./usr/share/icons/hicolor/scalable/apps/{IDENTIFIER}.svg": "-rw-r--r--",
    "./usr/share/doc/parlevo/copyright": "-rw-r--r--",
    "./usr/share/doc/parlevo/changelog.gz": "-rw-r--r--",
}
# Libraries the program links that the package must name (dpkg-shlibdeps finds them).
EXPECTED_DEPENDENCIES = ["libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0",
                         "libssl3", "libfmt9", "bubblewrap", "xdg-dbus-proxy"]
# apt-get as a test runs it: no questions, and waiting for another run's dpkg lock.
APT_GET = ["apt-get", "-o", "DPkg::Lock::Timeout=300", "-y", "-q"]
APT_ENV = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}


def run(*command, check=True, **kwargs):
    return subprocess.run(command, check=check, capture_output=True, text=True, **kwargs)


def desktop_entry(path):
    """The [Desktop Entry] group of a desktop file, its keys as written."""
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path)
    return entry["Desktop Entry"]


def png_size(path):
    with open(path, "rb") as png:
        header = png.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    return struct.unpack(">II", header[16:24])


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="parlevo-package-test-"))
        packages = cls.work / "package"
        run("cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(packages))
        cls.deb = packages / f"parlevo_{VERSION}_amd64.deb"
        assert cls.deb.is_file(), sorted(packages.iterdir())
        print(f"\npackage: {cls.deb.name}, {cls.deb.stat().st_size} bytes")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def control(self):
        info = run("dpkg", "--info", str(self.deb)).stdout
        fields = dict(re.findall(r"^ ([A-Z][\w-]*): (.*)$", info, re.MULTILINE))
        return info, fields

    def listing(self):
        """path -> (mode, owner) for every entry of the package."""
        entries = {}
        for line in run("dpkg", "-c", str(self.deb)).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0]] = (mode, owner)
        return entries

    def test_the_package_holds_the_program_and_its_desktop_files(self):
        info, fields = self.control()
        self.assertEqual(fields["Package"], "parlevo")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        self.assertRegex(fields["Maintainer"], r"^.+ <[^@\s]+@[^@\s]+>$")
        self.assertEqual(fields["Description"], DESCRIPTION)
        self.assertIn(f"{PRODUCT_NAME} is the desktop companion", info)
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        print(f"dependencies: {fields['Depends']}")
        for library in EXPECTED_DEPENDENCIES:
            with self.subTest(dependency=library):
                self.assertIn(library, depends)

        entries = self.listing()
        for path, mode in EXPECTED_FILES.items():
            with self.subTest(path=path):
                self.assertIn(path, entries)
                self.assertEqual(entries[path], (mode, "root/root"))
        files = {path for path, (mode, _) in entries.items() if not mode.startswith("d")}
        self.assertEqual(files, set(EXPECTED_FILES), "files the package should not carry")
        for path, (mode, owner) in entries.items():
            if mode.startswith("d"):
                self.assertEqual((mode, owner), ("drwxr-xr-x", "root/root"), path)

        root = self.work / "extracted"
        run("dpkg", "-x", str(self.deb), str(root))
        desktop_file = root / f"usr/share/applications/{IDENTIFIER}.desktop"
        metainfo = root / f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml"
        self.assertEqual(run("desktop-file-validate", str(desktop_file), check=False).stdout, "")
        validated = run("appstreamcli", "validate", "--no-net", "--explain", str(metainfo),
                        check=False)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)

        desktop = desktop_entry(desktop_file)
        self.assertEqual(desktop["Name"], PRODUCT_NAME)
        self.assertEqual(desktop["Comment"], DESCRIPTION)
        self.assertEqual(desktop["Exec"], "parlevo")
        self.assertEqual(desktop["Icon"], IDENTIFIER)
        self.assertEqual(desktop["StartupWMClass"], IDENTIFIER)
        self.assertIn(f"<launchable type=\"desktop-id\">{IDENTIFIER}.desktop</launchable>",
                      metainfo.read_text())
        for size in (32, 128, 256):
            with self.subTest(icon=size):
                icon = root / f"usr/share/icons/hicolor/{size}x{size}/apps/{IDENTIFIER}.png"
                self.assertEqual(png_size(icon), (size, size))

        # The packaged program answers its options without a display.
        program = root / "usr/bin/parlevo"
        self.assertEqual(run(str(program), "--version").stdout, f"{PRODUCT_NAME} {VERSION}\n")
        home = self.work / "help-home"
        helped = run(str(program), "--help", env={"HOME": str(home), "PATH": "/usr/bin:/bin"})
        self.assertIn(f"{home}/.local/share/{IDENTIFIER}/logs/{PRODUCT_NAME}.log", helped.stdout)
        refused = run(str(program), "--no-such-option", check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--no-such-option", refused.stderr)

        lintian = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", str(self.deb),
                      check=False)
        print(f"lintian:\n{lintian.stdout}", end="")
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)

    def test_the_windows_resource_script_compiles(self):
        # The build compiles the script into a COFF object, which keeps the version strings and
        # the manifest as they are in the resources.
        compiled = BUILD / "packaging" / "parlevo_resources.o"
        self.assertTrue(compiled.is_file(), f"the build made no {compiled}")
        data = compiled.read_bytes()
        for text in (PRODUCT_NAME, VERSION, "ProductName", "FileDescription", "CompanyName"):
            with self.subTest(text=text):
                self.assertIn(text.encode("utf-16-le"), data)
        self.assertIn(b"Microsoft.Windows.Common-Controls", data)
        self.assertIn(b'version="6.0.0.0"', data)

    def test_install_start_and_remove(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root: run the tests as root (as CI does) "
                          "to install, start and remove it")
        if run("dpkg-query", "-W", "parlevo", check=False).returncode == 0:
            self.skipTest("a parlevo package is installed on this machine already; "
                          "the test leaves it alone")
        if PAGE != "development":
            self.skipTest("this build opens the product web site; the installed program is "
                          "started against the development page only")
        files = [path[1:] for path, (mode, _) in self.listing().items() if not mode.startswith("d")]
        self.addCleanup(self.remove_package)
        run(*APT_GET, "--no-install-recommends", "install", str(self.deb), env=APT_ENV)
        for path in files:
            self.assertTrue(os.path.exists(path), path)

        self.check_installed_program_window()

        run(*APT_GET, "--no-install-recommends", "purge", "parlevo", env=APT_ENV)
        self.assertNotEqual(run("dpkg-query", "-W", "parlevo", check=False).returncode, 0)
        left = [path for path in files if os.path.lexists(path)]
        self.assertEqual(left, [], "files of the package left after its removal")
        self.assertFalse(os.path.lexists("/usr/share/doc/parlevo"))

    @staticmethod
    def remove_package():
        if run("dpkg-query", "-W", "parlevo", check=False).returncode == 0:
            run(*APT_GET, "purge", "parlevo", check=False, env=APT_ENV)

    def check_installed_program_window(self):
        page = self.work / "page"
        page.mkdir()
        (page / "index.html").write_text(
            "<!DOCTYPE html><title>Development page</title><h1>Development page</h1>\n")
        handler = partial(
            type("Quiet", (SimpleHTTPRequestHandler,), {"log_message": lambda *a: None}),
            directory=str(page))
        server = window_test.wait_for_port(
            PAGE_PORT, lambda: ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), handler))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        display = window_test.start_x_server(self)
        home = self.work / "home"
        home.mkdir()
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8", "DISPLAY": display,
               "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1"}
        program = subprocess.Popen(["parlevo"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(window_test.end_process, program, True)

        log = home / f".local/share/{IDENTIFIER}/logs/{PRODUCT_NAME}.log"
        deadline = time.monotonic() + 60
        shown = f"the window shows http://127.0.0.1:{PAGE_PORT}/"
        while not (log.is_file() and shown in log.read_text(errors="replace")):
            self.assertIsNone(program.poll(), "the installed parlevo ended early")
            self.assertLess(time.monotonic(), deadline, f"the page never showed; log at {log}")
            time.sleep(0.3)
        self.assertEqual(shutil.which("parlevo", path=env["PATH"]), "/usr/bin/parlevo")

        found = run("xdotool", "search", "--onlyvisible", "--name", f"^{PRODUCT_NAME}$",
                    env=env).stdout.split()
        self.assertEqual(len(found), 1, found)
        properties = run("xprop", "-id", found[0], env=env).stdout
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{PRODUCT_NAME}"', properties)
        wm_class = desktop_entry(f"/usr/share/applications/{IDENTIFIER}.desktop")["StartupWMClass"]
        self.assertIn(f'WM_CLASS(STRING) = "{wm_class}", "{wm_class}"', properties)


if __name__ == "__main__":
    unittest.main()
