#!/usr/bin/env python3
"""The whole product on one machine, as a user would run it without a display.

One run of the stack serves every check below:
- the local analysis backend and speech-to-text proxy on free loopback ports, with random keys;
- a virtual X server (Xvfb) and a private PulseAudio whose default source is a pipe source, the
  virtual microphone, fed with the interviewer's words that espeak-ng speaks (made with sox into
  16 kHz mono), and whose default output is a null sink into which the candidate's words, in a
  second voice, are played (as a meeting program plays the other side) between the interviewer's;
- the development page's own server on 127.0.0.1:3000, told to start capture by itself, stop it
  after the speech, and report every event and command result it sees (--record-events);
- parlevo itself, in its own process group, so that its WebKit processes end with it.

The checks then read what the page reported, what the backend stored (its SQLite file) and the
program's log file. Every process the test starts is stopped on every path: by the test's own
cleanup, on SIGTERM too, and by the kernel (a parent-death signal) should the test be killed.

Settings come from the environment (CMake sets them): PARLEVO_PROGRAM, PARLEVO_STT_PROXY,
PARLEVO_ANALYSIS_BACKEND, PARLEVO_CLOSE_WINDOW, PARLEVO_SOURCE_DIR, PARLEVO_APP_IDENTIFIER and
PARLEVO_ARTIFACTS (where the screenshot is kept).
"""

import ctypes
import json
import os
import random
import re
import secrets
import select
import signal
import socket
import sqlite3
import subprocess
import tempfile
import shutil
import time
import unittest
from pathlib import Path

PRODUCT_NAME = "Parlevo"
PAGE_ADDRESS = ("127.0.0.1", 3000)  # the development page location
MICROPHONE_DESCRIPTION = "Parlevo test microphone"
OUTPUT_DESCRIPTION = "Parlevo test output"
PYTHON = "/usr/bin/python3"  # Debian's interpreter by path: a shim would leave its child behind

# The exchange, in order: what the interviewer says into the virtual microphone and what the
# candidate says through the default output, lines the US English recogniser handles fairly well
# from espeak-ng's voices. Each speaker's transcripts must hold at least two of the longer words of
# that speaker's own lines: the recogniser gets many of them wrong, and short words like "are" turn
# up in almost any wrong guess.
EXCHANGE = [
    ("interviewer", "en-us", "Good morning. How are you today?"),
    ("candidate", "en-us+f2", "I am well, thank you."),
    ("interviewer", "en-us", "Why do you want to work here?"),
    ("candidate", "en-us+f2", "I like to work with people and solve hard problems."),
    ("interviewer", "en-us", "What are your strengths?"),
]
SPEAKERS = ("interviewer", "candidate")


def long_words(text):
    return {word for word in re.findall(r"[a-z]+", text.lower()) if len(word) >= 4}


SPOKEN_WORDS = {speaker: set().union(*(long_words(line) for who, _, line in EXCHANGE
                                       if who == speaker))
                for speaker in SPEAKERS}
LEAD_SECONDS, PAUSE_SECONDS, TAIL_SECONDS = 1.0, 1.2, 2.0
# After the speech: time for the last utterance's end to be detected and its transcript stored.
STOP_MARGIN_SECONDS = 8.0

LOG_LINE = r"^\[\d{{4}}-\d{{2}}-\d{{2}}\]\[\d{{2}}:\d{{2}}:\d{{2}}\]\[INFO\]\[app_lib::audio\] {}$"
CONNECTION_LINES = [
    "WS connecting for interviewer (local)",
    "STT proxy connected (provider: local, language: en, rate: 16000Hz)",
    "STT proxy confirmed connection: provider=local",
]

# The background of the page's status chip while capture runs ("Recording").
RECORDING_CHIP_COLOUR = "FDECEC"

PR_SET_PDEATHSIG = 1


