#!/usr/bin/env bash
# Runs the whole product on this machine: the local speech-to-text proxy, the local analysis
# backend, the development page and Parlevo itself.
#
#   ./scripts/run.sh
#
# With a display ($DISPLAY set) the Parlevo window opens on the development page: press
# Start and speak. Without one (a fresh server) the run is unattended: a virtual X server and
# a private PulseAudio playing a short spoken interview exchange, the interviewer's lines into
# a virtual microphone (the default source) and the candidate's into a virtual output (a null
# sink, the default output) as a meeting program would; the page starts capture by itself,
# each final transcript is printed here with its speaker as the backend stores it, a
# screenshot of the window is saved under artifacts/, and the run ends by itself after the
# speech.
#
# Ctrl-C, or closing the Parlevo window, stops everything this script started.
#
# Environment (all optional):
#   PARLEVO_BUILD_DIR   build folder holding the programs (default: build/run-build, the run
#                       preset: the dev preset's programs without debug information)
#   PARLEVO_SKIP_BUILD  1: use the programs already built, skip installing and building
#   PARLEVO_APP         the program to run as Parlevo (default: $PARLEVO_BUILD_DIR/parlevo)
#   PARLEVO_HEADLESS    1: run unattended even when a display is set
#   PARLEVO_INTERVIEW_ID  interview the unattended run records (default: 1001)
#   PARLEVO_SYSTEM_AUDIO  0: capture the microphone alone, leaving the system's audio out
#   PARLEVO_ECHO_CANCELLATION  0: leave the microphone uncleaned of the system's audio
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${PARLEVO_BUILD_DIR:-$root/build/run-build}
app=${PARLEVO_APP:-$build_dir/parlevo}
state_dir=$root/build/run            # this run's logs, database, sockets
keys_dir=$root/build/run-keys        # kept between runs, so a stored page setting stays valid
artifacts_dir=$root/artifacts
interview_id=${PARLEVO_INTERVIEW_ID:-1001}
system_audio=${PARLEVO_SYSTEM_AUDIO:-1}
echo_cancellation=${PARLEVO_ECHO_CANCELLATION:-1}

# Debian's interpreter, called by path: a version manager's python3 shim may run the real
# interpreter as its child, and stopping the shim would then leave the server running.
python=/usr/bin/python3

proxy_address=127.0.0.1:8765
backend_address=127.0.0.1:54321
page_address=127.0.0.1:3000

headless=0
if [[ -z ${DISPLAY:-} || ${PARLEVO_HEADLESS:-0} == 1 ]]; then
  headless=1
fi

say() { printf '\033[1m[run]\033[0m %s\n' "$*"; }
fail() { printf '\033[1;31m[run]\033[0m %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------------------------
# Processes: every one this script starts is remembered by its id and stopped on the way out,
# the most recent first.

pids=()
names=()

remember() {  # remember PID NAME
  pids+=("$1")
  names+=("$2")
}

stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if kill -0 "${pids[$i]}" 2>/dev/null; then
      kill -TERM "${pids[$i]}" 2>/dev/null || true
    fi
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local waited=0
    while kill -0 "${pids[$i]}" 2>/dev/null && ((waited < 50)); do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "${pids[$i]}" 2>/dev/null; then
      say "${names[$i]} did not stop; killing it"
      kill -KILL "${pids[$i]}" 2>/dev/null || true
    fi
    wait "${pids[$i]}" 2>/dev/null || true
  done
  pids=()
  names=()
}

