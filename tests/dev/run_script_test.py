#!/usr/bin/env python3
"""scripts/run.sh started while another run of the same checkout runs: it must refuse at once,
with a message saying why, and leave the running one's state folder (build/run) as it is.

The script is copied into a checkout of its own (a temporary folder), since it works on the
folder it sits in; the running run is stood in for by this test holding the run's lock.
"""

import fcntl
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("PARLEVO_SOURCE_DIR", Path(__file__).resolve().parents[2]))


class SecondRunTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="parlevo-run-script-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        (self.root / "scripts").mkdir()
        shutil.copy2(SOURCE / "scripts" / "run.sh", self.root / "scripts" / "run.sh")
        self.state = self.root / "build" / "run"
        self.state.mkdir(parents=True)
        for name in ("transcripts.sqlite", "parlevo.log"):
            (self.state / name).write_text("the running run's\n")

    def run_script(self, build_dir):
        environment = {**os.environ, "PARLEVO_SKIP_BUILD": "1", "PARLEVO_BUILD_DIR": str(build_dir),
                       "PARLEVO_HEADLESS": "1"}
        return subprocess.run([str(self.root / "scripts" / "run.sh")], env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_a_second_run_refuses_and_leaves_the_running_ones_state(self):
        # Programs that exist (and fail at once), so that nothing else would stop the run
        # before it clears its state folder.
        build = self.root / "stub-build"
        build.mkdir()
        for name in ("parlevo", "parlevo-stt-proxy", "parlevo-analysis-backend"):
            (build / name).write_text("#!/bin/sh\nexit 1\n")
            (build / name).chmod(0o755)
        with open(self.root / "build" / "run.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result = self.run_script(build)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("another ./scripts/run.sh is running", result.stderr)
        self.assertEqual(sorted(path.name for path in self.state.iterdir()),
                         ["parlevo.log", "transcripts.sqlite"])

    def test_without_a_running_run_the_lock_lets_it_through(self):
        # Programs that do not exist: the run stops at the check for them, before it starts
        # anything.
        result = self.run_script(self.root / "no-build")
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("another ./scripts/run.sh is running", result.stderr)
        self.assertIn("is missing", result.stderr)


if __name__ == "__main__":
    unittest.main()
