#!/usr/bin/env python3
"""Menus and tray icons in the real program under Xvfb, driven by tests/shell/pages/menu_tray.html.

The window's menu bar is looked at in screenshots and used with the mouse and keyboard (XTEST,
through xdotool). The tray tests give the program a private D-Bus session bus and run a
StatusNotifierWatcher on it (the helper PARLEVO_TRAY_WATCHER), which sees the tray icon as a
desktop panel would and clicks its menu items.

Settings come from the environment as for window_test.py, plus PARLEVO_TRAY_WATCHER.
"""

import json
import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import window_test
from window_test import PAGE_PORT, PRODUCT_NAME, RealWindowTest, on_wayland

PAGE_GREEN = "1F8F4E"  # the test page's background


def invalid(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


def missing(key, command):
    return invalid(key, command, f"command {command} missing required key {key}")


def gone(operation, rid="$closed"):
    return ("gone", operation, rid)


HUGE = 2 ** 53  # the largest integer that a page's number holds exactly

# Bad input for every menu and tray operation, as the page sends it. "$menu", "$item" and so on
# stand for the page's resources (see fixtures() in menu_tray.js); ("gone", op, "$closed") for
# the error of an id whose resource was closed.
BAD_INPUT = [
    ("new without kind", "menu|new", {}, missing("kind", "menu|new")),
    ("new with a check on a normal item", "menu|new", {"kind": "normal", "checked": True},
     "menu|new: a normal item takes no `checked`"),
    ("new with a bad accelerator", "menu|new", {"kind": "check", "accelerator": "Ctrl+"},
     "menu|new: the accelerator `Ctrl+` has an empty part (write Plus for the + key)"),
    ("new with a closed icon", "menu|new", {"kind": "icon", "icon": "$closed"}, gone("menu|new")),
    ("new predefined quit", "menu|new", {"kind": "predefined", "item": "quit"},
     "menu|new: unknown predefined item `quit`; the predefined items here are separator, undo, "
     "redo, cut, copy, paste, selectAll and about"),
    ("append a menu", "menu|append", {"rid": "$submenu", "items": ["$menu"]},
     "menu|append: a menu cannot stand inside another menu: use a submenu"),
    ("prepend into itself", "menu|prepend", {"rid": "$submenu", "items": ["$submenu"]},
     "menu|prepend: the submenu `s` cannot stand inside itself"),
    ("insert beyond the end", "menu|insert", {"rid": "$menu", "items": ["$check"], "position": HUGE},
     f"menu|insert: position {HUGE} is beyond the end of a menu of 1 items"),
    ("remove an item not there", "menu|remove", {"rid": "$menu", "item": "$check"},
     "menu|remove: the item `c` is not in this menu"),
    ("remove_at beyond the end", "menu|remove_at", {"rid": "$menu", "position": 1},
     "menu|remove_at: position 1 is beyond the end of a menu of 1 items"),
    ("items of an item", "menu|items", {"rid": "$item"}, "menu|items: a normal item holds no items"),
    ("get with a number for an id", "menu|get", {"rid": "$menu", "id": 7},
     invalid("id", "menu|get", "invalid type: integer `7`, expected a string")),
    ("popup of a closed menu", "menu|popup", {"rid": "$closed"}, gone("menu|popup")),
    ("popup at text", "menu|popup", {"rid": "$menu", "at": "here"},
     invalid("at", "menu|popup", 'invalid type: string "here", expected a map with x and y')),
    ("create_default with bytes", "menu|create_default", "bytes", None),
    ("app menu from a submenu", "menu|set_as_app_menu", {"rid": "$submenu"},
     "menu|set_as_app_menu: a submenu cannot be a menu bar: only a menu can"),
    ("window menu of another window", "menu|set_as_window_menu", {"rid": "$menu", "window": "other"},
     "menu|set_as_window_menu: there is no window `other`"),
    ("help menu from an item", "menu|set_as_help_menu", {"rid": "$item"},
     "menu|set_as_help_menu: a normal item is not a submenu"),
    ("windows menu without rid", "menu|set_as_windows_menu", {},
     missing("rid", "menu|set_as_windows_menu")),
    ("text of a menu", "menu|text", {"rid": "$menu"}, "menu|text: a menu has no text"),
    ("set_text to null", "menu|set_text", {"rid": "$item", "text": None},
     invalid("text", "menu|set_text", "invalid type: null, expected a string")),
    ("is_enabled of an unknown id", "menu|is_enabled", {"rid": 999999},
     "menu|is_enabled: no resource with id 999999: it was never made, or it was closed"),
    ("set_enabled with a number", "menu|set_enabled", {"rid": "$item", "enabled": 1},
     invalid("enabled", "menu|set_enabled", "invalid type: integer `1`, expected a boolean")),
    ("set_accelerator on a submenu", "menu|set_accelerator", {"rid": "$submenu", "accelerator": "F2"},
     "menu|set_accelerator: a submenu has no accelerator"),
    ("is_checked of a normal item", "menu|is_checked", {"rid": "$item"},
     "menu|is_checked: a normal item has no check mark"),
    ("set_checked of an image", "menu|set_checked", {"rid": "$image", "checked": True},
     "menu|set_checked: resource $image is of kind `image`, expected `menu`"),
    ("set_icon with a menu", "menu|set_icon", {"rid": "$item", "icon": "$menu"},
     "menu|set_icon: a normal item has no icon"),
    # No session bus in this test: a tray icon cannot be had, and the error says why.
    ("tray without a session bus", "tray|new", {"id": "t"},
     "tray|new: the tray icon cannot be shown: the D-Bus session bus at `disabled:` cannot be "
     "reached: Unknown or unsupported transport “disabled” for address “disabled:”"),
    ("tray with an item for a menu", "tray|new", {"menu": "$item"},
     "tray|new: resource $item is a normal item, not a menu"),
    ("get_by_id without id", "tray|get_by_id", {}, missing("id", "tray|get_by_id")),
    ("remove_by_id of nothing", "tray|remove_by_id", {"id": "t"},
     "tray|remove_by_id: there is no tray icon with the id `t`"),
    ("set_icon of a menu", "tray|set_icon", {"rid": "$menu", "icon": None},
     "tray|set_icon: resource $menu is of kind `menu`, expected `tray icon`"),
    ("set_menu of a closed id", "tray|set_menu", {"rid": "$closed", "menu": None}, gone("tray|set_menu")),
    ("set_tooltip with a negative id", "tray|set_tooltip", {"rid": -1, "tooltip": "x"},
     invalid("rid", "tray|set_tooltip", "invalid value: integer `-1`, expected u64")),
    ("set_title with a fraction", "tray|set_title", {"rid": 1.5, "title": "x"},
     invalid("rid", "tray|set_title", "invalid type: floating point `1.5`, expected u64")),
    ("set_visible without rid", "tray|set_visible", {"visible": True}, missing("rid", "tray|set_visible")),
    ("set_temp_dir_path of an unknown id", "tray|set_temp_dir_path", {"rid": 999999, "path": None},
     "tray|set_temp_dir_path: no resource with id 999999: it was never made, or it was closed"),
    ("set_icon_as_template of a menu", "tray|set_icon_as_template", {"rid": "$menu", "asTemplate": True},
     "tray|set_icon_as_template: resource $menu is of kind `menu`, expected `tray icon`"),
    ("set_show_menu_on_left_click with bytes", "tray|set_show_menu_on_left_click", "bytes",
     invalid("rid", "tray|set_show_menu_on_left_click",
             "command tray|set_show_menu_on_left_click expected a value for key rid but the IPC "
             "call used a bytes payload")),
]


class SessionBus:
    """A private D-Bus session bus with no services to start, in a folder of the test's own."""

    def __init__(self, folder):
        folder.mkdir()
        config = folder / "session.conf"
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address"],
            stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon named no address")

    def close(self):
        self.process.kill()
        self.process.wait()


class TrayWatcher:
    """The test's StatusNotifierWatcher: its reports as a queue, its commands by name."""

    def __init__(self, program, bus_address):
        self.process = subprocess.Popen(
            [program], env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus_address},
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reports = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.reports.put(json.loads(line))

    def expect(self, event, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"the watcher never reported {event!r}")
            try:
                report = self.reports.get(timeout=remaining)
            except queue.Empty:
                continue
            if report["event"] == event:
                return report

    def ask(self, *words):
        self.process.stdin.write(" ".join(map(str, words)) + "\n")
        self.process.stdin.flush()
        report = self.expect(words[0])
        if "error" in report:
            raise AssertionError(f"the watcher's {words[0]} failed: {report['error']}")
        return report

    def close(self):
        self.process.kill()
        self.process.wait()


def labels(layout):
    """The menu's items as (label or type, enabled, toggle-state) from a dbusmenu layout."""
    result = []
    for child in layout["children"]:
        properties = child["properties"]
        result.append((properties.get("label", properties.get("type")), properties.get("enabled"),
                       properties.get("toggle-state")))
    return result


class MenuTrayTest(RealWindowTest):
    tray_watcher_program = os.environ.get("PARLEVO_TRAY_WATCHER", "")

    page_servers = window_test.CommandedServers
    page_ports = (PAGE_PORT,)

    def environment(self):
        environment = super().environment()
        if getattr(self, "bus_address", None):
            environment["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return environment

    def colours(self, path, crop):
        """The distinct colours of a region `WxH+X+Y` of a screenshot, as hex texts."""
        text = self.x("convert", str(path), "-crop", crop, "+repage", "-unique-colors", "txt:-")
        return {match.upper() for match in window_test.re.findall(r"#([0-9A-Fa-f]{6})", text)}

    def menu_surfaces(self):
        """The top-left corners of the menus on the screen: X's override-redirect windows (but
        GTK's tiny helper windows off the screen), or weston's pop-up surfaces."""
        if self.weston:
            return {view["position"] for view in self.weston.views() if view["role"] == "xdg_popup"}
        corners = set()
        for window in self.shown_windows():
            info = self.x("xwininfo", "-id", window)
            field = lambda name: int(window_test.re.search(rf"{name}:\s+(-?\d+)", info)[1])
            corner = (field("Absolute upper-left X"), field("Absolute upper-left Y"))
            if "Override Redirect State: yes" in info and min(corner) >= 0:
                corners.add(corner)
        return corners

    def wait_for_menu_surface(self, before, timeout=15):
        """The corner of the one menu that is new since `before`, once it has stayed in place
        for half a second: painted and placed."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            new = self.menu_surfaces() - before
            if len(new) == 1 and new == last:
                return new.pop()
            self.assertLess(time.monotonic(), deadline, f"no menu settled: {new}")
            self.assertLessEqual(len(new), 1, new)
            last = new
            time.sleep(0.5)

    def assert_near(self, corner, point):
        """A menu's corner at `point`: its surface may hold a margin for its shadow around it."""
        for shown, wanted in zip(corner, point):
            self.assertLess(abs(shown - wanted), 40, (corner, point))

    def test_bad_input_for_every_menu_and_tray_operation(self):
        cases = [{"name": name, "operation": operation,
                  **({"bytes": [1, 2, 3]} if args == "bytes" else {"args": args})}
                 for name, operation, args, _ in BAD_INPUT]
        self.serve({"page": "menu_tray.html", "scenario": "bad-input", "cases": cases})
        self.start_program()
        table = self.wait_for_report("table")
        made = table["made"]
        outcomes = {outcome["name"]: outcome for outcome in table["outcomes"]}
        for name, operation, _, expected in BAD_INPUT:
            with self.subTest(name, operation=operation):
                outcome = outcomes[name]
                if expected is None:  # takes no arguments: bytes change nothing
                    self.assertTrue(outcome["ok"], outcome)
                    continue
                if isinstance(expected, tuple):
                    _, op, rid = expected
                    expected = (f"{op}: no resource with id {rid}: it was never made, or it "
                                "was closed")
                for key, rid in made.items():
                    expected = expected.replace(f"${key}", str(rid))
                self.assertEqual(outcome, {"name": name, "ok": False, "error": expected})
        self.assertEqual(table["stillServing"], {"ok": True, "value": "Item"})
        self.assertIsNone(self.program_process.poll())

    @on_wayland(seat=True)
    def test_window_menu_bar_item_clicks_and_popup(self):
        servers = self.serve({"page": "menu_tray.html", "scenario": "window-menu"})
        self.start_program()
        bar = self.wait_for_report("menu-bar")
        menu_bar_height = bar["before"] - bar["after"]
        self.assertGreater(menu_bar_height, 10, bar)
        self.assertLess(menu_bar_height, 60, bar)
        self.assertEqual([item["kind"] for item in bar["fileItems"]],
                         ["normal", "check", "icon", "separator", "predefined"])
        self.assertEqual([item["id"] for item in bar["fileItems"][:3]], ["open", "autosave", "record"])
        self.assertEqual(bar["windowMenu"]["id"], "autosave")
        self.assertEqual(bar["openText"], "&Open")

        # The bar stands above the page: its rows are not the page's green, the rows below are.
        left, top = self.content_origin()
        below_bar = f"400x20+{left + 900}+{top + menu_bar_height + 5}"
        deadline = time.monotonic() + 15
        while True:  # until the page below the new bar has been painted again
            shot = self.screenshot_showing("menu-bar", PAGE_GREEN)
            if self.colours(shot, below_bar) == {PAGE_GREEN} or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertNotIn(PAGE_GREEN, self.colours(shot, f"1400x{menu_bar_height - 2}+{left}+{top + 1}"))
        self.assertEqual({PAGE_GREEN}, self.colours(shot, below_bar))

        # The mouse opens "File" and picks "Open"; the keyboard then picks "Autosave".
        self.x("xdotool", "mousemove", str(left + 20), str(top + menu_bar_height // 2), "click", "1")
        time.sleep(0.5)
        self.screenshot("menu-bar-open")
        self.x("xdotool", "mousemove", str(left + 40), str(top + menu_bar_height + 15), "click", "1")
        click = self.wait_for_report("click", timeout=15)
        self.assertEqual(click["payload"], {"id": "open"})

        self.focus_window()
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+o")
        self.assertEqual(self.wait_for_report("click", timeout=15)["payload"], {"id": "open"})
        # The menu takes the keyboard once it is shown, which on Wayland is a round trip later.
        before = self.menu_surfaces()
        if self.weston:
            # Under weston's X11 backend Alt+F after the accelerator opened the menu in only
            # about two runs in three here, so on Wayland the mouse opens it: the keyboard then
            # walks from the bar to its second item.
            self.x("xdotool", "mousemove", str(left + 20), str(top + menu_bar_height // 2),
                   "click", "1")
            self.wait_for_menu_surface(before)
            self.x("xdotool", "key", "Down", "Down", "Return")
        else:
            self.x("xdotool", "key", "alt+f")
            self.wait_for_menu_surface(before)
            self.x("xdotool", "key", "Down", "Return")
        click = self.wait_for_report("click", timeout=15)
        self.assertEqual(click, {**click, "payload": {"id": "autosave"}, "autosaveChecked": False})

        # A pop-up menu over the page at the page's point; the keyboard picks its first item.
        before = self.menu_surfaces()
        servers.tell(do="popup")
        self.wait_for_report("popped")
        self.assert_near(self.wait_for_menu_surface(before), (left + 300, top + 200))
        self.screenshot("popup-menu")
        self.x("xdotool", "key", "Down", "Return")
        self.assertEqual(self.wait_for_report("click", timeout=15)["payload"], {"id": "zero"})

        # Without a position, outside any click, the menu shows where the pointer is.
        pointer = (left + 700, top + 400)
        self.x("xdotool", "mousemove", *map(str, pointer))
        before = self.menu_surfaces()
        servers.tell(do="popup-at-pointer")
        self.wait_for_report("popped")
        self.assert_near(self.wait_for_menu_surface(before), pointer)
        self.screenshot("popup-menu-at-pointer")
        self.x("xdotool", "key", "Down", "Return")
        self.assertEqual(self.wait_for_report("click", timeout=15)["payload"], {"id": "zero"})
        self.assertNotIn("no trigger event", self.program_output())

        servers.tell(do="change")
        changed = self.wait_for_report("changed")
        self.assertEqual(changed["text"], "Open &Recent")
        self.assertFalse(changed["recordEnabled"])
        self.assertEqual(len(changed["fileItems"]), 4)
        time.sleep(0.5)
        self.x("xdotool", "mousemove", str(left + 20), str(top + menu_bar_height // 2), "click", "1")
        time.sleep(0.5)
        self.screenshot("menu-bar-changed")
        self.x("xdotool", "key", "Escape")

        # A reload releases the page's menus: the old ids are unknown and the bar is gone.
        servers.tell(do="reload")
        after = self.wait_for_report("after-reload")
        self.assertFalse(after["oldItem"]["ok"])
        self.assertEqual(after["innerHeight"], bar["before"])

    def start_tray_bus(self):
        self.bus = SessionBus(self.work / "bus")
        self.addCleanup(self.bus.close)
        self.bus_address = self.bus.address

    def start_watcher(self):
        watcher = TrayWatcher(self.tray_watcher_program, self.bus.address)
        self.addCleanup(watcher.close)
        watcher.expect("ready")
        return watcher

    def test_tray_icons_seen_by_a_status_notifier_watcher(self):
        self.start_tray_bus()
        servers = self.serve({"page": "menu_tray.html", "scenario": "tray"})
        self.start_program()
        # No tray host runs yet: the icons are made all the same and wait for one.
        made = self.wait_for_report("tray")
        self.assertEqual(made["byId"], made["tray"])
        self.assertTrue(made["second"]["ok"], made["second"])
        self.assertFalse(made["duplicate"]["ok"])
        for tray_id in ("parlevo-tray", "parlevo-second"):
            self.wait_for_output(rf"no tray host runs; the tray icon {tray_id} appears when one starts")

        # Both icons register on the one connection of the program, each at a path of its own.
        watcher = self.start_watcher()
        registered = [watcher.expect("registered") for _ in range(2)]
        self.assertEqual(len({report["sender"] for report in registered}), 1, registered)
        self.assertTrue(all(report["service"].startswith(report["sender"] + "/")
                            for report in registered), registered)
        by_id = {watcher.ask("properties", report["service"])["properties"]["Id"]: report["service"]
                 for report in registered}
        self.assertEqual(set(by_id), {"parlevo-tray", "parlevo-second"})
        service, second = by_id["parlevo-tray"], by_id["parlevo-second"]

        properties = watcher.ask("properties", service)["properties"]
        self.assertEqual(properties["Title"], "Parlevo")
        self.assertEqual(properties["Status"], "Active")
        self.assertEqual(properties["ToolTip"][2], "Listening")
        self.assertEqual(properties["IconPixmap"], [[2, 2, "ff0a141e" * 4]])  # ARGB, big-endian
        self.assertTrue(properties["ItemIsMenu"])
        layout = watcher.ask("layout", service)["layout"]
        self.assertEqual(labels(layout), [("Show Parlevo", True, None), ("Mute", True, 0)])
        second_properties = watcher.ask("properties", second)["properties"]
        self.assertEqual((second_properties["Title"], second_properties["Status"]), ("Notes", "Active"))
        self.assertNotEqual(second_properties["Menu"], properties["Menu"])
        self.assertEqual(labels(watcher.ask("layout", second)["layout"]), [("Take a note", True, None)])

        watcher.ask("click", service, "Mute")
        self.assertEqual(self.wait_for_report("click")["payload"], {"id": "mute"})
        self.assertEqual(labels(watcher.ask("layout", service)["layout"])[1], ("Mute", True, 1))
        watcher.ask("click", second, "Take a note")
        self.assertEqual(self.wait_for_report("click")["payload"], {"id": "note"})
        watcher.ask("activate", service, 5, 7)
        self.assertEqual(self.wait_for_report("tray-click")["payload"],
                         {"button": "left", "id": "parlevo-tray", "position": {"x": 5, "y": 7}})

        servers.tell(do="change")
        self.wait_for_report("tray-changed")
        properties = watcher.ask("properties", service)["properties"]
        self.assertEqual((properties["ToolTip"][2], properties["Title"], properties["ItemIsMenu"]),
                         ("Paused", "Parlevo (paused)", False))
        self.assertEqual(watcher.ask("properties", second)["properties"]["Title"], "Notes")
        time.sleep(0.3)  # the menu's new layout goes out from the main loop
        self.assertEqual(labels(watcher.ask("layout", service)["layout"])[0][0], "Show the window")

        # Hidden and shown again by its status; the other icon stays as it was.
        for visible, status in ((False, "Passive"), (True, "Active")):
            servers.tell(do="visible", visible=visible)
            self.wait_for_report("tray-visible")
            self.assertEqual(watcher.expect("status"), {"event": "status", "service": service,
                                                        "status": status})
            self.assertEqual(watcher.ask("properties", service)["properties"]["Status"], status)
            self.assertEqual(watcher.ask("properties", second)["properties"]["Status"], "Active")

        # Closing one icon takes it from the tray; the other keeps the shared connection.
        servers.tell(do="close-second")
        self.assertTrue(self.wait_for_report("second-closed")["ok"])
        self.assertEqual(watcher.expect("unregistered")["service"], second)
        self.assertEqual(watcher.ask("properties", service)["properties"]["Id"], "parlevo-tray")

        # A reload releases the page's tray icon.
        servers.tell(do="reload")
        self.wait_for_report("after-reload")
        self.assertEqual(watcher.expect("unregistered")["service"], service)

    def test_tray_icons_when_the_session_bus_cannot_be_reached(self):
        # The address is a fine one, but nothing listens there: the icons are made, and the
        # failure to connect, found off the main thread, is told in the log for each of them.
        self.bus_address = f"unix:path={self.work / 'no-bus'}"
        self.serve({"page": "menu_tray.html", "scenario": "tray"})
        self.start_program()
        made = self.wait_for_report("tray")
        self.assertTrue(made["second"]["ok"], made["second"])
        address = window_test.re.escape(self.bus_address)
        reason = rf"the D-Bus session bus at `{address}` cannot be reached: [^\n]+"
        for tray_id in ("parlevo-tray", "parlevo-second"):
            self.wait_for_output(rf"the tray icon {tray_id} cannot be shown: {reason}")
        # One connection was tried, and its failure is told once.
        told = rf"{reason}; no tray icon can be shown until it can"
        self.assertEqual(len(window_test.re.findall(told, self.program_output())), 1)
        self.assertIsNone(self.program_process.poll())


if __name__ == "__main__":
    unittest.main()
