#!/usr/bin/env python3
"""CPU of the program while it captures: per thread of `parlevo` and for WebKit's web process.

Runs the whole stack as the whole-stack test does (local proxy and backend, Xvfb, a private
PulseAudio whose virtual microphone speaks and whose default output plays the candidate's lines,
the development page starting capture by itself), waits until the microphone runs, lets it
settle, then reads every thread's CPU time from /proc over a window of capture and prints the
shares of a core:

- the GTK main thread (the process's first thread);
- the runtime ("runtime"), which runs the PulseAudio client and its streams' data handlers
  (gathering, conversion, the chunks' hand-off) as well as the upload, the proxy's messages and
  the echo-cancelling stage with WebRTC's canceller: the native capture and upload;
- the echo canceller's worker ("echo canceller"), in builds that ran the canceller on a thread
  of its own, to compare them with;
- the capture threads ("Mic", "System audio"), which sleep until the session ends;
- PulseAudio's client threads ("threaded-ml"), found only in builds that ran the client on
  threads of its own, one per captured source;
- GLib's and WebKit's threads in the UI process, named or not (JavaScriptCore starts unnamed
  ones, which carry the program's name);
- WebKit's web process (the page: layout, paint, script) with all its threads.

Each group's wake-ups a second (voluntary context switches) are printed too: on an idle
machine they, more than the work done per block, set what capture costs.

    bench/capture_cpu.py [--seconds 20] [--settle 5] [--runs 3] [--echo-cancellation on|off]
                         [--microphone-piece-ms 20] [--talking] [--perf FILE]

The exchange of the whole-stack test is spoken once, at the start: over a window after it both
speakers are silent, as in the pauses of an interview. --talking repeats the exchange for as long
as the run lasts, so that both speakers talk by turns throughout and transcripts keep arriving.

The virtual microphone is written in pieces of 20 ms, and its source wakes the program for each
piece; a sound card wakes it once per fragment the program asks for. --microphone-piece-ms
with the fragment's length measures the program as a sound card would drive it. --perf records
where `parlevo`'s time goes over the measured window (perf record -g, into FILE.<run>). As root
the script runs in a network namespace of its own, so that it neither waits for nor blocks
another run on the page's port.

The programs come from the environment, as for the whole-stack test: PARLEVO_PROGRAM,
PARLEVO_STT_PROXY, PARLEVO_ANALYSIS_BACKEND, PARLEVO_CLOSE_WINDOW (default: build/dev), and
PARLEVO_SOURCE_DIR for the page and its server.
"""

