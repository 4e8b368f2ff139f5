#!/usr/bin/env python3
"""Real-window tests: the parlevo program under Xvfb, with its page served by the test.

Each test starts its own X server (Xvfb, 24-bit colour, no window manager), a temporary
XDG_DATA_HOME and HOME, the test's page servers on 127.0.0.1:3000 (the development page
location) and 127.0.0.1:3001, and then the program. The pages call the commands through
window.parlevo and POST what they see to /report; the tests compare it with the expected values.

What WebKitGTK needs here, running as root without a desktop session: nothing from the program.
The environment below gives it an X display and DBUS_SESSION_BUS_ADDRESS set to a non-address:
without a session bus GLib would start one of its own through dbus-launch, together with the
accessibility bus, and both would outlive the test. NO_AT_BRIDGE keeps GTK's accessibility
bridge from looking for that bus at all.

With PARLEVO_TEST_DESKTOP=wayland the same tests run on Wayland instead: each starts a weston
of its own (weston.py), headless, or inside an Xvfb of its own where the test needs a pointer and
a keyboard (on_wayland(seat=True)); the program gets weston's socket, GDK_BACKEND=wayland and no X
display. Where X tools would look at the program's window, weston's scene graph and the window's
requests to weston stand in, and weston must have sent no protocol error.
Without a session bus GDK on Wayland cannot reach the settings portal and says so once in the web
process ("Settings portal not found"); GTK reads its settings file instead.

Settings come from the environment (CMake sets them): PARLEVO_PROGRAM, the helpers
PARLEVO_CLOSE_WINDOW and PARLEVO_DRAG_FILES, PARLEVO_APP_IDENTIFIER, PARLEVO_ARTIFACTS (where
screenshots are kept) and PARLEVO_TEST_DESKTOP.
"""

import base64
import hashlib
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from weston import OUTPUT_SIZE, Weston

PAGES = Path(__file__).resolve().parent / "pages"
PAGE_PORT = 3000  # the development page location: http://127.0.0.1:3000/
OTHER_PORT = 3001  # another origin on the same host
PRODUCT_NAME = "Parlevo"
WINDOW_SIZE = {"width": 1400, "height": 900}  # the configured size of the window's content
STARTED_TEXT = "Capture started (mic + system audio)"
STOPPED_TEXT = "Capture stopped"
LOG_LINE = re.compile(
    r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[[^\]\s]+\] .*$")
ACCENT_COLOUR = "5F4AE6"  # the unreachable page's button and the mark's waveform
SAVE_DIALOG = "Save Download"
PAGE_ORIGIN = f"http://127.0.0.1:{PAGE_PORT}"
OTHER_ORIGIN = f"http://127.0.0.1:{OTHER_PORT}"


