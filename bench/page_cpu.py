#!/usr/bin/env python3
"""What the window costs while it records: WebKit's web process and `parlevo`, per thread,
against a bare WebKitGTK window showing the same page.

Runs the whole stack as the whole-stack test does (local proxy and backend, Xvfb without a GPU,
so WebKit renders through Mesa's software rasteriser, a private PulseAudio whose virtual
microphone and default output speak the interview exchange over and over), lets the
development page start capture, and then, for each sample window:

- the share of a core and the wake-ups a second of every thread of `parlevo` and of its web
  process, grouped by thread name (llvmpipe-0 and llvmpipe-1 are one group);
- the events the page received in the window (each wakes the main thread to deliver it);
- both processes' resident memory and the page's transcript count.

Then it closes the program and opens bench/bare_webview.py on the same display and the same
page, measured the same way twice: as it is (no program behind it, nothing to draw), and with a
stand-in bridge feeding it transcripts at the rate the session had (the same drawing, no
program). Every figure line carries the load average, since other work on the machine slows
the software rasteriser.

    bench/page_cpu.py [--seconds 30] [--samples 3] [--settle 20] [--details]
                      [--bare-only | --session-only] [--silent] [--page-root DIR]
                      [--policy on-demand|always|never] [--feed-ms MS] [--prefill N]
                      [--bare-session] [--wakers]

--silent captures a silent room (the wake-ups that come with no event at all). A long
session (the web process's memory): --samples 120 --seconds 60 samples for two hours.
--page-root serves another copy of the page (to measure an older one); --policy is the bare
window's hardware-acceleration policy; --feed-ms and --prefill set the bare window's
transcript pace (default: the session's) and how many lines its page holds first (200 and more:
a long session's full list); --bare-session makes the bare window's stand-in send what a
session sends besides transcripts and answer the page's figures requests with changing figures,
as the backend does while transcripts arrive. --wakers says, for each window, which threads woke
the main thread and how often (perf's sched_wakeup; the runtime delivers events, WebKit's IPC
threads bring frames, replies and the page's requests). The page sends what it saw to its server
every 10 s in one request, since each request of the page wakes the main thread several times. The program chooses its own rendering (PARLEVO_WEB_RENDERING
overrides it: composited or direct, which is the policy never). The page is served on
127.0.0.1:3000, where the development build looks for it; as root the script runs in a network
namespace of its own (its own loopback), so that it neither waits for nor blocks another run on
that port.

The programs come from the environment, as for the whole-stack test: PARLEVO_PROGRAM,
PARLEVO_STT_PROXY, PARLEVO_ANALYSIS_BACKEND, PARLEVO_CLOSE_WINDOW (default: build/dev).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
from collections import Counter
from datetime import datetime
from pathlib import Path
from typing import NamedTuple

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import whole_stack_test as stack  # noqa: E402
from capture_cpu import in_own_network, thread_counts, web_processes  # noqa: E402

SOURCE = Path(__file__).resolve().parents[1]
BARE_WINDOW = SOURCE / "bench" / "bare_webview.py"
PAGE_URL = f"http://{stack.PAGE_ADDRESS[0]}:{stack.PAGE_ADDRESS[1]}/"


def thread_group(name):
    """Threads of one pool share a name but for a number: llvmpipe-0, llvmpipe-1."""
    return re.sub(r"[-_ ]?\d+$", "", name) or name


# The page reports what it receives in one request this often: each request of the page wakes
# the window's main thread several times (WebKit tells the window of every load), which must
# not count as the program's.
REPORT_EVERY_SECONDS = 10


def seen_at(entry):
    """When the page saw a report's subject, as a Unix time (its own time stamp)."""
    try:
        return datetime.fromisoformat(entry["at"].replace("Z", "+00:00")).timestamp()
    except (KeyError, ValueError):
        return 0.0


def resident_mib(pid):
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return 0.0
    return int(re.search(r"^VmRSS:\s*(\d+)", status, re.M).group(1)) / 1024


class Window(NamedTuple):
    """One measurement window of a session: what was read at its end."""
    started: float  # Unix time, as the page's reports are stamped
    ended: float
    clock: str
    load: str
    app: "Usage"
    page: "Usage"
    web_mib: float
    app_mib: float
    wakers: "MainThreadWakers | None"