import argparse
import os
import re
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import whole_stack_test as stack  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{(tid, name): cpu seconds} of every thread of a process."""
    return {key: seconds for key, (seconds, _) in thread_counts(pid).items()}


def thread_counts(pid):
    """{(tid, name): (cpu seconds, wake-ups)} of every thread of a process; a wake-up is a
    voluntary context switch, the thread giving up the processor to wait. The CPU time is the
    scheduler's, in nanoseconds, where the kernel keeps it (schedstat): the clock ticks of
    `stat` resolve only 0.05 % of a core over 20 s, as much as a whole stream costs."""
    counts = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
            status = (task / "status").read_text()
            schedstat = (task / "schedstat").read_text() if (task / "schedstat").exists() else ""
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        waits = int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", status, re.M).group(1))
        if schedstat:
            seconds = int(schedstat.split()[0]) / 1e9
        else:
            seconds = (int(fields[11]) + int(fields[12])) / TICKS
        counts[(int(task.name), name)] = (seconds, waits)
    return counts


def children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def process_name(pid):
    return Path(f"/proc/{pid}/comm").read_text().strip()


def web_processes(pid):
    """WebKit's web processes below a process: its children, or further down when WebKit's
    sandbox (bubblewrap) starts them."""
    found = []
    for child in children(pid):
        if "WebProces" in process_name(child):  # names are cut to 15 characters
            found.append(child)
        else:
            found += web_processes(child)
    return found


def group_of(pid, tid, name):
    """The program names the threads it starts; the toolkit's are named or carry the program's
    name."""
    if tid == pid:
        return "GTK main thread"
    if name == "runtime":
        return "runtime (capture, upload)"
    if name == "echo canceller":
        return "echo canceller's worker"
    if name in ("Mic", "System audio"):
        return "capture threads (waiting)"
    if name == "threaded-ml":
        return "capture thread (PulseAudio client)"
    return "GLib/WebKit threads in UI"


class Measurement(stack.WholeStackTest):
    seconds = 20.0
    settle = 5.0
    echo_cancellation = True
    microphone_piece_ms = 20
    talking = False
    perf_file = None
    run = 0

    @classmethod
    def run_stack(cls):
        config = cls.start_services()
        exchange_seconds = cls.make_speech(cls.work / "interviewer.raw", cls.work / "candidate.raw")
        if cls.talking:
            repeats = int((cls.settle + cls.seconds + 120) // exchange_seconds) + 1
            for side in ("interviewer.raw", "candidate.raw"):
                path = cls.work / side
                path.write_bytes(path.read_bytes() * repeats)
        display = cls.start_x_server()
        pulse_server = cls.start_pulseaudio()
        fifo = cls.work / "pulse" / "microphone.fifo"
        cls.pace_into_microphone("speech", cls.work / "interviewer.raw", fifo,
                                 cls.microphone_piece_ms)
        # The candidate speaks through the default output, whose monitor is captured too.
        cls.processes.start("playback", [
            "pacat", "--playback", "-s", pulse_server, "-d", "speakers", "--raw",
            "--format=s16le", "--rate=16000", "--channels=1", str(cls.work / "candidate.raw")])

        config["echoCancellation"] = cls.echo_cancellation
        config_path = cls.write_capture_config(config)
        # Capture runs well past the measurement; closing the window ends it.
        cls.start_page_server(config_path, 10 * (cls.settle + cls.seconds))
        program = cls.start_program(display, pulse_server)
        alive = [("parlevo", program, lambda: cls.processes.output("parlevo"))]
        cls.wait_for_page("mic-started", lambda e: e.get("event") == "mic-started", 120, alive)
        time.sleep(cls.settle)

        web = web_processes(program.pid)
        before = thread_counts(program.pid)
        web_before = sum(sum(thread_times(pid).values()) for pid in web)
        started = time.monotonic()
        if cls.perf_file:
            stack.run("perf", "record", "-q", "-g", "-p", str(program.pid), "-o",
                      f"{cls.perf_file}.{cls.run}", "--", "sleep", f"{cls.seconds:.0f}")
        else:
            time.sleep(cls.seconds)
        after = thread_counts(program.pid)
        web_after = sum(sum(thread_times(pid).values()) for pid in web)
        elapsed = time.monotonic() - started

        shares, wakes = {}, {}
        for key, (spent, waits) in after.items():
            group = group_of(program.pid, *key)
            spent_before, waits_before = before.get(key, (0.0, 0))
            shares[group] = shares.get(group, 0.0) + spent - spent_before
            wakes[group] = wakes.get(group, 0) + waits - waits_before
        cls.result = {group: 100 * spent / elapsed for group, spent in shares.items()}
        cls.result["parlevo total"] = 100 * sum(shares.values()) / elapsed
        cls.result.update({f"{group} wake-ups/s": count / elapsed for group, count in wakes.items()})
        cls.result["WebKit web process"] = 100 * (web_after - web_before) / elapsed
        cls.close_window(display)


def in_own_network():
    """As root, runs this script again in a network namespace with a loopback of its own."""
    if os.geteuid() != 0 or os.environ.get("PARLEVO_OWN_NETWORK") == "1":
        return
    os.environ["PARLEVO_OWN_NETWORK"] = "1"
    os.execvp("unshare", ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, *sys.argv])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--echo-cancellation", choices=["on", "off"], default="on")
    parser.add_argument("--microphone-piece-ms", type=int, default=20)
    parser.add_argument("--talking", action="store_true",
                        help="both speakers talk by turns throughout, not only at the start")
    parser.add_argument("--perf", metavar="FILE", help="record parlevo with perf into FILE.<run>")
    args = parser.parse_args()
    in_own_network()
    build = Path(__file__).resolve().parents[1] / "build" / "dev"
    for name, program in (("PROGRAM", "parlevo"), ("STT_PROXY", "parlevo-stt-proxy"),
                          ("ANALYSIS_BACKEND", "parlevo-analysis-backend"),
                          ("CLOSE_WINDOW", "tests/shell/parlevo_close_window")):
        os.environ.setdefault(f"PARLEVO_{name}", str(build / program))
    Measurement.perf_file = args.perf
    Measurement.microphone_piece_ms = args.microphone_piece_ms
    Measurement.talking = args.talking
    Measurement.seconds, Measurement.settle = args.seconds, args.settle
    Measurement.echo_cancellation = args.echo_cancellation == "on"
    results = []
    for run in range(args.runs):
        Measurement.run = run + 1
        try:
            Measurement.setUpClass()
        finally:
            Measurement.doClassCleanups()
        results.append(Measurement.result)
        print(f"run {run + 1}: " + ", ".join(f"{k} {v:.2f}%" for k, v in sorted(results[-1].items())),
              flush=True)
    print(f"\nmedians of {args.runs} runs ({args.seconds:.0f} s each, echo cancellation "
          f"{args.echo_cancellation}, microphone pieces of {args.microphone_piece_ms} ms"
          f"{', talking throughout' if args.talking else ''}), "
          "% of one core; "
          f"load average {os.getloadavg()[0]:.2f}")
    for group in sorted({group for result in results for group in result}):
        print(f"  {group:52s} {statistics.median(r.get(group, 0.0) for r in results):6.2f}")


if __name__ == "__main__":
    main()
