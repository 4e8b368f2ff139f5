"""A weston compositor of a test's own, for the real-window tests on Wayland.

weston runs headless with the pixman renderer, or, where a test needs a seat (a pointer and a
keyboard), with its X11 backend inside an Xvfb of the test's own: xdotool on that Xvfb then
moves weston's pointer and types on its keyboard, in weston's own coordinates, and a screenshot
of that Xvfb's root window is a screenshot of weston's output.

What the compositor knows is read back through its debug protocol (weston --debug): the scene
graph (outputs, the desktop shell's panel, every surface's view and its place on the screen) and
the dump of every client's requests (the window's title, application id and geometry, and any
protocol error), which `weston-debug proto` writes to a file from the start.
"""

import os
import re
import subprocess
import time
from pathlib import Path

OUTPUT_SIZE = (1920, 1200)
SOCKET = "wayland-parlevo"

_OUTPUT = re.compile(r"^Output \d+ \((?P<name>[^)]*)\):\n\tposition: \((?P<x>-?\d+), (?P<y>-?\d+)\) "
                     r"-> \((?P<x2>-?\d+), (?P<y2>-?\d+)\)\n\tmode: [^\n]*\n\tscale: (?P<scale>\d+)",
                     re.MULTILINE)
_VIEW = re.compile(r"^\tView \d+ \(role (?P<role>[^,]*), PID \d+, surface ID \d+, (?P<what>.*), 0x[0-9a-f]+\):\n"
                   r"\t\tposition: \((?P<x>-?\d+), (?P<y>-?\d+)\) -> \((?P<x2>-?\d+), (?P<y2>-?\d+)\)",
                   re.MULTILINE)
_REQUEST = re.compile(r"client (?P<client>0x[0-9a-f]+) rq (?P<object>\w+@\d+)\.(?P<request>\w+)"
                      r"\((?P<arguments>.*)\)$")


def _stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