class MainThreadWakers:
    """Who woke the main thread over a window, by the waking thread's name (perf's sched_wakeup).

    The runtime wakes it to deliver an event, WebKit's ReceiveQueue threads to hand it a message
    of the web or network process (a frame to draw, a reply, a load of the page's), Xvfb for the
    display; a timer's expiry counts against whatever thread ran when it fired."""

    NAMES = {"runtime": "runtime (events)", "ReceiveQueue": "WebKit IPC", "Xvfb": "X server"}

    def __init__(self, main_thread, path):
        self.path = path
        self.started = time.monotonic()
        self.recorder = subprocess.Popen(
            ["perf", "record", "-q", "-o", str(path), "-e", "sched:sched_wakeup",
             "--filter", f"pid == {main_thread}", "-a"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def finish(self):
        elapsed = time.monotonic() - self.started
        self.recorder.send_signal(signal.SIGINT)
        self.recorder.wait(timeout=60)
        names = subprocess.run(["perf", "script", "-i", str(self.path), "-F", "comm"],
                               capture_output=True, text=True).stdout.split()
        self.path.unlink(missing_ok=True)
        counts = Counter(self.NAMES.get(thread_group(name), "timers, others") for name in names)
        self.rates = {name: count / elapsed for name, count in counts.items()}
        return self

    def summary(self):
        return ", ".join(f"{name} {rate:.2f}/s" for name, rate in
                         sorted(self.rates.items(), key=lambda item: -item[1]))


class Usage:
    """CPU time and wake-ups of a set of processes between two readings, by thread group."""

    def __init__(self, label, pids, main_thread=None):
        self.label, self.pids, self.main_thread = label, pids, main_thread
        self.before = self.read()
        self.started = time.monotonic()

    def read(self):
        counts = {}
        for pid in self.pids:
            try:
                for (tid, name), value in thread_counts(pid).items():
                    counts[(pid, tid, name)] = value
            except OSError:
                pass  # ended
        return counts

    def finish(self):
        after = self.read()
        self.elapsed = time.monotonic() - self.started
        self.groups = {}
        for key, (seconds, wakes) in after.items():
            pid, tid, name = key
            before_seconds, before_wakes = self.before.get(key, (0.0, 0))
            group = "main thread" if tid == self.main_thread else thread_group(name)
            share, wake, threads = self.groups.get(group, (0.0, 0.0, 0))
            self.groups[group] = (share + 100 * (seconds - before_seconds) / self.elapsed,
                                  wake + (wakes - before_wakes) / self.elapsed, threads + 1)
        return self

    @property
    def total(self):
        return sum(share for share, _, _ in self.groups.values())

    @property
    def wakes(self):
        return sum(wake for _, wake, _ in self.groups.values())

    def group(self, name):
        return self.groups.get(name, (0.0, 0.0, 0))

    def details(self, limit=9):
        rows = sorted(self.groups.items(), key=lambda item: -item[1][0])[:limit]
        return "\n".join(f"      {name:24s} x{threads:<2d} {share:6.2f} % {wake:7.1f} wake-ups/s"
                         for name, (share, wake, threads) in rows)


def load():
    return f"load {os.getloadavg()[0]:.2f}"


class PageSession(stack.WholeStackTest):
    seconds, samples, settle = 30.0, 3, 20.0
    details, bare_only, session_only, silent, policy = False, False, False, False, "on-demand"
    feed_ms, prefill, bare_session, wakers = None, 0, False, False
    page_root = SOURCE / "dev" / "page"

    @classmethod
    def start_page_server(cls, config_path, speech_seconds):
        argv = [stack.PYTHON, str(SOURCE / "dev/page_server/parlevo-dev-page"),
                "--listen", f"{stack.PAGE_ADDRESS[0]}:{stack.PAGE_ADDRESS[1]}",
                "--root", str(cls.page_root), "--capture-config", str(config_path), "--quiet"]
        if speech_seconds:
            argv += ["--auto-start", "--interview-id", str(cls.interview_id),
                     "--stop-after", f"{speech_seconds:.0f}", "--record-events",
                     str(cls.events_path), "--record-events-every", str(REPORT_EVERY_SECONDS)]
        stack.wait_until("a free page port", lambda: stack.can_bind(stack.PAGE_ADDRESS), 240)
        server = cls.processes.start("page-server", argv)
        stack.wait_until("the page's server", lambda: "serving" in cls.processes.output(
            "page-server"), 30, [("page-server", server, lambda: cls.processes.output(
                "page-server"))])

    @classmethod
    def run_stack(cls):
        config = cls.start_services()
        display = cls.start_x_server()
        cls.rate = None
        if not cls.bare_only:
            cls.record_session(config, display)
        else:
            cls.start_page_server(cls.write_capture_config(config), 0)
        if not cls.session_only:
            cls.measure_bare_window(display)

    @classmethod
    def record_session(cls, config, display):
        exchange = cls.make_speech(cls.work / "interviewer.raw", cls.work / "candidate.raw")
        pulse_server = cls.start_pulseaudio()
        fifo = cls.work / "pulse" / "microphone.fifo"
        # A silent room: capture runs, nothing is said, no event reaches the page.
        speech = Path("/dev/null") if cls.silent else cls.work / "interviewer.raw"
        cls.processes.start("speech", [stack.PYTHON, str(SOURCE / "dev/virtual_mic/pace-into-fifo"),
                                       "--loop", str(speech), str(fifo)])
        if not cls.silent:
            # The candidate's side, again and again, through the default output.
            cls.processes.start("playback", [
                "sh", "-c", 'while pacat --playback -s "$0" -d speakers --raw --format=s16le '
                '--rate=16000 --channels=1 "$1"; do :; done', pulse_server,
                str(cls.work / "candidate.raw")], group=True)
        total = cls.settle + cls.samples * cls.seconds
        cls.start_page_server(cls.write_capture_config(config), 2 * total + 600)
        program = cls.start_program(display, pulse_server)
        alive = [("parlevo", program, lambda: cls.processes.output("parlevo"))]
        cls.wait_for_page("mic-started", lambda e: e.get("event") == "mic-started", 120, alive)
        print(f"capturing; the exchange ({exchange:.0f} s) repeats; settling {cls.settle:.0f} s",
              flush=True)
        time.sleep(cls.settle)

        web = web_processes(program.pid)
        windows = []
        for sample in range(cls.samples):
            started = time.time()
            wakers = (MainThreadWakers(program.pid, cls.work / f"wakers-{sample}.data")
                      if cls.wakers else None)
            app = Usage("parlevo", [program.pid], main_thread=program.pid)
            page = Usage("web process", web)
            time.sleep(cls.seconds)
            app.finish(), page.finish()
            windows.append(Window(started, time.time(), time.strftime('%H:%M:%S'), load(), app,
                                  page, sum(resident_mib(pid) for pid in web),
                                  resident_mib(program.pid), wakers.finish() if wakers else None))
            print(f"[{sample + 1}/{cls.samples}] measured", flush=True)
        # The page sends what it saw every REPORT_EVERY_SECONDS: wait for the last window's.
        time.sleep(REPORT_EVERY_SECONDS + 2)
        reports = [(seen_at(entry), entry) for entry in cls.page_reports()]
        transcripts = 0
        sums = {"web": 0.0, "parlevo": 0.0, "main": 0.0, "main wakes": 0.0, "events": 0.0}
        for sample, window in enumerate(windows):
            app, page, ended = window.app, window.page, window.ended
            seen = [entry for at, entry in reports if window.started <= at < ended]
            window_events = sum(1 for entry in seen if "event" in entry)
            window_transcripts = sum(1 for entry in seen if entry.get("event") == "transcript")
            shown = sum(1 for at, entry in reports if at < ended and entry.get("event") == "transcript")
            transcripts += window_transcripts
            main_share, main_wakes, _ = app.group("main thread")
            print(f"[{sample + 1}/{cls.samples} {window.clock}] web process "
                  f"{page.total:5.2f} % ({page.wakes:5.0f} wake-ups/s, "
                  f"{window.web_mib:6.1f} MiB) · parlevo {app.total:5.2f} % "
                  f"({window.app_mib:6.1f} MiB) · main thread {main_share:4.2f} % "
                  f"{main_wakes:5.1f} wake-ups/s · {window_events / app.elapsed:4.2f} events/s "
                  f"({window_transcripts} transcripts, {shown} so far) · {window.load}",
                  flush=True)
            if window.wakers:
                print(f"    main thread woken by: {window.wakers.summary()}", flush=True)
            if cls.details:
                names = Counter(entry["event"] for entry in seen if "event" in entry)
                print(f"    events: {', '.join(f'{name} {count}' for name, count in sorted(names.items()))}"
                      f"\n    web process:\n{page.details()}\n    parlevo:\n{app.details()}",
                      flush=True)
            sums["web"] += page.total
            sums["parlevo"] += app.total
            sums["main"] += main_share
            sums["main wakes"] += main_wakes
            sums["events"] += window_events / app.elapsed
        mean = {key: value / cls.samples for key, value in sums.items()}
        cls.rate = transcripts / (cls.samples * cls.seconds)
        print(f"session, mean of {cls.samples} x {cls.seconds:.0f} s: web process "
              f"{mean['web']:.2f} %, parlevo {mean['parlevo']:.2f} %, main thread "
              f"{mean['main']:.2f} % and {mean['main wakes']:.1f} wake-ups/s for "
              f"{mean['events']:.2f} events/s; {cls.rate * 60:.1f} transcripts a minute", flush=True)
        shot = cls.artifacts / "page-cpu-window.png"
        stack.run("import", "-display", display, "-window", "root", str(shot))
        print(f"the window at the end: {shot}", flush=True)
        cls.close_window(display)
        try:
            program.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        cls.processes.stop(program)

    @classmethod
    def measure_bare_window(cls, display):
        runs = [("bare window, the page alone", [])]
        interval = cls.feed_ms or (round(1000 / cls.rate) if cls.rate else None)
        if interval:
            events = ", a session's other events and figures" if cls.bare_session else ""
            runs.append((f"bare window, a transcript every {interval} ms after {cls.prefill}"
                         f"{events}", [
                "--feed-transcripts", str(interval), "--prefill", str(cls.prefill),
                *(["--session"] if cls.bare_session else [])]))
        for label, flags in runs:
            window = cls.processes.start("bare-window", [
                stack.PYTHON, str(BARE_WINDOW), PAGE_URL, "--policy", cls.policy, *flags], env={
                **os.environ, "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": "disabled:",
                "NO_AT_BRIDGE": "1"})
            stack.wait_until("the bare window's web process", lambda: web_processes(window.pid),
                             60, [("bare window", window,
                                   lambda: cls.processes.output("bare-window"))])
            time.sleep(cls.settle)
            web = web_processes(window.pid)
            page = Usage("web process", web)
            app = Usage("bare window", [window.pid], main_thread=window.pid)
            time.sleep(cls.seconds)
            page.finish(), app.finish()
            print(f"{label} ({cls.policy}): web process {page.total:5.2f} % ({page.wakes:5.0f} "
                  f"wake-ups/s, {sum(resident_mib(pid) for pid in web):6.1f} MiB) · window "
                  f"{app.total:5.2f} % · {load()}", flush=True)
            if cls.details:
                print(f"    web process:\n{page.details()}", flush=True)
            cls.processes.stop(window)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--samples", type=int, default=3)
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--details", action="store_true", help="every thread group's figures")
    parser.add_argument("--bare-only", action="store_true", help="the bare window alone")
    parser.add_argument("--session-only", action="store_true", help="no bare window")
    parser.add_argument("--silent", action="store_true",
                        help="capture a silent room: no transcripts, no events")
    parser.add_argument("--page-root", type=Path, default=PageSession.page_root)
    parser.add_argument("--policy", choices=["on-demand", "always", "never"], default="on-demand")
    parser.add_argument("--feed-ms", type=int, metavar="MS",
                        help="the bare window's transcript pace (default: the session's)")
    parser.add_argument("--prefill", type=int, default=0, metavar="N",
                        help="transcripts the bare window's page holds before the pace starts")
    parser.add_argument("--wakers", action="store_true",
                        help="who woke the main thread, per window (perf, as root)")
    parser.add_argument("--bare-session", action="store_true",
                        help="the bare window's stand-in sends a session's other events and "
                             "changing figures too")
    args = parser.parse_args()
    in_own_network()
    build = SOURCE / "build" / "dev"
    for name, program in (("PROGRAM", "parlevo"), ("STT_PROXY", "parlevo-stt-proxy"),
                          ("ANALYSIS_BACKEND", "parlevo-analysis-backend"),
                          ("CLOSE_WINDOW", "tests/shell/parlevo_close_window")):
        os.environ.setdefault(f"PARLEVO_{name}", str(build / program))
    PageSession.seconds, PageSession.samples, PageSession.settle = (args.seconds, args.samples,
                                                                   args.settle)
    PageSession.details, PageSession.bare_only = args.details, args.bare_only
    PageSession.session_only, PageSession.silent = args.session_only, args.silent
    PageSession.page_root, PageSession.policy = args.page_root.resolve(), args.policy
    PageSession.feed_ms, PageSession.prefill = args.feed_ms, args.prefill
    PageSession.bare_session, PageSession.wakers = args.bare_session, args.wakers
    print(f"{time.strftime('%Y-%m-%d %H:%M:%S')} · {load()} · page {PageSession.page_root}",
          flush=True)
    try:
        PageSession.setUpClass()
    finally:
        PageSession.doClassCleanups()


if __name__ == "__main__":
    main()
