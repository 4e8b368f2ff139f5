#!/usr/bin/env python3
"""What WebKit's web process sandbox costs the program: the time from starting parlevo until
the page has loaded, and the web process's memory once it has, with the sandbox on and off
(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1), in alternating runs.

    bench/sandbox_cost.py PROGRAM [--runs N]

PROGRAM is a development build (build/dev/parlevo), which opens http://127.0.0.1:3000/: this
serves a small page there that reports its load event back. Each run has an Xvfb display and a
data folder of its own. Memory is the proportional set size (PSS) of the web process and the
bubblewrap processes around it, 3 seconds after the load. Run it where nothing else serves port
3000 (scripts/run.sh takes /tmp/parlevo-run.lock for that).
"""

import argparse
import http.server
import os
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

PAGE = b"""<!doctype html><title>sandbox cost</title><p>loaded</p>
<script>addEventListener("load", () => fetch("/loaded", {method: "POST"}));</script>"""


class Page(http.server.BaseHTTPRequestHandler):
    loaded = threading.Event()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        Page.loaded.set()
        self.send_response(204)
        self.end_headers()


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "1920x1080x24", "-nolisten", "tcp"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    select.select([read_end], [], [], 30)
    display = ":" + os.read(read_end, 64).decode().strip()
    # The pipe stays open while the server runs: Xvfb may write to it again.
    return xvfb, display, read_end


def descendants(root):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_memory(program_pid):
    """PSS of WebKit's web processes below the program, with the sandbox's processes."""
    total = 0
    for pid in descendants(program_pid):
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if command.endswith((b"WebKitWebProcess", b"bwrap", b"xdg-dbus-proxy")):
            total += pss_kib(pid)
    return total


def one_run(program, sandbox):
    work = Path(tempfile.mkdtemp(prefix="parlevo-sandbox-cost-"))
    xvfb, display, pipe = start_xvfb()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work),
           "XDG_DATA_HOME": str(work / "data"), "DISPLAY": display, "LANG": "C.UTF-8",
           "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1"}
    if not sandbox:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    Page.loaded.clear()
    started = time.monotonic()
    output = open(work / "output.txt", "wb")
    process = subprocess.Popen([program], env=env, stdout=output, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        if not Page.loaded.wait(60):
            raise RuntimeError("the page never loaded:\n" + (work / "output.txt").read_text())
        elapsed = time.monotonic() - started
        time.sleep(3)
        return elapsed, web_memory(process.pid)
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        output.close()
        xvfb.terminate()
        xvfb.wait()
        os.close(pipe)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 3000), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    results = {True: [], False: []}
    for _ in range(arguments.runs):
        for sandbox in (True, False):
            results[sandbox].append(one_run(arguments.program, sandbox))
    server.shutdown()
    for sandbox in (True, False):
        times = [elapsed for elapsed, _ in results[sandbox]]
        memory = [kib for _, kib in results[sandbox]]
        print(f"sandbox {'on ' if sandbox else 'off'}: start to page loaded median "
              f"{statistics.median(times):.2f} s (min {min(times):.2f}, max {max(times):.2f}); "
              f"web process PSS median {statistics.median(memory) / 1024:.1f} MiB "
              f"(min {min(memory) / 1024:.1f}, max {max(memory) / 1024:.1f})")


if __name__ == "__main__":
    main()