def invalid_args(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


def missing(key, command="start_capture"):
    return invalid_args(key, command, f"command {command} missing required key {key}")


# The table of calls that the bridge page makes, each with the outcome it must get: the exact
# error text, or for the JSON decoder's descriptions the part of the text that is fixed.
CALL_TABLE = [
    # name, command, arguments (or "bytes"), expected: ("ok", value) / ("error", text) / ("error-prefix", text)
    ("status before any capture", "get_capture_status", {}, ("ok", {"isRecording": False})),
    ("unknown name", "start_recording", {}, ("error", "Command start_recording not found")),
    ("wrongly capitalised name", "Start_Capture", {"interviewId": 1, "config": {}},
     ("error", "Command Start_Capture not found")),
    ("empty name", "", {}, ("error", "Command  not found")),
    ("interviewId missing", "start_capture", {"config": {}}, ("error", missing("interviewId"))),
    ("config missing", "start_capture", {"interviewId": 42}, ("error", missing("config"))),
    ("no arguments at all", "start_capture", None, ("error", missing("interviewId"))),
    ("interviewId as text", "start_capture", {"interviewId": "42", "config": {}},
     ("error-prefix", invalid_args("interviewId", "start_capture", ""))),
    ("interviewId as a fraction", "start_capture", {"interviewId": 4.5, "config": {}},
     ("error-prefix", invalid_args("interviewId", "start_capture", ""))),
    ("interviewId beyond 64 bits", "start_capture", {"interviewId": 9223372036854775808, "config": {}},
     ("error-prefix", invalid_args("interviewId", "start_capture", ""))),
    ("interviewId null", "start_capture", {"interviewId": None, "config": {}},
     ("error-prefix", invalid_args("interviewId", "start_capture", ""))),
    ("raw bytes instead of arguments", "start_capture", "bytes",
     ("error", invalid_args("interviewId", "start_capture",
                            "command start_capture expected a value for key interviewId "
                            "but the IPC call used a bytes payload"))),
    ("stop without a capture", "stop_capture", {}, ("error", "Not recording")),
    ("operation outside the grant", "window|set_size", {"width": 10, "height": 10},
     ("error", "Command window|set_size not allowed by ACL")),
    ("logging is not granted", "log|log", {"level": 1, "message": "from the page"},
     ("error", "Command log|log not allowed by ACL")),
    ("refused starts changed nothing", "get_capture_status", {}, ("ok", {"isRecording": False})),
]


def wait_for_port(port, bind, timeout=240):
    """Binds `port` once it is free: other programs on this machine (a development page server,
    another test run) may hold the page location's port for a while."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return bind()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


def hold_port_closed(port):
    """A socket bound to the port that never listens: connections to it are refused, and no
    other server can listen there meanwhile."""
    def bind():
        holder = socket.socket()
        # The previous test's connections to the port may linger in TIME_WAIT for a minute.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", port))
        except OSError:
            holder.close()
            raise
        return holder
    return wait_for_port(port, bind)


def start_x_server(test, size=(1920, 1080)):
    """Xvfb on a free display for `test`, ended at the test's cleanup. Xvfb names the display
    through a pipe once it accepts clients; the pipe stays open while the server runs, as the
    server may write to it again."""
    read_end, write_end = os.pipe()
    test.addCleanup(os.close, read_end)
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size[0]}x{size[1]}x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    test.addCleanup(end_process, xvfb)
    ready, _, _ = select.select([read_end], [], [], 30)
    test.assertTrue(ready, "Xvfb did not start")
    number = os.read(read_end, 64).decode().strip()
    test.assertTrue(number.isdigit(), "Xvfb named no display")
    return f":{number}"


def end_process(process, group=False):
    """Ends a process that a test started, or with `group` its whole process group."""
    if group:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    elif process.poll() is None:
        process.kill()
    process.wait()


class _Handler(SimpleHTTPRequestHandler):
    def __init__(self, servers, *args, **kwargs):
        self.servers = servers
        super().__init__(*args, directory=str(PAGES), **kwargs)

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def _send(self, body, content_type):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a refused or cancelled download closes the connection early

    def do_GET(self):
        if self.path == "/":
            self.send_response(302)
            self.send_header("Location", "/" + self.servers.plan["page"])
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if self.path == "/plan":
            return self._send(json.dumps(self.servers.plan), "application/json")
        if self.path == "/value":
            return self._send(self.servers.stored_value, "text/plain")
        if self.path.startswith("/download/"):
            name = self.path[len("/download/"):]
            return self._send(f"{name} {self.servers.download_marker}\n", "text/plain")
        if self.path == "/next":
            self.servers.go_on.wait(60)
            return self._send(self.servers.next_address or "about:blank", "text/plain")
        return super().do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        report = json.loads(self.rfile.read(length))
        report["port"] = self.server.server_address[1]
        self.servers.reports.put(report)
        self.send_response(204)
        self.end_headers()


class PageServers:
    """The test's web servers on 127.0.0.1:3000 and :3001: the pages, the plan, and /report."""

    handler = _Handler

    def __init__(self, plan):
        self.reports = queue.Queue()
        self.plan = plan
        self.next_address = None
        self.go_on = threading.Event()
        self.stored_value = "v" + os.urandom(6).hex()
        self.download_marker = "d" + os.urandom(6).hex()
        self._servers = []

    def start(self, ports=(PAGE_PORT, OTHER_PORT)):
        for port in ports:
            server = wait_for_port(port, lambda: ThreadingHTTPServer(("127.0.0.1", port),
                                                                     partial(self.handler, self)))
            server.daemon_threads = True
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)

    def stop(self):
        self.go_on.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers.clear()


class _CommandHandler(_Handler):
    def do_GET(self):
        if self.path == "/command":
            try:
                command = self.servers.commands.get(timeout=60)
            except queue.Empty:
                command = {"do": "nothing"}
            return self._send(json.dumps(command), "application/json")
        return super().do_GET()


class CommandedServers(PageServers):
    """The page servers, and a queue of commands that the page fetches one by one (/command)."""

    handler = _CommandHandler

    def __init__(self, plan):
        super().__init__(plan)
        self.commands = queue.Queue()

    def tell(self, **command):
        self.commands.put(command)


class SilentListener:
    """A loopback TCP port that accepts connections and never answers: where the capture's
    outside services point, so that no session reaches anything beyond this machine."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        self.port = self.socket.getsockname()[1]
        self._held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self._held.append(connection)

    def close(self):
        self.socket.close()
        for connection in self._held:
            connection.close()


class _Bytes:
    """What a connection has sent, taken a given number of bytes at a time."""

    def __init__(self, connection, already):
        self.connection = connection
        self.buffer = already

    def take(self, count):
        while len(self.buffer) < count:
            chunk = self.connection.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken


class WebSocketRecorder:
    """A loopback WebSocket server standing in for the speech-to-text proxy: it takes every
    upgrade, reads what the client sends, and counts the connections and the Close frames."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = 0
        self.closes = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def counts(self):
        with self.lock:
            return self.connections, self.closes

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            head, rest = request.split(b"\r\n\r\n", 1)
            key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head).group(1)
            accept = base64.b64encode(
                hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                               b"\r\n\r\n")
            with self.lock:
                self.connections += 1
            frames = _Bytes(connection, rest)
            while (head := frames.take(2)) is not None:
                length = head[1] & 0x7F
                if length >= 126:
                    extended = frames.take(2 if length == 126 else 8)
                    if extended is None:
                        return
                    length = int.from_bytes(extended, "big")
                if frames.take((4 if head[1] & 0x80 else 0) + length) is None:
                    return
                if head[0] & 0x0F == 0x8:
                    with self.lock:
                        self.closes += 1
                    connection.sendall(b"\x88\x00")
                    return

    def close(self):
        self.socket.close()


def on_wayland(seat=False, scale=1):
    """What a test needs of weston when the tests run on Wayland: a seat (a pointer and a
    keyboard, which the headless backend lacks) or an output scale."""
    def mark(test):
        test.weston_options = {"seat": seat, "scale": scale}
        return test
    return mark