class Weston:
    """weston for one test, stopped at the test's cleanup, with everything in `folder`."""

    def __init__(self, test, folder, seat_display=None, scale=1, size=OUTPUT_SIZE):
        self.folder = Path(folder)
        self.runtime = self.folder / "runtime"
        self.runtime.mkdir(parents=True)
        self.runtime.chmod(0o700)
        self.seat_display = seat_display
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.folder),
                       "XDG_RUNTIME_DIR": str(self.runtime)}
        backend = ["--backend=headless-backend.so"]
        if seat_display:
            environment["DISPLAY"] = seat_display
            backend = ["--backend=x11-backend.so"]
        width, height = size
        self.log = self.folder / "weston.log"
        self.process = subprocess.Popen(
            ["weston", *backend, f"--socket={SOCKET}", "--idle-time=0", "--use-pixman",
             f"--width={width}", f"--height={height}", f"--scale={scale}", "--debug",
             "--no-config", f"--log={self.log}"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(_stop, self.process)
        self.client_environment = {"XDG_RUNTIME_DIR": str(self.runtime), "WAYLAND_DISPLAY": SOCKET}
        self._debug_environment = {**environment, **self.client_environment}

        deadline = time.monotonic() + 30
        while not (self.runtime / SOCKET).exists():
            test.assertIsNone(self.process.poll(), f"weston ended at start:\n{self.log_text()}")
            test.assertLess(time.monotonic(), deadline, "weston did not start")
            time.sleep(0.1)
        self.protocol_path = self.folder / "protocol.txt"
        protocol = open(self.protocol_path, "wb")
        test.addCleanup(protocol.close)
        self.protocol_dump = subprocess.Popen(["weston-debug", "proto"], env=self._debug_environment,
                                              stdout=protocol, stderr=subprocess.DEVNULL)
        test.addCleanup(_stop, self.protocol_dump)
        # Ready once the desktop shell has put up its panel: a maximised window leaves room for it.
        while not any(view["what"].startswith("panel for output") for view in self.views()):
            test.assertLess(time.monotonic(), deadline, "weston's desktop shell did not start")
            time.sleep(0.1)

    def screenshot(self, path):
        """A PNG of the whole output at `path`: weston's screenshooter writes it into its working
        folder under a name of its own."""
        folder = self.folder / "screenshots"
        folder.mkdir(exist_ok=True)
        subprocess.run(["weston-screenshooter"], env=self._debug_environment, cwd=folder,
                       check=True, capture_output=True, timeout=30)
        taken = max(folder.glob("*.png"), key=lambda shot: shot.stat().st_mtime)
        taken.replace(path)

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def scene_graph(self):
        return subprocess.run(["weston-debug", "scene-graph"], env=self._debug_environment,
                              capture_output=True, text=True, timeout=10).stdout

    def outputs(self):
        """The outputs as {name, position, size, scale}, in weston's (physical) pixels."""
        found = []
        for match in _OUTPUT.finditer(self.scene_graph()):
            x, y, x2, y2, scale = (int(match[key]) for key in ("x", "y", "x2", "y2", "scale"))
            found.append({"name": match["name"], "position": {"x": x, "y": y},
                          "size": {"width": (x2 - x) * scale, "height": (y2 - y) * scale},
                          "scale": scale})
        return found

    def views(self):
        """Every view on the screen: its role, its description and its rectangle."""
        return [{"role": match["role"], "what": match["what"],
                 "position": (int(match["x"]), int(match["y"])),
                 "end": (int(match["x2"]), int(match["y2"]))}
                for match in _VIEW.finditer(self.scene_graph())]

    def panel_height(self):
        panel = next(view for view in self.views() if view["what"].startswith("panel for output"))
        return panel["end"][1] - panel["position"][1]

    def requests(self):
        """The clients' requests so far: (client, object, request, arguments text)."""
        found = []
        for line in self.protocol_path.read_text(errors="replace").splitlines():
            match = _REQUEST.search(line)
            if match:
                found.append((match["client"], match["object"], match["request"],
                              match["arguments"]))
        return found

    def toplevel_requests(self, title):
        """The requests of the top-level window titled `title` and of its xdg_surface, the
        last of each kind: {request: arguments text}."""
        surfaces = {}  # (client, xdg_toplevel) -> its xdg_surface
        titled = None
        latest = {}
        for client, target, request, arguments in self.requests():
            if request == "get_toplevel":
                toplevel = re.search(r"new id (xdg_toplevel@\d+)", arguments)[1]
                surfaces[(client, toplevel)] = target
            elif request == "set_title" and arguments == f'"{title}"':
                titled = (client, target)
            if titled and (client, target) in (titled, (titled[0], surfaces.get(titled))):
                latest[request] = arguments
        return latest

    def registries_of(self, title):
        """How many registries the client of the window titled `title` has asked for: the
        compositor keeps each one until the client goes."""
        requests = self.requests()
        client = next(client for client, _, request, arguments in requests
                      if request == "set_title" and arguments == f'"{title}"')
        return sum(1 for who, target, request, _ in requests
                   if who == client and target == "wl_display@1" and request == "get_registry")

    def window_geometry(self, title):
        """The window's geometry on its surface as the client last set it: the frame that the
        user sees, without the shadow. (x, y, width, height) in the surface's logical pixels."""
        return tuple(int(n) for n in self.toplevel_requests(title)["set_window_geometry"].split(", "))

    def window_view(self, title):
        return next(view for view in self.views()
                    if view["role"] == "xdg_toplevel" and f"'{title}'" in view["what"])

    def frame_origin(self, title):
        """Where the window's frame (its title bar's top-left corner) is on the screen."""
        view = self.window_view(title)
        x, y, _, _ = self.window_geometry(title)
        return view["position"][0] + x, view["position"][1] + y

    def pointer_buttons(self):
        """The Linux button codes of every button press that weston passed to a client."""
        return {int(match[1]) for match in re.finditer(
            r" ev wl_pointer@\d+\.button\(\d+, \d+, (\d+), 1\)",
            self.protocol_path.read_text(errors="replace"))}

    def protocol_errors(self):
        """The protocol errors that weston sent to any client."""
        return [line for line in self.protocol_path.read_text(errors="replace").splitlines()
                if re.search(r"\bev wl_display@1\.error\(", line)] + \
               [line for line in self.log_text().splitlines() if "protocol error" in line.lower()]