def die_with_the_test():
    """In a child before exec: the kernel kills it when the test's process ends, however."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Terminated(Exception):
    """SIGTERM (ctest's stop, or a user's) as an exception, so that every cleanup runs."""


def raise_terminated(*_):
    raise Terminated("terminated by a signal")


class Processes:
    """Every process the test starts, stopped in reverse order of starting."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []  # (name, Popen, whole process group)

    def start(self, name, argv, env=None, group=False, **options):
        output = open(self.folder / f"{name}.out", "wb")
        try:
            process = subprocess.Popen(
                argv, env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                preexec_fn=die_with_the_test, start_new_session=group, **options)
        finally:
            output.close()
        self.started.append((name, process, group))
        return process

    def output(self, name):
        return (self.folder / f"{name}.out").read_text(errors="replace")

    def stop(self, process, grace=5.0):
        """SIGTERM, then SIGKILL after `grace` seconds; a group leader's whole group goes too.
        Answers whether it took SIGKILL."""
        entry = next(entry for entry in self.started if entry[1] is process)
        _, process, group = entry
        self._signal(process, group, signal.SIGTERM)
        killed = False
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self._signal(process, group, signal.SIGKILL)
            process.wait()
            killed = True
        if group:  # what is left of the group (WebKit's processes) goes with its leader
            self._signal(process, True, signal.SIGKILL)
        self.started.remove(entry)
        return killed

    def stop_all(self):
        """Stops every process still running; answers the names of those that took SIGKILL."""
        return [name for name, process, _ in reversed(list(self.started)) if self.stop(process)]

    @staticmethod
    def _signal(process, group, number):
        try:
            if group:
                os.killpg(process.pid, number)
            elif process.poll() is None:
                process.send_signal(number)
        except ProcessLookupError:
            pass


def group_is_empty(group_id):
    try:
        os.killpg(group_id, 0)
    except ProcessLookupError:
        return True
    return False


