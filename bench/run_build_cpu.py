#!/usr/bin/env python3
"""What the first ./scripts/run.sh costs the compiler: a clean build of its programs.

Configures the run preset's build into a scratch folder of its own (never build/run-build),
without the compiler cache, builds the programs run.sh runs, and records the CPU time (user and
system) of every build step through a launcher that times it. Prints:

- the total CPU time of the steps, and the build's own wall time (which a loaded machine
  stretches, where CPU time stays about the same);
- the most expensive steps;
- the build replayed on N idle cores (default 2): the steps started in the order ninja started
  them, each as soon as a core is free and the steps it needs have ended, with their measured CPU
  times. Its end is what a newcomer on an idle machine waits for, and its last steps are the
  critical path.

    bench/run_build_cpu.py [--build-dir /tmp/parlevo-run-build-cpu] [--jobs 2] [--cores 2]
                           [--top 10] [--keep]

Run it with `nice -n -10` on a shared machine, and note the load average it prints.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGETS = ["parlevo", "parlevo-stt-proxy", "parlevo-analysis-backend"]

# Wraps each compile and link: runs it, then appends its output file and CPU seconds to the log.
LAUNCHER = """#!/usr/bin/env python3
import os, resource, subprocess, sys
args = sys.argv[1:]
status = subprocess.call(args)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
output = args[args.index("-o") + 1] if "-o" in args else args[-1]
with open(os.environ["PARLEVO_STEP_LOG"], "a") as log:
    log.write(f"{usage.ru_utime + usage.ru_stime:.3f} {output}\\n")
sys.exit(status)
"""


def configure(build_dir: pathlib.Path, launcher: pathlib.Path) -> None:
    """The run preset as run.sh configures it, into the scratch folder, each step timed."""
    command = ["cmake", "--preset", "run", "-B", str(build_dir)]
    command += [f"-DCMAKE_{language}_{tool}_LAUNCHER={launcher}"
                for language in ("C", "CXX") for tool in ("COMPILER", "LINKER")]
    subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def ninja_steps(build_dir: pathlib.Path) -> list[tuple[str, int]]:
    """(output, start in ms) of each step ninja ran, in the order it started them."""
    steps = []
    for line in (build_dir / ".ninja_log").read_text().splitlines()[1:]:
        start, _end, _mtime, output, _hash = line.split("\t")
        steps.append((output, int(start)))
    steps.sort(key=lambda s: s[1])
    return steps


def step_inputs(build_dir: pathlib.Path, outputs: set[str]) -> dict[str, set[str]]:
    """The steps each step waits for: those of its inputs that a step of the build made."""
    query = subprocess.run(["ninja", "-C", str(build_dir), "-t", "query", *sorted(outputs)],
                           check=True, capture_output=True, text=True).stdout
    inputs: dict[str, set[str]] = {}
    current = None
    section = None
    for line in query.splitlines():
        if not line.startswith(" "):
            current = line.rstrip(":")
            inputs[current] = set()
        elif line.strip().startswith("input:"):
            section = "input"
        elif line.strip().startswith("outputs:"):
            section = "outputs"
        elif section == "input" and current is not None:
            name = line.strip()
            for prefix in ("| ", "|| "):
                if name.startswith(prefix):
                    name = name[len(prefix):]
            inputs[current].add(name)
    return {o: {i for i in inputs.get(o, set()) if i in outputs} for o in outputs}


def replay(steps, cpu, inputs, cores):
    """End time of each step when started in ninja's order on `cores` idle cores."""
    free = [0.0] * cores
    ended: dict[str, float] = {}
    for output, _ in steps:
        ready = max((ended[i] for i in inputs[output] if i in ended), default=0.0)
        core = min(range(cores), key=lambda c: free[c])
        start = max(free[core], ready)
        ended[output] = start + cpu.get(output, 0.0)
        free[core] = ended[output]
    return ended


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path,
                        default=pathlib.Path(tempfile.gettempdir()) / "parlevo-run-build-cpu")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("--keep", action="store_true", help="keep the scratch build folder")
    args = parser.parse_args()

    build_dir = args.build_dir.resolve()
    if build_dir == (ROOT / "build" / "run-build").resolve():
        sys.exit("the scratch folder must not be run.sh's own build")
    shutil.rmtree(build_dir, ignore_errors=True)
    build_dir.mkdir(parents=True)
    launcher = build_dir / "time-step"
    launcher.write_text(LAUNCHER)
    launcher.chmod(0o755)
    step_log = build_dir / "step-cpu.log"

    environment = dict(os.environ, CCACHE_DISABLE="1", PARLEVO_STEP_LOG=str(step_log))
    configure(build_dir, launcher)
    load_before = os.getloadavg()
    started = time.monotonic()
    before = os.times()
    subprocess.run(["ninja", "-C", str(build_dir), f"-j{args.jobs}", *TARGETS], check=True,
                   env=environment, stdout=subprocess.DEVNULL)
    after = os.times()
    wall = time.monotonic() - started
    load_after = os.getloadavg()

    cpu: dict[str, float] = {}
    for line in step_log.read_text().splitlines():
        seconds, output = line.split(" ", 1)
        output = os.path.relpath(os.path.join(build_dir, output), build_dir) \
            if os.path.isabs(output) else output
        cpu[output] = cpu.get(output, 0.0) + float(seconds)
    steps = ninja_steps(build_dir)
    inputs = step_inputs(build_dir, {o for o, _ in steps})
    ended = replay(steps, cpu, inputs, args.cores)

    total = sum(cpu.values())
    children = (after.children_user - before.children_user) + \
               (after.children_system - before.children_system)
    print(f"steps: {len(steps)}, compiler and linker CPU: {total:.0f} s ({total / 60:.1f} min); "
          f"the build's CPU all told {children:.0f} s; wall {wall:.0f} s with -j{args.jobs}")
    print(f"load average: {load_before[0]:.1f} at the start, {load_after[0]:.1f} at the end")
    print(f"\nmost expensive steps (CPU s):")
    for output, seconds in sorted(cpu.items(), key=lambda c: -c[1])[:args.top]:
        print(f"  {seconds:7.1f}  {output}")
    finish = max(ended.values(), default=0.0)
    print(f"\non {args.cores} idle cores: {finish:.0f} s ({finish / 60:.1f} min); the last steps:")
    for output, end in sorted(ended.items(), key=lambda e: -e[1])[:5]:
        print(f"  ends {end:6.0f} s after {cpu.get(output, 0.0):6.1f} s  {output}")

    if not args.keep:
        shutil.rmtree(build_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
