#!/usr/bin/env python3
"""The page's built-in shell operations in a real window: the parlevo program under Xvfb with the
openbox window manager, or on Wayland under weston, its page served by the test
(pages/operations.html).

The page runs the test's table of calls through window.parlevo and reports every outcome; the
test compares each with the expected value, taken where it can be from the display server itself
(on X11 xrandr, xdpyinfo, xwininfo, xprop, xdotool; on Wayland weston's scene graph and the
window's own requests to it). Then it drives the page step by step: the maximise toggle read back
from both sides, the developer tools, and a reload after which the old page's resources are gone.

What differs by design on Wayland: a client is never told where its window or the pointer is on
the screen, so the positions and the cursor are errors there; there is no primary monitor, so the
first stands in; and the compositor tells no work area, so it is the whole monitor.
"""

import json
import re
import subprocess
import time
import unittest
from pathlib import Path

from window_test import (PAGE_PORT, PRODUCT_NAME, WINDOW_SIZE, CommandedServers, RealWindowTest,
                         end_process, on_wayland)

GRANT = Path(__file__).resolve().parents[2] / "config" / "grant.json"
VERSION = "0.3.1"
WINDOW_LABELS = "main"
PICTURE = (3, 2)  # the fixtures' size
RED = [255, 0, 0, 255]
NO_POSITION_ON_WAYLAND = "a Wayland compositor does not tell a window where it is on the screen"
NO_POINTER_ON_WAYLAND = "a Wayland compositor does not tell where the pointer is on the screen"


