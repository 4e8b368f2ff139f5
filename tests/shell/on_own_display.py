#!/usr/bin/env python3
"""Runs the test program PARLEVO_TEST_PROGRAM on a display of its own: Xvfb, or with
PARLEVO_TEST_DESKTOP=wayland a headless weston, started as the real-window tests start them, and
the same environment for WebKit (see window_test.py). The program's output goes straight to the
caller."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from weston import Weston
from window_test import start_x_server


class OnOwnDisplay(unittest.TestCase):
    def display_environment(self):
        if os.environ.get("PARLEVO_TEST_DESKTOP", "x11") != "wayland":
            return {"DISPLAY": start_x_server(self)}
        folder = tempfile.TemporaryDirectory(prefix="parlevo-weston-")
        self.addCleanup(folder.cleanup)
        weston = Weston(self, Path(folder.name))
        self.addCleanup(lambda: self.assertEqual(weston.protocol_errors(), []))
        return {**weston.client_environment, "GDK_BACKEND": "wayland"}

    def test_program_passes(self):
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
        environment.update(self.display_environment(), DBUS_SESSION_BUS_ADDRESS="disabled:",
                           NO_AT_BRIDGE="1")
        program = subprocess.run([os.environ["PARLEVO_TEST_PROGRAM"]], env=environment,
                                 timeout=120)
        self.assertEqual(program.returncode, 0)


if __name__ == "__main__":
    unittest.main()