def wait_until(what, predicate, timeout, alive=()):
    """Polls `predicate` until it gives a true value; fails early when a process in `alive`
    has ended, or when `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        for name, process, output in alive:
            if process.poll() is not None:
                raise AssertionError(f"{name} ended (status {process.returncode}) while waiting "
                                     f"for {what}:\n{output()}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.2)


def can_bind(address):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(address)
        except OSError:
            return False
    return True


def run(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, capture_output=True)


class WholeStackTest(unittest.TestCase):
    """Runs the stack once (setUpClass) and checks what each part saw."""

    @classmethod
    def setUpClass(cls):
        signal.signal(signal.SIGTERM, raise_terminated)
        cls.tools = {name: os.environ.get(f"PARLEVO_{name.upper()}", "")
                     for name in ("program", "stt_proxy", "analysis_backend", "close_window")}
        for name, path in cls.tools.items():
            if not os.access(path, os.X_OK):
                raise AssertionError(f"PARLEVO_{name.upper()} names no program: {path!r}")
        cls.source = Path(os.environ.get("PARLEVO_SOURCE_DIR",
                                         Path(__file__).resolve().parents[2]))
        cls.identifier = os.environ.get("PARLEVO_APP_IDENTIFIER", "com.parlevo.companion")
        cls.artifacts = Path(os.environ.get("PARLEVO_ARTIFACTS", "artifacts"))
        cls.artifacts.mkdir(parents=True, exist_ok=True)

        cls.work = Path(tempfile.mkdtemp(prefix="parlevo-e2e-"))
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.processes = Processes(cls.work)
        cls.addClassCleanup(cls.processes.stop_all)
        # A 64-bit identifier beyond 32 bits, which the page and both programs must keep whole.
        cls.interview_id = 5_000_000_000 + random.randrange(1_000_000)
        cls.run_stack()

    # --- the stack -------------------------------------------------------------------------

    @classmethod
    def run_stack(cls):
        config = cls.start_services()
        speech_seconds = cls.make_speech(cls.work / "interviewer.raw", cls.work / "candidate.raw")

        display = cls.start_x_server()
        pulse_server = cls.start_pulseaudio()
        fifo = cls.work / "pulse" / "microphone.fifo"
        silence = cls.pace_into_microphone("silence", Path("/dev/null"), fifo)

        config_path = cls.write_capture_config(config)
        cls.start_page_server(config_path, speech_seconds)

        started_at = time.monotonic()
        cls.program = cls.start_program(display, pulse_server)
        cls.program_group = cls.program.pid
        alive = [("parlevo", cls.program, lambda: cls.processes.output("parlevo"))]

        cls.wait_for_page("the page's ready report", lambda e: e.get("page") == "ready", 120, alive)
        cls.page_ready_seconds = time.monotonic() - started_at
        cls.wait_for_page("mic-started", lambda e: e.get("event") == "mic-started", 60, alive)
        cls.wait_for_page("system-audio-started",
                          lambda e: e.get("event") == "system-audio-started", 60, alive)

        # Both sources run: the interviewer's speech replaces the silence in the microphone while
        # the candidate's plays through the default output, in step with it.
        cls.processes.stop(silence)
        cls.pace_into_microphone("speech", cls.work / "interviewer.raw", fifo)
        cls.processes.start("playback", [
            "pacat", "--playback", "-s", pulse_server, "-d", "speakers", "--raw",
            "--format=s16le", "--rate=16000", "--channels=1", str(cls.work / "candidate.raw")])
        time.sleep(speech_seconds + 1)
        cls.screenshot_path = cls.artifacts / "whole-stack-window.png"
        run("import", "-display", display, "-window", "root", str(cls.screenshot_path))

        cls.wait_for_page("capture-stopped", lambda e: e.get("event") == "capture-stopped",
                          STOP_MARGIN_SECONDS + 120, alive)

        # Closing the window ends the program; its WebKit processes must end with it.
        cls.close_window(display)
        try:
            cls.program_status = cls.program.wait(timeout=15)
        except subprocess.TimeoutExpired:
            cls.program_status = None
        cls.group_emptied = wait_until_quietly(lambda: group_is_empty(cls.program_group), 10)
        cls.killed = cls.processes.stop_all()

    @classmethod
    def start_services(cls):
        """The analysis backend and the speech-to-text proxy on free loopback ports, with fresh
        keys; answers the capture configuration that reaches them."""
        keys = cls.make_keys()
        backend_port = cls.start_service(
            "analysis-backend",
            [cls.tools["analysis_backend"], "--listen", "127.0.0.1:0",
             "--db", str(cls.work / "transcripts.sqlite"),
             "--anon-key-file", str(keys["anon-key"]),
             "--internal-key-file", str(keys["internal-key"])],
            r"listening on http://127\.0\.0\.1:(\d+)")
        proxy_port = cls.start_service(
            "stt-proxy",
            [cls.tools["stt_proxy"], "--listen", "127.0.0.1:0",
             "--token-file", str(keys["stt-token"]), "--threads", "2"],
            r"listening on ws://127\.0\.0\.1:(\d+)/ws")
        return {
            "authToken": keys["stt-token"].read_text(),
            "sttProxyUrl": f"http://127.0.0.1:{proxy_port}",
            "provider": "local",
            "language": "en",
            "model": "default",
            "supabaseUrl": f"http://127.0.0.1:{backend_port}",
            "supabaseAnonKey": keys["anon-key"].read_text(),
            "internalApiKey": keys["internal-key"].read_text(),
        }

    @classmethod
    def write_capture_config(cls, config):
        """The capture configuration for the page's server, readable by its owner only as it
        holds the keys; sets where the page's reports will be recorded."""
        config_path = cls.work / "capture-config.json"
        config_path.write_text(json.dumps(config))
        config_path.chmod(0o600)
        cls.events_path = cls.work / "page-events.jsonl"
        return config_path

    @classmethod
    def start_program(cls, display, pulse_server):
        """The program in a process group of its own, with a fresh home and data folder, on the
        given X display and sound server."""
        cls.data_home = cls.work / "data"
        (cls.work / "home").mkdir()
        return cls.processes.start("parlevo", [cls.tools["program"]], env={
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(cls.work / "home"),
            "LANG": "C.UTF-8",
            "DISPLAY": display,
            "XDG_DATA_HOME": str(cls.data_home),
            "PULSE_SERVER": pulse_server,
            # WebKitGTK as root without a desktop session: no session bus (GLib would start one
            # through dbus-launch, which outlives the program) and no accessibility bridge.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            # The web view's rendering, where a measurement chooses it.
            **{name: os.environ[name] for name in ("PARLEVO_WEB_RENDERING",) if name in os.environ},
        }, group=True)

    @classmethod
    def make_keys(cls):
        folder = cls.work / "keys"
        folder.mkdir(mode=0o700)
        keys = {}
        for name in ("stt-token", "anon-key", "internal-key"):
            keys[name] = folder / name
            keys[name].write_text(secrets.token_hex(24))
            keys[name].chmod(0o600)
        return keys

    @classmethod
    def start_service(cls, name, argv, listening):
        """Starts a service on port 0 and returns the port it reports."""
        process = cls.processes.start(name, argv)
        found = wait_until(f"{name}'s listening line",
                           lambda: re.search(listening, cls.processes.output(name)), 30,
                           [(name, process, lambda: cls.processes.output(name))])
        return int(found.group(1))

    @classmethod
    def make_speech(cls, interviewer_path, candidate_path):
        """Each speaker's side of the exchange as raw 16 kHz mono s16le audio of the same length:
        their own lines, and silence while the other speaks and around each line."""
        folder = cls.work / "speech"
        folder.mkdir()
        audio = ["-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"]
        run("sox", "-n", *audio, str(folder / "lead.wav"), "trim", "0", str(LEAD_SECONDS))
        run("sox", "-n", *audio, str(folder / "pause.wav"), "trim", "0", str(PAUSE_SECONDS))
        run("sox", "-n", *audio, str(folder / "tail.wav"), "trim", "0", str(TAIL_SECONDS))
        parts = {speaker: [folder / "lead.wav"] for speaker in SPEAKERS}
        for number, (speaker, voice, line) in enumerate(EXCHANGE):
            spoken = folder / f"line{number}.wav"
            run("espeak-ng", "-v", voice, "-s", "130", "-w", str(spoken), line)
            # No dither: the same audio on every run.
            run("sox", "-D", str(spoken), *audio, str(folder / f"line{number}-16k.wav"))
            run("sox", str(folder / f"line{number}-16k.wav"), str(folder / f"quiet{number}.wav"),
                "vol", "0")
            for who in SPEAKERS:
                own = folder / (f"line{number}-16k.wav" if who == speaker else f"quiet{number}.wav")
                parts[who] += [own, folder / "pause.wav"]
        for speaker, path in ((SPEAKERS[0], interviewer_path), (SPEAKERS[1], candidate_path)):
            parts[speaker].append(folder / "tail.wav")
            run("sox", *map(str, parts[speaker]), "-t", "raw", str(path))
        return interviewer_path.stat().st_size / 32000

    @classmethod
    def start_x_server(cls):
        """Xvfb on a free display, which it names through a pipe once it accepts clients."""
        read_end, write_end = os.pipe()
        try:
            cls.processes.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                         "1400x900x24", "-nolisten", "tcp", "-noreset"],
                                pass_fds=[write_end])
        finally:
            os.close(write_end)
        cls.addClassCleanup(os.close, read_end)  # Xvfb may write to it again while it runs
        ready, _, _ = select.select([read_end], [], [], 30)
        if not ready:
            raise AssertionError("Xvfb did not start:\n" + cls.processes.output("xvfb"))
        number = os.read(read_end, 64).decode().strip()
        if not number.isdigit():
            raise AssertionError("Xvfb named no display")
        return f":{number}"

    @classmethod
    def start_pulseaudio(cls):
        """A private daemon whose default source is the virtual microphone, a pipe source.
        As root it keeps home, configuration and runtime folders in the private folder (the
        runtime one private to the user, or it refuses it) and takes no real-time priority."""
        folder = cls.work / "pulse"
        for sub in ("config", "runtime"):
            (folder / sub).mkdir(parents=True)
        (folder / "runtime").chmod(0o700)
        socket_path = folder / "native"
        (folder / "startup.pa").write_text(
            f"load-module module-native-protocol-unix auth-anonymous=1 socket={socket_path}\n"
            "load-module module-null-sink sink_name=speakers"
            f" sink_properties=\"device.description='{OUTPUT_DESCRIPTION}'\"\n"
            f"load-module module-pipe-source source_name=microphone file={folder}/microphone.fifo"
            " format=s16le rate=16000 channels=1"
            f" source_properties=\"device.description='{MICROPHONE_DESCRIPTION}'\"\n"
            "set-default-source microphone\n"
            "set-default-sink speakers\n")
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("HOME", "DISPLAY") and not key.startswith(("XDG_", "PULSE_"))}
        environment.update(HOME=str(folder), XDG_CONFIG_HOME=str(folder / "config"),
                           XDG_RUNTIME_DIR=str(folder / "runtime"),
                           PULSE_RUNTIME_PATH=str(folder / "runtime"),
                           # No session bus: libdbus would start one through dbus-launch.
                           DBUS_SESSION_BUS_ADDRESS="disabled:")
        daemon = cls.processes.start("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
            "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
            "-F", str(folder / "startup.pa")], env=environment)

        def accepts():
            with socket.socket(socket.AF_UNIX) as probe:
                return probe.connect_ex(str(socket_path)) == 0
        wait_until("PulseAudio's socket", accepts, 30,
                   [("pulseaudio", daemon, lambda: cls.processes.output("pulseaudio"))])
        return f"unix:{socket_path}"

    @classmethod
    def pace_into_microphone(cls, name, audio, fifo, piece_ms=20):
        return cls.processes.start(name, [PYTHON, str(cls.source / "dev/virtual_mic/pace-into-fifo"),
                                          str(audio), str(fifo), str(piece_ms)])

    @classmethod
    def start_page_server(cls, config_path, speech_seconds):
        """The development page's server on the page location, once the port is free: another
        program (a developer's run) may hold it for a while."""
        stop_after = LEAD_SECONDS + speech_seconds + STOP_MARGIN_SECONDS
        argv = [PYTHON, str(cls.source / "dev/page_server/parlevo-dev-page"),
                "--listen", f"{PAGE_ADDRESS[0]}:{PAGE_ADDRESS[1]}",
                "--capture-config", str(config_path), "--auto-start",
                "--interview-id", str(cls.interview_id), "--stop-after", f"{stop_after:.1f}",
                "--record-events", str(cls.events_path), "--quiet"]
        deadline = time.monotonic() + 240
        while True:
            wait_until("a free page port", lambda: can_bind(PAGE_ADDRESS),
                       max(1, deadline - time.monotonic()))
            server = cls.processes.start("page-server", argv)
            serving = wait_until_quietly(
                lambda: "serving" in cls.processes.output("page-server") or server.poll() is not None,
                30)
            if serving and server.poll() is None:
                return
            cls.processes.stop(server)  # another program took the port first: try again
            if time.monotonic() > deadline:
                raise AssertionError("the page's server could not listen:\n"
                                     + cls.processes.output("page-server"))

    @classmethod
    def close_window(cls, display):
        window = subprocess.run(["xwininfo", "-name", PRODUCT_NAME], env={"DISPLAY": display},
                                check=True, capture_output=True, text=True).stdout
        window_id = re.search(r"Window id: (0x[0-9a-f]+)", window).group(1)
        subprocess.run([cls.tools["close_window"], window_id], env={"DISPLAY": display},
                       check=True, capture_output=True)

    @classmethod
    def page_reports(cls):
        """What the page reported, in the order it saw it."""
        try:
            lines = cls.events_path.read_text().splitlines()
        except FileNotFoundError:
            return []
        return sorted((json.loads(line) for line in lines if line.strip()),
                      key=lambda entry: entry.get("seq", 0))

    @classmethod
    def wait_for_page(cls, what, matches, timeout, alive):
        return wait_until(what, lambda: any(matches(e) for e in cls.page_reports()), timeout, alive)

    # --- helpers of the checks -------------------------------------------------------------

    def events(self, name):
        return [entry for entry in self.page_reports() if entry.get("event") == name]

    def command_results(self, name):
        return [entry for entry in self.page_reports() if entry.get("command") == name]

    def log_lines(self):
        log = self.data_home / self.identifier / "logs" / f"{PRODUCT_NAME}.log"
        self.assertTrue(log.is_file(), f"no log file at {log}")
        return log.read_text().splitlines()

    # --- the checks --------------------------------------------------------------------------

    def test_capture_starts_on_the_virtual_microphone_and_the_default_output(self):
        started = self.command_results("start_capture")
        self.assertEqual([(r["ok"], r.get("value")) for r in started],
                         [(True, "Capture started (mic + system audio)")])
        self.assertEqual([e["payload"] for e in self.events("capture-started")],
                         [{"mic": True, "systemAudio": True}])
        self.assertEqual([e["payload"] for e in self.events("mic-started")],
                         [{"device": MICROPHONE_DESCRIPTION}])
        self.assertEqual([e["payload"] for e in self.events("system-audio-started")],
                         [{"device": f"Monitor of {OUTPUT_DESCRIPTION}"}])
        listed = self.command_results("list_audio_devices")
        self.assertTrue(listed and listed[0]["ok"], listed)
        names = [device["name"] for device in listed[0]["value"]]
        self.assertIn(MICROPHONE_DESCRIPTION, names)
        self.assertNotIn(f"Monitor of {OUTPUT_DESCRIPTION}", names)

    def test_transcripts_of_both_speakers_reach_the_page(self):
        transcripts = self.events("transcript")
        self.assertTrue(transcripts, "no transcript event")
        heard = {speaker: set() for speaker in SPEAKERS}
        for event in transcripts:
            with self.subTest(payload=event["payloadJson"]):
                payload = event["payload"]
                self.assertEqual(json.loads(event["payloadJson"]), payload)
                self.assertEqual(sorted(payload),
                                 ["confidence", "provider", "speaker", "text", "timestamp"])
                self.assertIn(payload["speaker"], SPEAKERS)
                self.assertEqual(payload["provider"], "local")
                self.assertIsInstance(payload["confidence"], float)
                # The members as the program wrote them: in ascending key order.
                self.assertTrue(event["payloadJson"].startswith('{"confidence":'))
                heard[payload["speaker"]] |= long_words(payload["text"])
        said = [(e["payload"]["speaker"], e["payload"]["text"]) for e in transcripts]
        for speaker in SPEAKERS:
            with self.subTest(speaker=speaker):
                # Each speaker is heard saying their own words, not the other's.
                recognised = heard[speaker] & SPOKEN_WORDS[speaker]
                self.assertGreaterEqual(len(recognised), 2, f"heard {said}, spoken {EXCHANGE}")

    def test_backend_stored_each_transcript_as_the_page_received_it(self):
        with sqlite3.connect(f"file:{self.work / 'transcripts.sqlite'}?mode=ro", uri=True) as db:
            stored = db.execute(
                "SELECT interview_id, chunk_json FROM transcript_chunk ORDER BY id").fetchall()
        received = [event["payloadJson"] for event in self.events("transcript")]
        self.assertTrue(received, "no transcript event")
        # The backend's order is that of the calls' arrival, the two speakers' calls interleaving
        # as they come.
        self.assertCountEqual(stored, [(self.interview_id, text) for text in received])
        self.assertEqual({json.loads(chunk)["speaker"] for _, chunk in stored}, set(SPEAKERS))

    def test_stop_capture_is_followed_by_capture_stopped(self):
        reports = self.page_reports()
        stops = [i for i, e in enumerate(reports) if e.get("command") == "stop_capture"]
        stopped = [i for i, e in enumerate(reports) if e.get("event") == "capture-stopped"]
        self.assertEqual(len(stops), 1, reports)
        self.assertEqual(reports[stops[0]]["ok"], True, reports[stops[0]])
        self.assertEqual(reports[stops[0]]["value"], "Capture stopped")
        self.assertEqual(len(stopped), 1, reports)
        self.assertGreater(stopped[0], stops[0], "capture-stopped came before stop_capture")
        self.assertEqual(self.events("capture-error"), [])

    def test_log_holds_the_connection_lines(self):
        lines = self.log_lines()
        for text in CONNECTION_LINES:
            with self.subTest(text):
                pattern = re.compile(LOG_LINE.format(re.escape(text)))
                self.assertTrue(any(pattern.match(line) for line in lines), "\n".join(lines))

    def test_closing_the_window_ends_everything(self):
        self.assertEqual(self.program_status, 0, self.processes.output("parlevo"))
        self.assertTrue(self.group_emptied, "a process of parlevo's group outlived it")
        # The services, the servers and the microphone's writer all end on SIGTERM.
        self.assertEqual(self.killed, [])

    def test_the_window_showed_the_console_recording(self):
        colours = subprocess.run(["convert", str(self.screenshot_path), "-unique-colors", "txt:-"],
                                 check=True, capture_output=True, text=True).stdout.upper()
        self.assertIn(RECORDING_CHIP_COLOUR, colours, f"see {self.screenshot_path}")
        print(f"\npage ready {self.page_ready_seconds:.2f} s after parlevo started; "
              f"screenshot {self.screenshot_path}")


def wait_until_quietly(predicate, timeout):
    """Like wait_until, but answers False instead of failing."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


if __name__ == "__main__":
    unittest.main(verbosity=2)