def invalid_args(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


def missing(key, command):
    return invalid_args(key, command, f"command {command} missing required key {key}")


def no_resource(rid, command):
    return f"{command}: no resource with id {rid}: it was never made, or it was closed"


# The operations on one window: each takes an optional label, and a label of no window fails.
WINDOW_READS = ["current_monitor", "inner_position", "outer_position", "inner_size", "outer_size",
                "scale_factor", "theme", "title", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible"]
WEBVIEW_READS = ["webview_position", "webview_size"]
TOGGLES = [("window", "internal_toggle_maximize"), ("webview", "internal_toggle_devtools")]
# Operations without arguments: extra members and raw bytes are ignored.
NO_ARGUMENTS = ["app|name", "app|version", "app|identifier", "app|bundle_type", "app|shell_version",
                "window|get_all_windows", "window|available_monitors", "window|primary_monitor",
                "window|cursor_position", "webview|get_all_webviews"]


class OperationsTest(RealWindowTest):

    page_servers = CommandedServers
    page_ports = (PAGE_PORT,)

    def environment(self):
        return {**super().environment(), "XDG_CONFIG_HOME": str(self.work / "config"),
                **getattr(self, "extra_environment", {})}

    def start_window_manager(self):
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.environment(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, manager)
        # Ready once it owns the screen's window manager selection.
        for _ in range(100):
            if "_NET_SUPPORTING_WM_CHECK" in self.x("xprop", "-root"):
                return
            time.sleep(0.1)
        self.fail("openbox did not start")

    def write_fixtures(self):
        """Small image files made by ImageMagick: a red PNG and ICO, a grey JPEG, a corrupt and a
        truncated PNG, in the application's data folder (the page may read image files only from
        the application's own folders), and one copy of the JPEG outside."""
        folder = self.data_home / self.identifier / "fixtures"
        folder.mkdir(parents=True)
        size = f"{PICTURE[0]}x{PICTURE[1]}"
        for name, colour, kind in [("red.png", "#ff0000", "png"), ("red.ico", "#ff0000", "ico"),
                                   ("grey.jpg", "#808080", "jpeg")]:
            self.x("convert", "-size", size, f"xc:{colour}", f"PNG32:{folder / name}"
                   if kind == "png" else f"{kind}:{folder / name}")
        png = (folder / "red.png").read_bytes()
        (folder / "truncated.png").write_bytes(png[:len(png) // 2])
        (folder / "corrupt.png").write_bytes(png[:16] + bytes(b ^ 0x5A for b in png[16:]))
        (self.work / "outside.jpg").write_bytes((folder / "grey.jpg").read_bytes())
        return folder

    def xrandr_monitors(self):
        """The monitors that XRandR lists: name, geometry and whether primary."""
        monitors = []
        for line in self.x("xrandr", "--listmonitors").splitlines()[1:]:
            match = re.match(r"\s*\d+: ([+*]*)(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)", line)
            flags, name, width, height, x, y = match.groups()
            monitors.append({"name": name, "primary": "*" in flags,
                             "position": {"x": int(x), "y": int(y)},
                             "size": {"width": int(width), "height": int(height)}})
        return monitors

    def screen_monitors(self):
        """The monitors as the display server lists them: XRandR's, or weston's outputs (never
        primary: Wayland has no such thing)."""
        if not self.weston:
            return self.xrandr_monitors()
        return [{**output, "primary": False} for output in self.weston.outputs()]

    def expected_monitor(self, monitor, scale):
        # Wayland tells no work area: it is the whole monitor there.
        work_area = ({"position": monitor["position"], "size": monitor["size"]} if self.weston
                     else self.work_area(monitor))
        return {"name": monitor["name"], "position": monitor["position"], "size": monitor["size"],
                "scaleFactor": scale, "workArea": work_area}

    def work_area(self, monitor):
        """The monitor's part of the window manager's _NET_WORKAREA, or all of it."""
        found = re.search(r"_NET_WORKAREA\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)",
                          self.x("xprop", "-root", "_NET_WORKAREA"))
        left, top = monitor["position"]["x"], monitor["position"]["y"]
        right, bottom = left + monitor["size"]["width"], top + monitor["size"]["height"]
        if found:
            x, y, width, height = map(int, found.groups())
            left, top = max(left, x), max(top, y)
            right, bottom = min(right, x + width), min(bottom, y + height)
        return {"position": {"x": left, "y": top},
                "size": {"width": right - left, "height": bottom - top}}

    def window_geometry(self):
        """The client area's position and size, and the frame's extents, as X sees them; on
        Wayland the frame as the window gave it to weston, and no positions."""
        if self.weston:
            return self.wayland_geometry()
        window = self.window_id()
        info = self.x("xwininfo", "-id", window)
        number = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        extents = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)",
                            self.x("xprop", "-id", window, "_NET_FRAME_EXTENTS"))
        left, right, top, bottom = map(int, extents.groups()) if extents else (0, 0, 0, 0)
        inner = {"x": number("Absolute upper-left X"), "y": number("Absolute upper-left Y")}
        size = {"width": number("Width"), "height": number("Height")}
        return {"inner_position": inner, "inner_size": size,
                "outer_position": {"x": inner["x"] - left, "y": inner["y"] - top},
                "outer_size": {"width": size["width"] + left + right,
                               "height": size["height"] + top + bottom}}

    def wayland_geometry(self, maximized=False):
        """The frame is the window's geometry on its surface (GTK's shadow lies outside it); the
        content is the frame below the title bar that GTK draws, as tall maximised as not."""
        _, _, width, height = (n * self.scale for n in self.weston.window_geometry(PRODUCT_NAME))
        if not maximized:
            self.title_bar = height - WINDOW_SIZE["height"] * self.scale
        error = lambda name: ("error", f"window|{name}: {NO_POSITION_ON_WAYLAND}")
        return {"inner_position": error("inner_position"), "outer_position": error("outer_position"),
                "inner_size": {"width": width, "height": height - self.title_bar},
                "outer_size": {"width": width, "height": height}}

    def expected_cursor(self):
        """Where the test put the pointer; on Wayland an error, which says that the display has
        no pointer at all where weston runs without a seat."""
        if not self.weston:
            return ("ok", {"x": 1234, "y": 567})
        reason = NO_POINTER_ON_WAYLAND if self.display else "this display has no pointer"
        return ("error", f"window|cursor_position: {reason}")

    def window_centre(self, geometry):
        if self.weston:
            view = self.weston.window_view(PRODUCT_NAME)
            return tuple((a + b) // 2 for a, b in zip(view["position"], view["end"]))
        return (geometry["inner_position"]["x"] + geometry["inner_size"]["width"] // 2,
                geometry["inner_position"]["y"] + geometry["inner_size"]["height"] // 2)

    def check_table(self, outcomes, expected):
        by_name = {outcome["name"]: outcome for outcome in outcomes}
        for name, (kind, value) in expected.items():
            with self.subTest(name):
                outcome = by_name[name]
                if kind == "ok":
                    self.assertEqual(outcome, {"name": name, "ok": True, "value": value})
                elif kind == "bytes":
                    self.assertEqual(outcome, {"name": name, "ok": True, "bytes": value})
                elif kind == "error":
                    self.assertEqual(outcome, {"name": name, "ok": False, "error": value})
                else:  # a check of its own
                    self.assertTrue(outcome["ok"], outcome)
                    value(outcome["value"])

    # --- the tables ------------------------------------------------------------------------

    def identity_and_paths(self, cases):
        add = lambda name, command, args, outcome, **extra: cases.append(
            ({"name": name, "command": command, "args": args, **extra}, outcome))
        data = str(self.data_home)
        add("app name", "app|name", {}, ("ok", PRODUCT_NAME))
        add("app version", "app|version", {}, ("ok", VERSION))
        add("app identifier", "app|identifier", {}, ("ok", self.identifier))
        add("app shell version", "app|shell_version", {}, ("ok", VERSION))
        add("bundle type of a build tree", "app|bundle_type", {}, ("ok", None))
        add("app listener", "app|register_listener", {"event": "back-button"},
            ("check", lambda id: self.assertIsInstance(id, int)), save="listener")
        add("app listener removed", "app|remove_listener", {"event": "back-button", "id": "$listener"},
            ("ok", None))
        add("app listener removed twice", "app|remove_listener",
            {"event": "back-button", "id": "$listener"},
            ("check", lambda _: self.fail("removed twice")))
        add("unknown app event", "app|register_listener", {"event": "exit"},
            ("error", "app|register_listener: unknown application event `exit`; the known events "
                      "are back-button"))
        add("app listener without event", "app|register_listener", {},
            ("error", missing("event", "app|register_listener")))
        add("app listener id too large", "app|remove_listener",
            {"event": "back-button", "id": 2 ** 40},
            ("error", invalid_args("id", "app|remove_listener",
                                   f"invalid value: integer `{2 ** 40}`, expected u32")))

        add("basename with ext", "path|basename", {"path": "/a/b.txt/", "ext": ".txt"}, ("ok", "b"))
        add("dirname", "path|dirname", {"path": "/usr//lib/"}, ("ok", "/usr"))
        add("extname", "path|extname", {"path": "archive.tar.gz"}, ("ok", "gz"))
        add("join", "path|join", {"paths": ["a/", "/b", "../c", "ü"]}, ("ok", "a/c/ü"))
        add("normalize", "path|normalize", {"path": "/../a/./b//"}, ("ok", "/a/b/"))
        add("is_absolute", "path|is_absolute", {"path": "rel/x"}, ("ok", False))
        add("resolve", "path|resolve", {"paths": ["x", "/abs", "y/.."]}, ("ok", "/abs"))
        add("app data folder", "path|resolve_directory", {"directory": "appData"},
            ("ok", f"{data}/{self.identifier}"))
        add("app log folder", "path|resolve_directory", {"directory": "appLog", "path": "Parlevo.log"},
            ("ok", f"{data}/{self.identifier}/logs/Parlevo.log"))
        add("download folder", "path|resolve_directory", {"directory": "download"},
            ("ok", str(self.work / "home" / "Heruntergeladen")))
        add("config folder", "path|resolve_directory", {"directory": "config"},
            ("ok", str(self.work / "config")))
        add("unset user folder", "path|resolve_directory", {"directory": "video"},
            ("error", "path|resolve_directory: this user has no video folder: XDG_VIDEOS_DIR is not "
                      "set in user-dirs.dirs"))
        add("unknown folder", "path|resolve_directory", {"directory": "Downloads"},
            ("check", lambda _: self.fail("an unknown folder resolved")))
        add("join of a text", "path|join", {"paths": "a/b"},
            ("error", invalid_args("paths", "path|join",
                                   'invalid type: string "a/b", expected a sequence of strings')))
        add("join of numbers", "path|join", {"paths": ["a", 5]},
            ("error", invalid_args("paths", "path|join",
                                   "invalid type: integer `5`, expected a string in the sequence")))
        add("basename of null", "path|basename", {"path": None},
            ("error", invalid_args("path", "path|basename", "invalid type: null, expected a string")))
        for operation in ["basename", "dirname", "extname", "normalize", "is_absolute"]:
            add(f"{operation} without path", f"path|{operation}", {},
                ("error", missing("path", f"path|{operation}")))
        add("basename with a number as ext", "path|basename", {"path": "a", "ext": 1},
            ("error", invalid_args("ext", "path|basename", "invalid type: integer `1`, expected a string")))
        add("resolve without paths", "path|resolve", {"path": "a"},
            ("error", missing("paths", "path|resolve")))
        add("resolve_directory without a name", "path|resolve_directory", {},
            ("error", missing("directory", "path|resolve_directory")))
        add("resolve_directory with a sequence", "path|resolve_directory",
            {"directory": "home", "path": ["a"]},
            ("error", invalid_args("path", "path|resolve_directory",
                                   "invalid type: sequence, expected a string")))

    def images_and_resources(self, cases, fixtures):
        add = lambda name, command, args, outcome, **extra: cases.append(
            ({"name": name, "command": command, "args": args, **extra}, outcome))
        red_pixels = RED * (PICTURE[0] * PICTURE[1])
        png = list((fixtures / "red.png").read_bytes())
        cases.append(({"name": "png from raw bytes", "command": "image|from_bytes", "bytes": png,
                       "save": "png"}, ("check", lambda rid: self.assertIsInstance(rid, int))))
        add("png size", "image|size", {"rid": "$png"}, ("ok", {"width": 3, "height": 2}))
        add("png pixels", "image|rgba", {"rid": "$png"}, ("bytes", red_pixels))
        add("ico from a byte array", "image|from_bytes",
            {"bytes": list((fixtures / "red.ico").read_bytes())},
            ("check", lambda rid: self.assertIsInstance(rid, int)), save="ico")
        add("ico pixels", "image|rgba", {"rid": "$ico"}, ("bytes", red_pixels))
        add("jpeg from a path", "image|from_path", {"path": str(fixtures / "grey.jpg")},
            ("check", lambda rid: self.assertIsInstance(rid, int)), save="jpeg")
        add("jpeg size", "image|size", {"rid": "$jpeg"}, ("ok", {"width": 3, "height": 2}))
        add("new image", "image|new", {"rgba": [9, 8, 7, 6] * 2, "width": 2, "height": 1},
            ("check", lambda rid: self.assertIsInstance(rid, int)), save="made")
        add("new image pixels", "image|rgba", {"rid": "$made"}, ("bytes", [9, 8, 7, 6] * 2))
        add("new image size", "image|size", {"rid": "$made"}, ("ok", {"width": 2, "height": 1}))
        add("close the new image", "resources|close", {"rid": "$made"}, ("ok", None))
        add("size of a closed image", "image|size", {"rid": "$made"},
            ("check", lambda _: self.fail("a closed image answered")))
        add("close it again", "resources|close", {"rid": "$made"},
            ("check", lambda _: self.fail("closed twice")))

        path_of = lambda name: str(fixtures / name)
        for name, args, error in [
            ("truncated png", {"path": path_of("truncated.png")},
             "image|from_path: the png image cannot be decoded: the data ends before the image does"),
            ("corrupt png", {"path": path_of("corrupt.png")}, "image|from_path: the png image cannot be decoded: "),
            ("missing file", {"path": path_of("none.png")},
             f"image|from_path: cannot read {path_of('none.png')}: No such file or directory"),
            ("a folder", {"path": str(fixtures)}, f"image|from_path: {fixtures} is not a file"),
            ("outside the application's folders", {"path": str(self.work / "outside.jpg")},
             "image|from_path: the page may read files only from the application's own folders "
             "and files dropped onto the window"),
            ("out of them by ..", {"path": str(fixtures / ".." / ".." / ".." / "outside.jpg")},
             "image|from_path: the page may read files only from the application's own folders "
             "and files dropped onto the window"),
        ]:
            cases.append(({"name": name, "command": "image|from_path", "args": args},
                          ("error-prefix", error)))
        cases.append(({"name": "text as image bytes", "command": "image|from_bytes",
                       "bytes": list(b"just text")},
                      ("error", "image|from_bytes: the data is not a PNG, JPEG or ICO image")))
        add("pixels too few", "image|new", {"rgba": [1, 2, 3], "width": 1, "height": 1},
            ("error", "image|new: 3 bytes of RGBA pixels do not make an image of 1 × 1 pixels, "
                      "which needs 4 bytes"))
        add("huge image", "image|new", {"rgba": [], "width": 4294967295, "height": 4294967295},
            ("error", "image|new: an image of 4294967295 × 4294967295 pixels is too large (at most "
                      "16384 pixels a side and 67108864 pixels in all)"))
        add("width beyond u32", "image|new", {"rgba": [], "width": 2 ** 53, "height": 1},
            ("error", invalid_args("width", "image|new",
                                   f"invalid value: integer `{2 ** 53}`, expected u32")))
        add("height as text", "image|new", {"rgba": [1, 2, 3, 4], "width": 1, "height": "1"},
            ("error", invalid_args("height", "image|new", 'invalid type: string "1", expected u32')))
        add("pixel beyond a byte", "image|new", {"rgba": [1, 2, 3, 256], "width": 1, "height": 1},
            ("error", invalid_args("rgba", "image|new", "invalid value: integer `256`, expected u8")))
        add("from_path without path", "image|from_path", {},
            ("error", missing("path", "image|from_path")))
        add("from_bytes without bytes", "image|from_bytes", {"data": [1]},
            ("error", missing("bytes", "image|from_bytes")))
        for operation in ["rgba", "size"]:
            command = f"image|{operation}"
            add(f"{operation} of an unknown id", command, {"rid": 987654321},
                ("error", no_resource(987654321, command)))
            add(f"{operation} of a negative id", command, {"rid": -1},
                ("error", invalid_args("rid", command, "invalid value: integer `-1`, expected u64")))
            add(f"{operation} without id", command, {}, ("error", missing("rid", command)))
            cases.append(({"name": f"{operation} with bytes", "command": command, "bytes": [1]},
                          ("error", invalid_args("rid", command, f"command {command} expected a "
                                                 "value for key rid but the IPC call used a bytes payload"))))
        add("close without id", "resources|close", {}, ("error", missing("rid", "resources|close")))
        add("close a fraction", "resources|close", {"rid": 0.5},
            ("error", invalid_args("rid", "resources|close",
                                   "invalid type: floating point `0.5`, expected u64")))

    def window_reads(self, cases):
        add = lambda name, command, args, outcome: cases.append(
            ({"name": name, "command": command, "args": args}, outcome))
        for module, operations in [("window", WINDOW_READS), ("webview", WEBVIEW_READS)]:
            for operation in operations:
                command = f"{module}|{operation}"
                add(command, command, {}, ("window", operation))
                add(f"{command} of main", command, {"label": "main", "extra": [1]}, ("window", operation))
                add(f"{command} of another window", command, {"label": "other"},
                    ("error", f"{command}: there is no window `other`; the windows are: main"))
                add(f"{command} with a number label", command, {"label": 5},
                    ("error", invalid_args("label", command, "invalid type: integer `5`, expected a string")))
        for module, operation in TOGGLES:
            command = f"{module}|{operation}"
            add(f"{command} of another window", command, {"label": "other"},
                ("error", f"{command}: there is no window `other`; the windows are: main"))
            add(f"{command} with a map label", command, {"label": {}},
                ("error", invalid_args("label", command, "invalid type: map, expected a string")))
        for command in NO_ARGUMENTS:
            cases.append(({"name": f"{command} with bytes", "command": command, "bytes": [1, 2]},
                          ("same", command)))
            add(f"{command} with extra members", command, {"label": 5, "x": None}, ("same", command))
        add("monitor at the origin", "window|monitor_from_point", {"x": 0, "y": 0}, ("monitor-at", (0, 0)))
        add("monitor right of the middle", "window|monitor_from_point", {"x": 1000.5, "y": 10},
            ("monitor-at", (1000, 10)))
        add("no monitor left of the screen", "window|monitor_from_point", {"x": -1, "y": 0},
            ("ok", None))
        add("no monitor far away", "window|monitor_from_point", {"x": 1e300, "y": -1e300},
            ("ok", None))
        add("monitor_from_point without y", "window|monitor_from_point", {"x": 1},
            ("error", missing("y", "window|monitor_from_point")))
        add("monitor_from_point with text", "window|monitor_from_point", {"x": "1", "y": 1},
            ("error", invalid_args("x", "window|monitor_from_point", 'invalid type: string "1", expected f64')))

    def every_granted_operation(self, cases):
        """Each operation of the grant once, with raw bytes for arguments: it must be served,
        whatever it answers. The two toggles have steps of their own, as bytes leave them their
        default label and they would act."""
        modules = json.loads(GRANT.read_text())["modules"]
        for module, operations in modules.items():
            for operation in operations:
                if (module, operation) not in TOGGLES:
                    command = f"{module}|{operation}"
                    cases.append(({"name": f"served: {command}", "command": command, "bytes": [1]},
                                  ("served", command)))

    # --- the tests -------------------------------------------------------------------------

    def prepare_user(self):
        (self.work / "config").mkdir()
        (self.work / "config" / "user-dirs.dirs").write_text(
            'XDG_DOWNLOAD_DIR="$HOME/Heruntergeladen"\nXDG_DESKTOP_DIR="$HOME/Desktop"\n')

    scale = 1

    @on_wayland(seat=True)
    def test_operations_through_the_page(self):
        """Every module's main path and its errors, read back against the display server; the
        maximise toggle; the developer tools of the development build; a reload."""
        self.prepare_user()
        if not self.weston:
            self.start_window_manager()
            self.x("xdotool", "mousemove", "1234", "567")
        fixtures = self.write_fixtures()

        planned = []
        self.identity_and_paths(planned)
        self.images_and_resources(planned, fixtures)
        self.window_reads(planned)
        self.every_granted_operation(planned)
        after_reload = [
            {"name": "old image after the reload", "command": "image|size", "args": {"rid": "$old"}},
            {"name": "old image closed after the reload", "command": "resources|close",
             "args": {"rid": "$old"}},
            {"name": "a new image after the reload", "command": "image|new",
             "args": {"rgba": [0, 0, 0, 0], "width": 1, "height": 1}},
            {"name": "monitors after the reload", "command": "window|available_monitors",
             "args": {}},
        ]
        servers = self.serve({"page": "operations.html", "cases": [case for case, _ in planned],
                              "afterReload": after_reload})
        self.start_program()
        outcomes = self.wait_for_report("table", timeout=90)["outcomes"]

        monitors = self.screen_monitors()
        geometry = self.window_geometry()
        self.check_window_reads(planned, outcomes, monitors, geometry)
        # Asking the compositor for its outputs' names takes a registry, which it keeps until
        # the program ends: the monitors are asked once, not on every call.
        registries = self.weston.registries_of(PRODUCT_NAME) if self.weston else None
        self.check_maximize(servers)
        self.check_devtools(servers)

        servers.tell(do="reload")
        reloaded = self.wait_for_report("after-reload")
        old = reloaded["oldRid"]
        by_name = {outcome["name"]: outcome for outcome in reloaded["outcomes"]}
        self.assertEqual(by_name["old image after the reload"]["error"], no_resource(old, "image|size"))
        self.assertEqual(by_name["old image closed after the reload"]["error"],
                         no_resource(old, "resources|close"))
        self.assertGreater(by_name["a new image after the reload"]["value"], old)
        self.assertEqual(by_name["monitors after the reload"]["value"],
                         [self.expected_monitor(m, 1.0) for m in monitors])
        if self.weston:
            self.assertEqual(self.weston.registries_of(PRODUCT_NAME), registries)
        self.assertIsNone(self.program_process.poll(), "parlevo ended")

    def check_window_reads(self, planned, outcomes, monitors, geometry):
        by_name = {outcome["name"]: outcome for outcome in outcomes}
        scale = 1.0
        expected_monitors = [self.expected_monitor(m, scale) for m in monitors]
        # XRandR's primary monitor, or else the first, as on a server that names none.
        primary = next((m for m, x in zip(expected_monitors, monitors) if x["primary"]),
                       expected_monitors[0])
        monitor_at = lambda x, y: next(m for m in expected_monitors
                                       if m["position"]["x"] <= x < m["position"]["x"] + m["size"]["width"]
                                       and m["position"]["y"] <= y < m["position"]["y"] + m["size"]["height"])
        centre = self.window_centre(geometry)
        reads = {
            "inner_position": geometry["inner_position"], "outer_position": geometry["outer_position"],
            "inner_size": geometry["inner_size"], "outer_size": geometry["outer_size"],
            "scale_factor": scale, "theme": "light", "title": PRODUCT_NAME,
            "is_always_on_top": False, "is_closable": True, "is_decorated": True, "is_enabled": True,
            "is_focused": True, "is_fullscreen": False, "is_maximizable": True,
            "is_maximized": False, "is_minimizable": True, "is_minimized": False,
            "is_resizable": True, "is_visible": True,
            "webview_position": {"x": 0, "y": 0}, "webview_size": geometry["inner_size"],
        }
        same = {
            "app|name": PRODUCT_NAME, "app|version": VERSION, "app|identifier": self.identifier,
            "app|bundle_type": None, "app|shell_version": VERSION,
            "window|get_all_windows": ["main"], "window|available_monitors": expected_monitors,
            "window|primary_monitor": primary,
            "window|cursor_position": self.expected_cursor(),
            "webview|get_all_webviews": [{"label": "main", "windowLabel": "main"}],
        }
        expected = {}
        for case, (kind, value) in planned:
            name = case["name"]
            if kind == "window":
                if value == "current_monitor":
                    # The monitor that holds most of the window; its centre is on it here.
                    expected[name] = ("ok", monitor_at(*centre))
                else:
                    read = reads[value]
                    expected[name] = read if isinstance(read, tuple) else ("ok", read)
            elif kind == "served":
                with self.subTest(name):
                    self.assertNotIn(by_name[name].get("error"),
                                     (f"Command {value} is not available in this version",
                                      f"Command {value} not allowed by ACL"))
            elif kind == "same":
                result = same[value]
                expected[name] = (result if value == "window|cursor_position"
                                  else ("ok", result))
            elif kind == "monitor-at":
                expected[name] = ("ok", monitor_at(*value))
            elif kind == "error-prefix":
                with self.subTest(name):
                    self.assertFalse(by_name[name]["ok"], by_name[name])
                    self.assertTrue(by_name[name]["error"].startswith(value), by_name[name]["error"])
            elif name in ("app listener removed twice", "close it again", "size of a closed image",
                          "unknown folder"):
                continue
            else:
                expected[name] = (kind, value)
        self.assertEqual(len(expected_monitors), 1, monitors)
        self.check_table(outcomes, expected)

        saved_rid = lambda case: by_name[case]["value"]
        self.assertEqual(by_name["app listener removed twice"]["error"],
                         f"app|remove_listener: no listener {saved_rid('app listener')} for the event "
                         "`back-button`")
        made = saved_rid("new image")
        self.assertEqual(by_name["size of a closed image"]["error"], no_resource(made, "image|size"))
        self.assertEqual(by_name["close it again"]["error"], no_resource(made, "resources|close"))
        self.assertTrue(by_name["unknown folder"]["error"].startswith(
            "path|resolve_directory: unknown folder `Downloads`; the known folders are appCache, "
            "appConfig, appData, appLocalData, appLog, audio, cache, config, data, desktop, "),
            by_name["unknown folder"])
        if self.weston:
            return
        # A monitor's size and the screen's agree with xdpyinfo too.
        dimensions = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", self.x("xdpyinfo")).groups()
        self.assertEqual(sum(m["size"]["width"] for m in expected_monitors), int(dimensions[0]))

    def check_maximize(self, servers):
        if self.weston:
            return self.check_maximize_on_wayland(servers)
        servers.tell(do="toggle-maximize")
        maximized = self.wait_for_report("maximize")
        self.assertTrue(maximized["maximized"], maximized)
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", self.x("xprop", "-id", self.window_id(), "_NET_WM_STATE"))
        geometry = self.window_geometry()
        self.assertEqual(maximized["innerSize"], geometry["inner_size"])
        self.assertEqual(maximized["outerSize"], geometry["outer_size"])
        self.assertEqual(maximized["webviewSize"], geometry["inner_size"])
        # Maximised on its monitor: as wide as the monitor with the frame.
        self.assertEqual(maximized["outerSize"]["width"], 1920)

        servers.tell(do="toggle-maximize")
        restored = self.wait_for_report("maximize")
        self.assertFalse(restored["maximized"], restored)
        self.assertNotIn("MAXIMIZED", self.x("xprop", "-id", self.window_id(), "_NET_WM_STATE"))
        self.assertEqual(restored["innerSize"], {"width": 1400, "height": 900})

    def check_maximize_on_wayland(self, servers):
        """weston maximises the window into what its panel leaves of the output; the sizes
        follow the frame that the window gives weston, shadow and all left out."""
        servers.tell(do="toggle-maximize")
        maximized = self.wait_for_report("maximize")
        self.assertTrue(maximized["maximized"], maximized)
        output = self.weston.outputs()[0]["size"]
        frame = {"width": output["width"], "height": output["height"] - self.weston.panel_height()}
        self.assertEqual(maximized["outerSize"], frame)
        geometry = self.wayland_geometry(maximized=True)
        self.assertEqual(geometry["outer_size"], frame)
        self.assertEqual(maximized["innerSize"], geometry["inner_size"])
        self.assertEqual(maximized["webviewSize"], geometry["inner_size"])
        self.assertEqual(maximized["innerPosition"],
                         {"ok": False, "error": f"window|inner_position: {NO_POSITION_ON_WAYLAND}"})

        servers.tell(do="toggle-maximize")
        restored = self.wait_for_report("maximize")
        self.assertFalse(restored["maximized"], restored)
        self.assertEqual(restored["innerSize"], WINDOW_SIZE)
        self.assertEqual(restored["outerSize"], self.wayland_geometry()["outer_size"])

    def check_devtools(self, servers):
        """The development build's web inspector docks into the window, taking part of the page's
        viewport, and the second toggle gives it back."""
        servers.tell(do="toggle-devtools")
        opened = self.wait_for_report("devtools")
        self.screenshot("devtools-open")
        self.assertEqual((opened["ok"], opened["value"]), (True, None), opened)
        self.assertLess(opened["after"]["height"], opened["before"]["height"], opened)
        servers.tell(do="toggle-devtools")
        closed = self.wait_for_report("devtools")
        self.assertEqual((closed["ok"], closed["value"]), (True, None), closed)
        self.assertEqual(closed["after"], opened["before"], closed)

    @on_wayland(scale=2)
    def test_scale_factor_and_dark_theme(self):
        """Scale 2 (GDK_SCALE=2 on X11, an output of scale 2 on Wayland): sizes and positions
        come in physical pixels, twice the logical ones, and the monitors match what the display
        server says; the GTK settings ask for the dark variant."""
        self.prepare_user()
        gtk_settings = self.work / "config" / "gtk-3.0"
        gtk_settings.mkdir(parents=True)
        (gtk_settings / "settings.ini").write_text("[Settings]\ngtk-application-prefer-dark-theme=true\n")
        self.scale = 2
        if not self.weston:
            self.extra_environment = {"GDK_SCALE": "2"}
        calls = [("scale", "window|scale_factor"), ("theme", "window|theme"),
                 ("inner", "window|inner_size"), ("webview", "webview|webview_size"),
                 ("monitors", "window|available_monitors"), ("position", "window|inner_position")]
        self.serve({"page": "operations.html",
                    "cases": [{"name": name, "command": command, "args": {}} for name, command in calls]})
        self.start_program()
        outcomes = {o["name"]: o for o in self.wait_for_report("table")["outcomes"]}
        value = lambda name: outcomes[name].get("value")
        self.assertEqual(value("scale"), 2.0)
        self.assertEqual(value("theme"), "dark")
        # The display server counts physical pixels: the window of 1400 × 900 logical pixels is
        # twice as large.
        geometry = self.window_geometry()
        self.assertEqual(value("inner"), {"width": 2800, "height": 1800})
        self.assertEqual(value("inner"), geometry["inner_size"])
        self.assertEqual(value("webview"), geometry["inner_size"])
        if self.weston:
            self.assertEqual(outcomes["position"]["error"], geometry["inner_position"][1])
        else:
            self.assertEqual(value("position"), geometry["inner_position"])
        self.assertEqual(value("monitors"),
                         [self.expected_monitor(m, 2.0) for m in self.screen_monitors()])

if __name__ == "__main__":
    unittest.main()
