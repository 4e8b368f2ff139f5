#!/usr/bin/env python3
"""Runs the test program PARLEVO_TEST_PROGRAM on a display of its own: Xvfb, started as the
real-window tests start it, and the same environment for WebKit (see window_test.py). The
program's output goes straight to the caller."""

import os
import subprocess
import unittest

from window_test import start_x_server


class UnderXvfb(unittest.TestCase):
    def test_program_passes(self):
        display = start_x_server(self)
        environment = {**os.environ, "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": "disabled:",
                       "NO_AT_BRIDGE": "1"}
        program = subprocess.run([os.environ["PARLEVO_TEST_PROGRAM"]], env=environment,
                                 timeout=120)
        self.assertEqual(program.returncode, 0)


if __name__ == "__main__":
    unittest.main()