on_exit() {
  local status=$?
  trap - EXIT INT TERM
  if ((${#pids[@]} > 0)); then
    say "stopping"
    stop_all
  fi
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A sleep that a signal interrupts at once: bash runs its traps only between commands, and a
# plain sleep of half a minute would hold Ctrl-C (or a TERM from a test) back until it ends.
pause() {
  sleep "$1" &
  wait $! || true
}

wait_for_port() {  # wait_for_port HOST:PORT NAME PID
  local host=${1%:*} port=${1##*:} tries=0
  until (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || fail "$2 exited at start; see its log in $state_dir"
    ((tries++ < 100)) || fail "$2 is not listening on $1 after 10 s"
    sleep 0.1
  done
}

ensure_port_free() {  # ensure_port_free HOST:PORT NAME
  local host=${1%:*} port=${1##*:}
  if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    fail "$1 is already in use; stop what listens there (another run of $2?) and try again"
  fi
}

# Waits until the page has reported an entry matching the pattern. wait_for_page PATTERN SECONDS
wait_for_page() {
  local deadline=$((SECONDS + $2))
  until grep -q -- "$1" "$state_dir/page-events.jsonl" 2>/dev/null; do
    kill -0 "$app_pid" 2>/dev/null || fail "Parlevo exited; see $state_dir/parlevo.log"
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# ---------------------------------------------------------------------------------------------
# Install and build

# ---------------------------------------------------------------------------------------------
# One run at a time: a second run would delete the running one's state folder (its database,
# logs, sound-server socket and microphone pipe) and rebuild its programs under it. The lock
# is held by this script and inherited by everything it starts, so it lasts as long as any of
# them still uses the folder.

mkdir -p "$root/build"
exec {run_lock}>"$root/build/run.lock"
if ! flock --nonblock "$run_lock"; then
  fail "another ./scripts/run.sh is running from this checkout (its state is in build/run); stop it (Ctrl-C there, or close its Parlevo window) and try again"
fi

if [[ ${PARLEVO_SKIP_BUILD:-0} != 1 ]]; then
  say "checking packages"
  "$root/scripts/install-deps.sh" --run
  # Only what this script runs, in a build of its own: the development build's programs and
  # optimisation without its debug information, which saves about a sixth of the compiler's time. The
  # tests, benchmarks and fuzzers are ./scripts/test.sh's (build/dev).
  say "building Parlevo and the local services (cmake --preset run)"
  (cd "$root" && cmake --preset run >/dev/null &&
    cmake --build --preset run --target parlevo parlevo-stt-proxy parlevo-analysis-backend)
fi
for program in "$app" "$build_dir/parlevo-stt-proxy" "$build_dir/parlevo-analysis-backend"; do
  [[ -x $program ]] || fail "$program is missing; build it first"
done

# ---------------------------------------------------------------------------------------------
# Keys: made once per checkout, random, readable by this user alone, and passed to the
# programs as files so they never show in the process list.

mkdir -p "$keys_dir"
chmod 700 "$keys_dir"
for key in stt-token anon-key internal-key; do
  if [[ ! -s $keys_dir/$key ]]; then
    (umask 077 && openssl rand -hex 24 >"$keys_dir/$key")
  fi
done

rm -rf "$state_dir"
mkdir -p "$state_dir" "$artifacts_dir"
chmod 700 "$state_dir"
(
  umask 077
  "$python" - "$keys_dir" "$system_audio" "$echo_cancellation" >"$state_dir/capture-config.json" <<'PY'
import json, pathlib, sys
keys = pathlib.Path(sys.argv[1])
read = lambda name: (keys / name).read_text().strip()
print(json.dumps({
    "authToken": read("stt-token"),
    "sttProxyUrl": "http://127.0.0.1:8765",
    "provider": "local",
    "language": "en",
    "model": "default",
    "supabaseUrl": "http://127.0.0.1:54321",
    "supabaseAnonKey": read("anon-key"),
    "internalApiKey": read("internal-key"),
    "systemAudio": sys.argv[2] != "0",
    "echoCancellation": sys.argv[3] != "0",
}))
PY
)

# ---------------------------------------------------------------------------------------------
# The local services

ensure_port_free "$proxy_address" parlevo-stt-proxy
ensure_port_free "$backend_address" parlevo-analysis-backend
ensure_port_free "$page_address" parlevo-dev-page

"$build_dir/parlevo-analysis-backend" --listen "$backend_address" --db "$state_dir/transcripts.sqlite" \
  --anon-key-file "$keys_dir/anon-key" --internal-key-file "$keys_dir/internal-key" \
  >"$state_dir/backend.log" 2>&1 &
remember $! parlevo-analysis-backend
backend_pid=$!

"$build_dir/parlevo-stt-proxy" --listen "$proxy_address" --token-file "$keys_dir/stt-token" \
  >"$state_dir/stt-proxy.log" 2>&1 &
remember $! parlevo-stt-proxy
proxy_pid=$!

page_flags=(--listen "$page_address" --capture-config "$state_dir/capture-config.json" --quiet)
exchange_seconds=0
if ((headless)); then
  exchange_seconds=$("$root/dev/virtual_mic/make-exchange.sh" "$state_dir/interviewer.raw" \
    "$state_dir/candidate.raw")
  # Capture runs for the whole exchange plus time for the last utterance's transcript and the
  # screenshot (taken 3 s after the exchange), counted from the start of capture, which comes a
  # little before the exchange starts playing.
  stop_after=$("$python" -c "import sys; print(round(float(sys.argv[1]) + 8, 1))" "$exchange_seconds")
  page_flags+=(--auto-start --interview-id "$interview_id" --stop-after "$stop_after"
    --record-events "$state_dir/page-events.jsonl")
fi
"$python" "$root/dev/page_server/parlevo-dev-page" "${page_flags[@]}" >"$state_dir/page-server.log" 2>&1 &
remember $! parlevo-dev-page
page_pid=$!

wait_for_port "$backend_address" parlevo-analysis-backend "$backend_pid"
wait_for_port "$proxy_address" parlevo-stt-proxy "$proxy_pid"
wait_for_port "$page_address" parlevo-dev-page "$page_pid"
say "proxy ws://$proxy_address/ws · backend http://$backend_address · page http://$page_address/"

# Each stored transcript, as the backend prints it. tail ends with the backend, grep with tail.
tail --pid="$backend_pid" -n +1 -F "$state_dir/backend.log" 2>/dev/null | grep --line-buffered ' · ' &
remember $! transcript-printer

# ---------------------------------------------------------------------------------------------
# With a display: open the window and wait until it is closed.

if ((!headless)); then
  say "opening Parlevo; press Start in its window and speak (Ctrl-C here stops everything)"
  "$app" >"$state_dir/parlevo.log" 2>&1 &
  app_pid=$!
  remember "$app_pid" parlevo
  # Ctrl-C reaches Parlevo too, and a TERM to this script is passed on: Parlevo stops its
  # session and ends by itself, which is waited for here.
  trap 'kill -TERM "$app_pid" 2>/dev/null || true' INT TERM
  set +e
  while :; do
    wait "$app_pid"
    status=$?
    kill -0 "$app_pid" 2>/dev/null || break
  done
  set -e
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if ((status == 0)); then
    say "Parlevo ended cleanly"
  else
    say "Parlevo exited with status $status"
  fi
  exit "$status"
fi

# ---------------------------------------------------------------------------------------------
# Without a display: virtual X server, private PulseAudio with a speaking virtual microphone and
# a virtual output that plays the other side.

# No desktop session either: without a session bus, GLib (in Parlevo) and libdbus (in
# PulseAudio) would start one through dbus-launch on the virtual display, and it would outlive
# them all. "disabled:" is a bus address that never connects; NO_AT_BRIDGE keeps GTK from
# looking for the accessibility bus.
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-disabled:} NO_AT_BRIDGE=1

display_number=99
while [[ -e /tmp/.X11-unix/X$display_number || -e /tmp/.X$display_number-lock ]]; do
  display_number=$((display_number + 1))
done
export DISPLAY=:$display_number
export XAUTHORITY=$state_dir/Xauthority
touch "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$(openssl rand -hex 16)"
Xvfb "$DISPLAY" -screen 0 1400x900x24 -nolisten tcp -auth "$XAUTHORITY" >"$state_dir/xvfb.log" 2>&1 &
remember $! Xvfb
xvfb_pid=$!
tries=0
until xdpyinfo >/dev/null 2>&1; do
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb exited; see $state_dir/xvfb.log"
  ((tries++ < 100)) || fail "Xvfb did not start within 10 s"
  sleep 0.1
done

pulse_dir=$state_dir/pulse
mkdir -p "$pulse_dir/config" "$pulse_dir/runtime"
chmod 700 "$pulse_dir" "$pulse_dir/runtime"
# The pipe source makes its FIFO itself.
cat >"$pulse_dir/default.pa" <<EOF
.fail
load-module module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1
load-module module-null-sink sink_name=parlevo_speakers sink_properties='device.description="Parlevo null output"'
load-module module-pipe-source source_name=parlevo_microphone file=$pulse_dir/microphone.fifo format=s16le rate=16000 channels=1 source_properties='device.description="Parlevo virtual microphone"'
set-default-source parlevo_microphone
set-default-sink parlevo_speakers
EOF
export PULSE_SERVER=unix:$pulse_dir/native
# The daemon keeps its home, configuration and runtime folders here: run as root (a fresh
# server, a container) it would otherwise use root's own. It takes no real-time priority,
# which root would be granted, on a machine that may be busy building.
HOME=$pulse_dir XDG_CONFIG_HOME=$pulse_dir/config XDG_RUNTIME_DIR=$pulse_dir/runtime \
  PULSE_RUNTIME_PATH=$pulse_dir/runtime PULSE_STATE_PATH=$pulse_dir \
  pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=no \
  --realtime=no --high-priority=no --disable-shm=yes -F "$pulse_dir/default.pa" \
  >"$state_dir/pulseaudio.log" 2>&1 &
remember $! pulseaudio
pulse_pid=$!
tries=0
until pactl info >/dev/null 2>&1; do
  kill -0 "$pulse_pid" 2>/dev/null || fail "PulseAudio exited; see $state_dir/pulseaudio.log"
  ((tries++ < 100)) || fail "PulseAudio did not start within 10 s"
  sleep 0.1
done
# Silence until the exchange starts keeps the source's clock running.
"$python" "$root/dev/virtual_mic/pace-into-fifo" /dev/null "$pulse_dir/microphone.fifo" &
remember $! silence
silence_pid=$!

say "starting Parlevo on a virtual display ($DISPLAY) with a virtual microphone and output"
started_at=$(date +%s.%N)
"$app" >"$state_dir/parlevo.log" 2>&1 &
app_pid=$!
remember "$app_pid" parlevo

wait_for_page '"page": "ready"' 60 || fail "the page did not load within 60 s; see $state_dir/parlevo.log"
page_ready_at=$(date +%s.%N)
wait_for_page '"event": "mic-started"' 30 || fail "the microphone did not start; see $state_dir/page-events.jsonl"
if [[ $system_audio != 0 ]]; then
  wait_for_page '"event": "system-audio-started"' 30 || fail "the system audio did not start; see $state_dir/page-events.jsonl"
fi

say "playing the interview exchange (${exchange_seconds} s): the interviewer into the virtual microphone, the candidate through the virtual output"
kill -TERM "$silence_pid" 2>/dev/null || true
wait "$silence_pid" 2>/dev/null || true
"$python" "$root/dev/virtual_mic/pace-into-fifo" "$state_dir/interviewer.raw" "$pulse_dir/microphone.fifo" &
remember $! exchange
# The output plays at its own pace, in step with the microphone's writer.
pacat --playback -d parlevo_speakers --raw --format=s16le --rate=16000 --channels=1 \
  "$state_dir/candidate.raw" &
remember $! playback

# While the exchange plays: how busy Parlevo and its web process are.
sample_usage() {  # sample_usage PID -> "cpu_seconds peak_rss_kib"
  local ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0)
  echo "$("$python" -c "import os,sys; print(int(sys.argv[1]) / os.sysconf('SC_CLK_TCK'))" "$ticks") \
$(awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)"
}
web_process_pid() {  # the WebKit web process that descends from Parlevo (perhaps via a sandbox)
  local candidate parent
  # By process name (cut to 15 characters): the sandbox's bubblewrap carries the web process's
  # path on its command line too.
  for candidate in $(pgrep -x WebKitWebProces || true); do
    parent=$candidate
    while [[ $parent -gt 1 ]]; do
      if [[ $parent == "$app_pid" ]]; then
        echo "$candidate"
        return
      fi
      parent=$(awk '{print $4}' "/proc/$parent/stat" 2>/dev/null || echo 1)
    done
  done
}
capture_begin=$(date +%s.%N)
read -r app_cpu_begin _ < <(sample_usage "$app_pid")
web_pid=$(web_process_pid)
web_cpu_begin=0
[[ -n $web_pid ]] && read -r web_cpu_begin _ < <(sample_usage "$web_pid")

# The screenshot shows the last utterance's transcript, while capture still runs.
pause "$("$python" -c "import sys; print(float(sys.argv[1]) + 3)" "$exchange_seconds")"
import -window root "$artifacts_dir/parlevo-window.png"
say "screenshot saved to artifacts/parlevo-window.png"

read -r app_cpu_end app_rss < <(sample_usage "$app_pid")
capture_end=$(date +%s.%N)
web_cpu_end=0 web_rss=0
[[ -n $web_pid ]] && read -r web_cpu_end web_rss < <(sample_usage "$web_pid")

wait_for_page '"event": "capture-stopped"' 60 || fail "capture did not stop; see $state_dir/page-events.jsonl"
sleep 0.5
stored=$(grep -c ' · ' "$state_dir/backend.log" || true)
"$python" - "$started_at" "$page_ready_at" "$capture_begin" "$capture_end" \
  "$app_cpu_begin" "$app_cpu_end" "$app_rss" "$web_cpu_begin" "$web_cpu_end" "$web_rss" <<'PY'
import sys
(started, ready, begin, end, app_a, app_b, app_rss, web_a, web_b, web_rss) = map(float, sys.argv[1:])
span = end - begin
print(f"[run] page loaded {ready - started:.2f} s after Parlevo started")
print(f"[run] while capturing: parlevo {100 * (app_b - app_a) / span:.1f}% of one core, "
      f"peak RSS {app_rss / 1024:.1f} MiB; WebKit web process {100 * (web_b - web_a) / span:.1f}% "
      f"of one core, peak RSS {web_rss / 1024:.1f} MiB")
PY
say "done: $stored transcript(s) stored for interview $interview_id; logs in build/run/"