class RealWindowTest(unittest.TestCase):
    """The program on a display of the test's own: Xvfb, or with PARLEVO_TEST_DESKTOP=wayland a
    weston compositor (weston.py), headless unless the test needs a seat. On Wayland `self.x`
    runs its X tools (xdotool, import) on the Xvfb that holds weston's seat."""

    program = os.environ.get("PARLEVO_PROGRAM", "")
    wayland_run = os.environ.get("PARLEVO_TEST_DESKTOP", "x11") == "wayland"
    close_window_tool = os.environ.get("PARLEVO_CLOSE_WINDOW", "")
    drag_files_tool = os.environ.get("PARLEVO_DRAG_FILES", "")
    identifier = os.environ.get("PARLEVO_APP_IDENTIFIER", "com.parlevo.companion")
    artifacts = Path(os.environ.get("PARLEVO_ARTIFACTS", "artifacts"))

    def setUp(self):
        self.assertTrue(os.access(self.program, os.X_OK), f"no program at {self.program!r}")
        self.work = Path(tempfile.mkdtemp(prefix="parlevo-window-test-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.data_home = self.work / "data"
        self.data_home.mkdir()
        (self.work / "home").mkdir()
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.weston = None
        if self.wayland_run:
            options = getattr(getattr(self, self._testMethodName), "weston_options", {})
            # The seat's Xvfb is as large as weston's output, which fills it from its corner.
            self.display = start_x_server(self, OUTPUT_SIZE) if options.get("seat") else None
            self.weston = Weston(self, self.work / "weston", seat_display=self.display,
                                 scale=options.get("scale", 1))
            # Checked once the program has ended, as cleanups run in reverse order.
            self.addCleanup(lambda: self.assertEqual(self.weston.protocol_errors(), []))
        else:
            self.display = start_x_server(self)
        self.servers = None
        self.program_process = None
        self.unclaimed_reports = []
        self.runs = 0
        self.sound_server = {}  # PULSE_SERVER for the program, once a test starts one

    # --- the pieces ----------------------------------------------------------------------

    page_servers = PageServers  # what the test serves, and on which ports by default
    page_ports = (PAGE_PORT, OTHER_PORT)

    def serve(self, plan, ports=None):
        self.servers = self.page_servers(plan)
        self.servers.start(ports or self.page_ports)
        self.addCleanup(self.servers.stop)
        return self.servers

    def environment(self):
        """The program's environment. On Wayland it names weston's socket and no X display, so
        that nothing reaches an X server by mistake."""
        display = ({**self.weston.client_environment, "GDK_BACKEND": "wayland"} if self.weston
                   else {"DISPLAY": self.display})
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.work / "home"),
            "LANG": "C.UTF-8",
            **display,
            "XDG_DATA_HOME": str(self.data_home),
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            **self.sound_server,
        }

    def start_sound_server(self):
        """A private PulseAudio daemon with one silent microphone, in folders of the test's own,
        for the program started after this."""
        folder = self.work / "pulse"
        (folder / "runtime").mkdir(parents=True)
        folder.chmod(0o700)
        (folder / "runtime").chmod(0o700)
        socket_path = folder / "native"
        (folder / "default.pa").write_text(
            ".fail\n"
            f"load-module module-native-protocol-unix socket={socket_path} auth-anonymous=1\n"
            "load-module module-null-source source_name=test_microphone\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(folder),
               "XDG_CONFIG_HOME": str(folder), "XDG_RUNTIME_DIR": str(folder / "runtime"),
               "PULSE_RUNTIME_PATH": str(folder / "runtime"), "PULSE_STATE_PATH": str(folder),
               "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        daemon = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
             "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--disable-shm=yes",
             "-F", str(folder / "default.pa")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, daemon)
        self.sound_server = {"PULSE_SERVER": f"unix:{socket_path}"}
        deadline = time.monotonic() + 15
        while subprocess.run(["pactl", "info"], env={**env, **self.sound_server},
                             capture_output=True).returncode != 0:
            self.assertIsNone(daemon.poll(), "PulseAudio ended at start")
            self.assertLess(time.monotonic(), deadline, "PulseAudio did not start")
            time.sleep(0.2)

    def start_program(self):
        """Starts parlevo in a process group of its own, so that its web processes end with it."""
        self.runs += 1
        self.output_path = self.work / f"program-{self.runs}.out"
        output = open(self.output_path, "wb")
        self.addCleanup(output.close)
        self.program_process = subprocess.Popen(
            [self.program], env=self.environment(), stdout=output, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.addCleanup(end_process, self.program_process, True)
        return self.program_process

    def program_output(self):
        return self.output_path.read_text(errors="replace")

    def wait_for_report(self, kind, timeout=60):
        """The first report of `kind` from the pages; reports of other kinds wait their turn."""
        deadline = time.monotonic() + timeout
        while True:
            for report in self.unclaimed_reports:
                if report["kind"] == kind:
                    self.unclaimed_reports.remove(report)
                    return report
            self.assertIsNone(self.program_process.poll(),
                              f"parlevo ended early:\n{self.program_output()}")
            if time.monotonic() > deadline:
                self.fail(f"no {kind!r} report within {timeout} s\n{self.program_output()}")
            try:
                report = self.servers.reports.get(timeout=0.5)
            except queue.Empty:
                continue
            if report["kind"] == "page-error":
                self.fail(f"the test page failed: {report['error']}")
            self.unclaimed_reports.append(report)

    def wait_for_output(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.program_output(), re.MULTILINE):
                return
            time.sleep(0.2)
        self.fail(f"parlevo never wrote {pattern!r}:\n{self.program_output()}")

    def x(self, *command):
        environment = self.environment()
        if self.weston:
            environment = {**environment, "DISPLAY": self.display or ""}
        return subprocess.run(command, env=environment, check=True, capture_output=True,
                              text=True).stdout

    def content_origin(self):
        """Where the window's content (below any title bar) is on the screen, in physical pixels:
        as X tells it, or on Wayland as weston's scene graph does, below the title bar that GTK
        draws at the top of the window's frame (the frame's height less the content's)."""
        if self.weston:
            x, y = self.weston.frame_origin(PRODUCT_NAME)
            _, _, _, height = self.weston.window_geometry(PRODUCT_NAME)
            return x, y + height - WINDOW_SIZE["height"]
        info = self.x("xwininfo", "-name", PRODUCT_NAME)
        field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
        return field("Absolute upper-left X"), field("Absolute upper-left Y")

    def window_id(self):
        info = self.x("xwininfo", "-name", PRODUCT_NAME)
        return re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)

    def screenshot(self, name):
        path = self.artifacts / f"{name}.png"
        if self.weston and not self.display:
            self.weston.screenshot(path)
        else:
            self.x("import", "-window", "root", str(path))
        return path

    def screenshot_showing(self, name, colour, timeout=30):
        """Takes screenshots until one shows `colour`: the page has been painted."""
        deadline = time.monotonic() + timeout
        while True:
            path = self.screenshot(name)
            colours = self.x("convert", str(path), "-unique-colors", "txt:-")
            if colour in colours.upper():
                return path
            if time.monotonic() > deadline:
                self.fail(f"the screen never showed #{colour}; see {path}")
            time.sleep(0.5)

    def find_window(self, name, timeout=30):
        """The id of the window titled `name`, once it is shown."""
        deadline = time.monotonic() + timeout
        while True:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                                   env=self.environment(), capture_output=True, text=True)
            if found.returncode == 0 and found.stdout.split():
                return found.stdout.split()[0]
            if time.monotonic() > deadline:
                self.fail(f"no window {name!r} within {timeout} s\n{self.program_output()}")
            time.sleep(0.2)

    def shown_windows(self):
        """The ids of every window on screen, override-redirect ones (menus) included; on
        Wayland weston's top-level and pop-up surfaces."""
        if self.weston:
            return [(view["role"], view["what"], view["position"]) for view in self.weston.views()
                    if view["role"] in ("xdg_toplevel", "xdg_popup")]
        tree = self.x("xwininfo", "-root", "-children")
        shown = []
        for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.MULTILINE):
            info = subprocess.run(["xwininfo", "-id", window], env=self.environment(),
                                  capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                shown.append(window)
        return shown

    def wait_for_shown_windows(self, condition, what, timeout=15):
        """The windows on screen once `condition` holds for them."""
        deadline = time.monotonic() + timeout
        while True:
            shown = set(self.shown_windows())
            if condition(shown):
                return shown
            if time.monotonic() > deadline:
                self.fail(f"{what} within {timeout} s")
            time.sleep(0.2)

    def pointer_to(self, x, y, *then):
        """Moves the pointer to (x, y) on the window's content, then does `then` (xdotool's
        commands, such as click 3)."""
        if self.weston:
            left, top = self.content_origin()
            self.x("xdotool", "mousemove", str(left + x), str(top + y), *then)
        else:
            self.x("xdotool", "mousemove", "--window", self.window_id(), str(x), str(y), *then)

    def focus_window(self):
        """Gives the program's window the keyboard. weston has given it already, as it gives it
        to every window that it maps."""
        if not self.weston:
            self.x("xdotool", "windowfocus", "--sync", self.window_id())

    def keys_to(self, window, *keys):
        """Types `keys` into `window`; on Wayland into the window that weston has focused."""
        if not self.weston:
            self.x("xdotool", "windowfocus", "--sync", window)
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def files_with(self, marker):
        """Every file under the home and data folders whose content holds `marker`."""
        found = []
        for root in (self.work / "home", self.data_home):
            for path in root.rglob("*"):
                if path.is_file() and not path.is_symlink() and marker.encode() in path.read_bytes():
                    found.append(path)
        return found

    def new_output(self, since):
        return self.program_output()[since:]

    def log_file(self):
        return self.data_home / self.identifier / "logs" / f"{PRODUCT_NAME}.log"

    def close_window_and_wait(self, timeout=5):
        started = time.monotonic()
        subprocess.run([self.close_window_tool, self.window_id()], env=self.environment(), check=True)
        status = self.program_process.wait(timeout=timeout)
        return status, time.monotonic() - started

    # --- the tests -----------------------------------------------------------------------

    @on_wayland(seat=True)
    def test_commands_and_events_through_the_page(self):
        silent = SilentListener()
        self.addCleanup(silent.close)
        cases = [{"name": name, "command": command,
                  **({"bytes": [1, 2, 3]} if args == "bytes" else {"args": args})}
                 for name, command, args, _ in CALL_TABLE]
        config = {"sttProxyUrl": f"ws://127.0.0.1:{silent.port}",
                  "supabaseUrl": f"http://127.0.0.1:{silent.port}",
                  "authToken": "test-token", "language": "en"}
        self.serve({"page": "bridge.html", "cases": cases, "captureConfig": config})
        self.start_program()

        table = self.wait_for_report("table")
        outcomes = {outcome["name"]: outcome for outcome in table["outcomes"]}
        for name, command, _, (kind, expected) in CALL_TABLE:
            with self.subTest(name, command=command):
                outcome = outcomes[name]
                if kind == "ok":
                    self.assertEqual(outcome, {"name": name, "ok": True, "value": expected})
                elif kind == "error":
                    self.assertEqual(outcome, {"name": name, "ok": False, "error": expected})
                else:
                    self.assertFalse(outcome["ok"], outcome)
                    self.assertTrue(outcome["error"].startswith(expected), outcome["error"])
                    self.assertGreater(len(outcome["error"]), len(expected), "no decoder description")
        self.assertEqual(table["eventsDuringTable"], [], "a refused call emitted an event")

        session = self.wait_for_report("session")
        self.assertEqual(session["timeline"], [
            'status {"isRecording":false}',
            "event capture-started",  # before the reply of start_capture
            f"reply {STARTED_TEXT}",
            'status {"isRecording":true}',
            "error Already recording",
            f"reply {STOPPED_TEXT}",
            "event capture-stopped",
            'status {"isRecording":false}',
            "error Not recording",
        ])

        emitted = self.wait_for_report("emit")
        self.assertEqual(emitted["received"], [
            {"event": "test-ping", "idIsNumber": True, "payload": {"count": 1, "word": "one"}}])

        ready = self.wait_for_report("ready-for-input")
        self.check_window_properties()
        self.check_no_zoom(ready["innerWidth"], ready["zoom"])
        self.screenshot("commands-and-events")
        self.check_log_file()

    def check_window_properties(self):
        if self.weston:
            return self.check_wayland_window_properties()
        # Focused at start: no window manager runs, so the window took the input focus itself.
        focused = int(self.x("xdotool", "getwindowfocus", "-f").strip())
        self.assertEqual(focused, int(self.window_id(), 16))
        info = self.x("xwininfo", "-name", PRODUCT_NAME)
        self.assertRegex(info, r"Width: 1400\b")
        self.assertRegex(info, r"Height: 900\b")
        self.assertIn("Map State: IsViewable", info)
        properties = self.x("xprop", "-name", PRODUCT_NAME)
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{PRODUCT_NAME}"', properties)
        self.assertIn("program specified minimum size: 800 by 600", properties)
        self.assertIn("Icon (32 x 32)", properties)  # the compiled-in window icon
        # The desktop entry's StartupWMClass and file name.
        self.assertIn(f'WM_CLASS(STRING) = "{self.identifier}", "{self.identifier}"', properties)
        self.assertNotIn("_NET_WM_STATE_ABOVE", properties)
        self.assertNotIn("_NET_WM_STATE_FULLSCREEN", properties)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", properties)

    def check_wayland_window_properties(self):
        """What the window told weston: its title, its application id (the desktop entry's
        name), and a frame of the content's size with GTK's title bar above it."""
        requests = self.weston.toplevel_requests(PRODUCT_NAME)
        self.assertEqual(requests.get("set_app_id"), f'"{self.identifier}"')
        _, _, width, height = self.weston.window_geometry(PRODUCT_NAME)
        title_bar = height - WINDOW_SIZE["height"]
        self.assertEqual(width, WINDOW_SIZE["width"])
        self.assertGreater(title_bar, 10)
        self.assertLess(title_bar, 80)
        # The minimum size counts the frame too: 800 × 600 of content.
        self.assertEqual(requests.get("set_min_size"), f"800, {600 + title_bar}")
        self.assertNotIn("set_fullscreen", requests)
        self.assertNotIn("set_maximized", requests)

    def check_no_zoom(self, width, zoom):
        self.pointer_to(700, 450)
        self.focus_window()
        keys = ["ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+minus", "ctrl+0"]
        for key in keys:
            self.x("xdotool", "key", "--clearmodifiers", key)
        self.x("xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl")
        seen = [self.wait_for_report("input", timeout=15) for _ in keys]
        seen.append(self.wait_for_report("input", timeout=15))
        for report in seen:
            with self.subTest(report["what"]):
                self.assertEqual((report["innerWidth"], report["zoom"]), (width, zoom))

    def check_log_file(self):
        log = self.log_file()
        self.assertTrue(log.is_file(), f"no log file at {log}")
        data = log.read_bytes()
        self.assertTrue(data.endswith(b"\n"))
        self.assertNotIn(b"\r", data)
        lines = data.decode("utf-8").splitlines()
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        self.assertTrue(any("[INFO][app_lib::shell] opening the page http://127.0.0.1:3000/" in line
                            for line in lines), "\n".join(lines))

    @on_wayland(seat=True)
    def test_unreachable_page_and_trying_again(self):
        # Nothing listens on port 3000: the window shows the shell's own page.
        closed_port = hold_port_closed(PAGE_PORT)
        self.addCleanup(closed_port.close)
        self.start_program()
        self.wait_for_output(r"\[ERROR\]\[app_lib::shell\] the page http://127\.0\.0\.1:3000/ could not be loaded")
        self.wait_for_output(r"the window shows parlevo://shell/unreachable\.html")
        self.screenshot_showing("unreachable-page", ACCENT_COLOUR)

        # The page comes back; "Try again" (focused at start) loads it.
        closed_port.close()
        self.serve({"page": "report.html?name=page-after-retry"}, ports=(PAGE_PORT,))
        self.pointer_to(10, 10)
        self.focus_window()
        self.x("xdotool", "key", "Return")
        report = self.wait_for_report("page-after-retry", timeout=30)
        self.assertEqual(report["origin"], "http://127.0.0.1:3000")
        self.assertEqual(report["parlevo"], "object")

    def test_only_the_trusted_main_frame_gets_the_bridge(self):
        servers = self.serve({"page": "foreign.html"})
        self.start_program()
        self.assertEqual(self.wait_for_report("trusted-top")["parlevo"], "object")
        refused = "Command get_capture_status refused"
        for frame in ["frame-same-origin", "frame-other-host", "frame-other-port"]:
            with self.subTest(frame):
                report = self.wait_for_report(frame)
                self.assertFalse(report["topFrame"])
                self.assertEqual(report["parlevo"], "undefined")
                self.assertIn(refused, report["forged"])

        # The window leaves for another origin on the same host (the script interface's
        # injection list cannot tell ports apart, so this is the script's own check).
        servers.next_address = (f"http://127.0.0.1:{OTHER_PORT}/report.html"
                                "?name=top-other-port&hostile")
        servers.go_on.set()
        report = self.wait_for_report("top-other-port")
        self.assertTrue(report["topFrame"])
        self.assertEqual(report["parlevo"], "undefined")
        self.assertIn(refused, report["forged"])
        output = self.program_output()
        self.assertIn("[WARN][app_lib::shell] refused the call of get_capture_status from "
                      f"http://127.0.0.1:{OTHER_PORT}/report.html?name=top-other-port",
                      output)
        # The hostile name stays on its one log line, without its escapes and cut short.
        self.assertTrue(report["hostile"].endswith(
            "refused: the call did not come from the page's main frame\",\"ok\":false}"),
            report["hostile"][-200:])
        self.assertIn("[WARN][app_lib::shell] refused the call of get_capture_status??"
                      "[2025-01-01][00:00:00][INFO][app_lib::shell] forged?[2J?]0;title?xxx",
                      output)
        self.assertNotIn("\n[2025-01-01]", output)
        self.assertNotIn("\x1b", output)
        self.assertLess(max(map(len, output.splitlines())), 2000)

    def test_storage_survives_a_restart_and_closing_ends_the_process(self):
        servers = self.serve({"page": "storage.html"})
        self.start_program()
        first = self.wait_for_report("storage")
        self.assertEqual(first["found"], {"localStorage": None, "cookie": None})

        # Closing the window ends the process at once, with success.
        status, seconds = self.close_window_and_wait()
        self.assertEqual(status, 0)
        self.assertLess(seconds, 5)
        self.assertIn("[INFO][app_lib::shell] the window main was closed", self.program_output())

        data_folder = self.data_home / self.identifier
        self.assertTrue((data_folder / "cookies.sqlite").is_file(), sorted(data_folder.iterdir()))
        servers.stored_value = "second-run"
        self.start_program()
        second = self.wait_for_report("storage")
        self.assertEqual(second["found"], {"localStorage": first["stored"], "cookie": first["stored"]})

    def test_a_signal_stops_the_session_and_ends_the_program_cleanly(self):
        proxy = WebSocketRecorder()
        self.addCleanup(proxy.close)
        silent = SilentListener()
        self.addCleanup(silent.close)
        self.start_sound_server()
        config = {"sttProxyUrl": f"ws://127.0.0.1:{proxy.port}",
                  "supabaseUrl": f"http://127.0.0.1:{silent.port}", "systemAudio": False}
        self.serve({"page": "capture.html", "captureConfig": config}, ports=(PAGE_PORT,))
        process = self.start_program()
        started = self.wait_for_report("started")
        self.assertEqual(started["reply"], STARTED_TEXT, started)
        deadline = time.monotonic() + 30
        while proxy.counts()[0] < 2:  # both speakers' sessions are connected
            self.assertLess(time.monotonic(), deadline, "the sessions did not connect")
            time.sleep(0.1)

        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(proxy.counts(), (2, 2), "each session closes with a Close frame")
        output = self.program_output()
        self.assertIn("[INFO][app_lib] Ending on signal SIGTERM", output)
        self.assertLess(output.index("Ending on signal SIGTERM"),
                        output.index("Stop signal received for interviewer"))

    def test_sigint_and_sighup_end_the_idle_program_cleanly(self):
        self.serve({"page": "report.html?name=idle"}, ports=(PAGE_PORT,))
        for number in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(number.name):
                process = self.start_program()
                self.wait_for_report("idle")
                process.send_signal(number)
                self.assertEqual(process.wait(timeout=30), 0)
                self.assertIn(f"[INFO][app_lib] Ending on signal {number.name}",
                              self.program_output())

    def test_dropped_files_are_the_shells(self):
        self.serve({"page": "report.html?name=drop-target"}, ports=(PAGE_PORT,))
        self.start_program()
        self.wait_for_report("drop-target")
        dropped = [self.work / "notes one.txt", self.work / "audio.wav"]
        for path in dropped:
            path.write_text("dropped by the test\n")

        # A file manager's window beside Parlevo's; the mouse drags its files onto the page.
        source = subprocess.Popen(
            [self.drag_files_tool, "1550", "100", *map(str, dropped)], env=self.environment(),
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(end_process, source)
        self.assertEqual(source.stdout.readline().strip(), "ready")
        time.sleep(0.5)
        self.x("xdotool", "mousemove", "1650", "200", "mousedown", "1")
        for x, y in [(1640, 205), (1600, 220), (1450, 300), (1100, 400), (700, 450), (690, 455)]:
            time.sleep(0.2)
            self.x("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.5)
        self.x("xdotool", "mouseup", "1")
        self.assertEqual(source.stdout.readline().strip(), "drag ended")

        self.wait_for_output(re.escape("[INFO][app_lib::shell] files dropped onto the window: "
                                       f"{dropped[0]}, {dropped[1]}"), timeout=15)
        time.sleep(1)
        output = self.program_output()
        self.assertNotIn("file://", output, "the window went to a dropped file")
        self.assertEqual(output.count("the window shows"), 1, output)

    def web_processes(self):
        """The ids of the page's web processes: WebKit's processes that descend from the program
        (bubblewrap stands between them when the sandbox is on)."""
        parents, commands = {}, {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                commands[int(entry.name)] = (entry / "cmdline").read_bytes().split(b"\0")[0]
                parents[int(entry.name)] = int(
                    (entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue

        def descends(pid):
            for _ in range(16):
                pid = parents.get(pid, 0)
                if pid == self.program_process.pid:
                    return True
            return False

        return [pid for pid, command in commands.items()
                if command.endswith(b"WebKitWebProcess") and descends(pid)]

    def test_the_page_runs_in_webkits_sandbox(self):
        secret = self.work / "home" / "secret.txt"
        secret.write_text("the user's own file\n")
        self.serve({"page": "report.html?name=sandboxed"}, ports=(PAGE_PORT,))
        self.start_program()
        self.wait_for_report("sandboxed")
        output = self.program_output()
        if "[WARN][app_lib::shell] the page's web process runs without its sandbox" in output:
            # A machine whose bubblewrap cannot make namespaces: the page still works.
            print("case run: sandbox unavailable here; the program started without it")
            return
        print("case run: sandbox on")
        self.assertIn("[INFO][app_lib::shell] the page's web process runs in its sandbox", output)
        processes = self.web_processes()
        self.assertTrue(processes, "no web process found")
        program = Path(f"/proc/{self.program_process.pid}")
        for pid in processes:
            web = Path(f"/proc/{pid}")
            for kind in ("pid", "mnt"):
                with self.subTest(process=pid, namespace=kind):
                    self.assertNotEqual(os.readlink(web / "ns" / kind),
                                        os.readlink(program / "ns" / kind))
            # The user's files are not in the web process's view of the file system.
            self.assertFalse(os.path.exists(f"{web}/root{secret}"), f"{secret} is visible")

    def test_downloads_ask_the_user_first(self):
        servers = self.serve({"page": "downloads.html", "rounds": 2}, ports=(PAGE_PORT,))
        self.start_program()
        source = f"{PAGE_ORIGIN}/download/notes.txt"
        saved_text = f"notes.txt {servers.download_marker}\n"

        # The save dialog offers the page's name made safe; Escape cancels, nothing is written.
        self.wait_for_report("download-clicked")
        dialog = self.find_window(SAVE_DIALOG)
        self.wait_for_output(re.escape(f"asking where to save the download of {source} as notes.txt"))
        time.sleep(1)  # painted
        self.screenshot("download-save-dialog")
        self.keys_to(dialog, "Escape")
        self.wait_for_output(re.escape(
            f"[INFO][app_lib::shell] the download of {source} was cancelled"))
        time.sleep(1)
        self.assertNotIn(dialog, self.shown_windows())
        self.assertEqual(self.files_with(servers.download_marker), [])

        # An existing file is kept until the dialog's own question is answered: here, no.
        chosen = self.work / "home" / "chosen" / "saved notes.txt"
        chosen.parent.mkdir()
        existing = chosen.parent / "existing.txt"
        existing.write_text("the user's own file\n")
        servers.go_on.set()
        self.wait_for_report("download-clicked")
        dialog = self.find_window(SAVE_DIALOG)
        before = set(self.shown_windows())
        self.keys_to(dialog, "ctrl+a")
        self.x("xdotool", "type", "--delay", "30", str(existing))
        self.keys_to(dialog, "Return")
        question = self.wait_for_shown_windows(lambda shown: shown - before,
                                               "no question before replacing a file") - before
        time.sleep(1)
        self.screenshot("download-replace-question")
        self.keys_to(question.pop(), "Escape")
        self.wait_for_shown_windows(lambda shown: shown == before, "the question stayed open")
        self.assertEqual(existing.read_text(), "the user's own file\n")

        # Typing a path into the dialog and accepting it writes exactly that file.
        self.keys_to(dialog, "ctrl+a")
        self.x("xdotool", "type", "--delay", "30", str(chosen))
        self.keys_to(dialog, "Return")
        self.wait_for_output(re.escape(
            f"[INFO][app_lib::shell] the download of {source} was saved to {chosen}"))
        self.assertEqual(chosen.read_text(), saved_text)
        self.assertEqual(self.files_with(servers.download_marker), [chosen])
        self.assertEqual(existing.read_text(), "the user's own file\n")

    def test_a_download_from_another_origin_is_refused(self):
        servers = self.serve({"page": "downloads.html", "foreignFrame": True})
        self.start_program()
        self.wait_for_report("frame-download-file")
        self.wait_for_report("frame-download-blob")
        self.wait_for_output(re.escape(
            f"[INFO][app_lib::shell] refused the download of {OTHER_ORIGIN}/download/frame.txt "
            f"from {OTHER_ORIGIN}"))
        self.wait_for_output(re.escape("[INFO][app_lib::shell] refused the download of blob:"
                                       f"{OTHER_ORIGIN}/") + r"\S+ from " + re.escape(OTHER_ORIGIN))
        time.sleep(1)
        self.assertNotIn("asking where to save", self.program_output())
        found = subprocess.run(["xdotool", "search", "--name", SAVE_DIALOG],
                               env=self.environment(), capture_output=True, text=True)
        self.assertEqual(found.stdout.strip(), "", "a save dialog was opened")
        self.assertEqual(self.files_with(servers.download_marker), [])

    @on_wayland(seat=True)
    def test_the_context_menu_only_edits(self):
        self.serve({"page": "menus.html"}, ports=(PAGE_PORT,))
        self.start_program()
        targets = self.wait_for_report("menu-targets")
        before = set(self.shown_windows())
        # target, what the menu offers (None: no menu at all)
        cases = [
            ("blank", None),
            ("link", "copy link"),
            ("image", "copy image"),
            ("field", "cut, copy, paste, delete, select all"),
        ]
        for target, offered in cases:
            with self.subTest(target):
                since = len(self.program_output())
                x, y = targets[target]
                self.pointer_to(x, y, "click", "3")
                if offered is None:
                    self.wait_for_output(r"\[DEBUG\]\[app_lib::shell\] no context menu here$")
                    time.sleep(1)
                    self.assertEqual(set(self.shown_windows()), before)
                else:
                    self.wait_for_output(re.escape(
                        f"[DEBUG][app_lib::shell] the context menu offers {offered}") + "$")
                    self.wait_for_shown_windows(lambda shown: shown > before, "no menu window")
                    time.sleep(0.5)
                    self.screenshot(f"context-menu-{target}")
                    self.x("xdotool", "key", "Escape")
                    self.wait_for_shown_windows(lambda shown: shown == before,
                                                "the menu stayed open")
                self.assertEqual(self.new_output(since).count("context menu"), 1)

        # A part of the page that shows its own menu gets no native one.
        since = len(self.program_output())
        x, y = targets["ownMenu"]
        self.pointer_to(x, y, "click", "3")
        self.wait_for_report("own-menu-shown")
        time.sleep(1)
        self.assertNotIn("the context menu offers", self.new_output(since))
        self.assertEqual(set(self.shown_windows()), before)
        # Nothing navigated: the link was never followed.
        self.assertEqual(self.program_output().count("the window shows"), 1)

    def test_permissions_popups_and_local_files_are_refused(self):
        self.serve({"page": "permissions.html"}, ports=(PAGE_PORT,))
        self.start_sound_server()  # a microphone for the page to ask for
        self.start_program()
        asked = self.wait_for_report("permissions")
        window = self.window_id()
        x, y = asked["lockButton"]
        self.x("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")
        outcomes = {**asked["outcomes"], **self.wait_for_report("after-click")}
        del outcomes["kind"], outcomes["port"]
        for name, outcome in outcomes.items():
            with self.subTest(name):
                self.assertFalse(outcome.startswith("granted"), outcome)
        self.assertEqual(outcomes["popup"], "refused")

        # What reaches the shell here is refused by it and logged. Without a camera (there is
        # none here) WebKit refuses it before it asks, and without encrypted media there are no
        # media keys to ask for.
        for kind in ["microphone", "geolocation", "notifications", "pointer lock"]:
            with self.subTest(kind):
                self.wait_for_output(re.escape(
                    f"[INFO][app_lib::shell] refused the {kind} permission to {PAGE_ORIGIN}"),
                    timeout=5)
        # No second window, and no local file shown anywhere.
        time.sleep(1)
        found = self.x("xdotool", "search", "--onlyvisible", "--name", ".").split()
        self.assertEqual([int(w) for w in found], [int(window, 16)])
        self.assertNotIn("popup", [r["kind"] for r in self.unclaimed_reports])
        self.assertNotIn("the window shows file:", self.program_output())

    @on_wayland(seat=True)
    def test_no_shortcut_goes_back_forward_or_reloads(self):
        servers = self.serve({"page": "history.html?step=1"}, ports=(PAGE_PORT,))
        self.start_program()
        self.assertEqual(self.wait_for_report("history-page")["step"], 1)
        self.assertEqual(self.wait_for_report("history-page")["step"], 2)
        shown_before = self.program_output().count("the window shows")
        self.pointer_to(700, 450)
        self.keys_to(None if self.weston else self.window_id(), "alt+Left", "alt+Right", "F5", "ctrl+r", "ctrl+shift+r", "ctrl+F5",
                     "XF86Back", "XF86Forward", "XF86Reload", "BackSpace", "shift+BackSpace")
        self.x("xdotool", "click", "8", "click", "9")
        time.sleep(2)
        if self.weston:  # the window had them, as BTN_SIDE and BTN_EXTRA
            self.assertLessEqual({0x113, 0x114}, self.weston.pointer_buttons())
        self.assertEqual(self.program_output().count("the window shows"), shown_before,
                         "a key or a mouse button moved in the history or reloaded")

        # The page itself still may.
        servers.go_on.set()
        self.wait_for_output(r"the window shows http://127\.0\.0\.1:3000/history\.html\?step=1\n"
                             r"(.|\n)*the window shows http://127\.0\.0\.1:3000/history\.html\?step=1")

if __name__ == "__main__":
    unittest.main()
