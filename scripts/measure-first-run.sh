#!/usr/bin/env bash
# Times the first ./scripts/run.sh on a fresh machine: a bare Debian 12 made with debootstrap,
# a fresh clone of this checkout's HEAD in it, no compiler cache, and the run as a newcomer
# starts it (headless), from the package installation to the window showing the page.
#
#   sudo ./scripts/measure-first-run.sh [mirror]
#
# Prints when each stage ended (packages, build, services up, window's page loaded), the
# machine's load average while it ran, and the run's CPU time. The fresh system runs in a
# network namespace of its own with user-mode networking (slirp4netns) to the outside, so its
# local services bind their fixed ports on a loopback of their own and leave this machine's
# alone. Everything it makes is removed at the end. Needs root, debootstrap and slirp4netns
# (installed when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mirror=${1:-http://deb.debian.org/debian}
say() { printf '\033[1m[first-run]\033[0m %s\n' "$*"; }
fail() { printf '\033[1;31m[first-run]\033[0m %s\n' "$*" >&2; exit 1; }

[[ $(id -u) == 0 ]] || fail "run as root: debootstrap, chroot and the mounts need it"
for tool in debootstrap slirp4netns; do
  if ! command -v "$tool" >/dev/null; then
    apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "$tool" >/dev/null
  fi
done

fresh=$(mktemp -d /var/tmp/parlevo-fresh-XXXXXX)
mounts=()
netns_pid=""
slirp_pid=""
sampler_pid=""
load_log=$fresh.load

cleanup() {
  local i pid
  set +e
  [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null
  # Anything still running inside the fresh system would hold its mounts.
  for pid in /proc/[0-9]*; do
    [[ $(readlink "$pid/root" 2>/dev/null) == "$fresh" ]] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  [[ -n $slirp_pid ]] && kill "$slirp_pid" 2>/dev/null
  [[ -n $netns_pid ]] && kill "$netns_pid" 2>/dev/null
  wait 2>/dev/null || true
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" || true
  done
  if findmnt -R "$fresh" >/dev/null 2>&1 && [[ $(findmnt -R -n -o TARGET "$fresh" | wc -l) -gt 0 ]]; then
    say "still mounted under $fresh; left in place"
  else
    rm -rf --one-file-system "$fresh" "$load_log"
  fi
}
trap cleanup EXIT

say "making a fresh Debian 12 in $fresh (not timed)"
debootstrap_started=$SECONDS
debootstrap bookworm "$fresh" "$mirror" >"$fresh.debootstrap.log" 2>&1 ||
  { tail -20 "$fresh.debootstrap.log"; fail "debootstrap failed"; }
rm -f "$fresh.debootstrap.log"
say "debootstrap took $((SECONDS - debootstrap_started)) s"

# A fresh Debian 12 installation's package sources: the release, its updates and security.
cat >"$fresh/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
echo "nameserver 10.0.2.3" >"$fresh/etc/resolv.conf"  # slirp4netns's DNS forwarder

mount -t proc proc "$fresh/proc" && mounts+=("$fresh/proc")
for dir in sys dev dev/pts dev/shm; do
  mount --bind "/$dir" "$fresh/$dir" && mounts+=("$fresh/$dir")
done

git clone -q "$root" "$fresh/root/parlevo"
say "cloned $(git -C "$fresh/root/parlevo" log -1 --format='%h %s' | cut -c1-70)"

unshare --net sleep infinity &
netns_pid=$!
sleep 0.2
slirp4netns --configure --mtu=65520 --disable-host-loopback "$netns_pid" tap0 >/dev/null 2>&1 &
slirp_pid=$!
for _ in $(seq 50); do
  nsenter -t "$netns_pid" -n ip -4 addr show tap0 2>/dev/null | grep -q inet && break
  sleep 0.1
done
nsenter -t "$netns_pid" -n ip link set lo up
nsenter -t "$netns_pid" -n ip -4 addr show tap0 2>/dev/null | grep -q inet || fail "slirp4netns did not set the network up"

# The load average every 10 s while the run goes on: the machine may be shared.
(while :; do cut -d' ' -f1 /proc/loadavg >>"$load_log"; sleep 10; done) &
sampler_pid=$!

say "running ./scripts/run.sh in the fresh system ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
started=${EPOCHREALTIME/./}  # microseconds
stamps=$fresh/root/stamps
cpu=$fresh/root/cpu
# Each line of the run's output with the seconds since it started.
set +e
/usr/bin/time -f '%U %S' -o "$cpu" \
  nsenter -t "$netns_pid" -n chroot "$fresh" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CCACHE_DISABLE=1 \
  /bin/bash -c 'cd /root/parlevo && ./scripts/run.sh' </dev/null 2>&1 |
  while IFS= read -r line; do
    elapsed=$((${EPOCHREALTIME/./} - started))
    printf '%5d.%d %s\n' $((elapsed / 1000000)) $((elapsed % 1000000 / 100000)) "$line" |
      tee -a "$stamps" | cut -c1-160
  done
status=${PIPESTATUS[0]}
set -e
kill "$sampler_pid" 2>/dev/null
sampler_pid=""
((status == 0)) || fail "run.sh failed (status $status)"

cp "$fresh/root/parlevo/artifacts/parlevo-window.png" /tmp/parlevo-first-run-window.png 2>/dev/null || true

# When each stage ended, from the run's own lines.
# The run's own lines carry colour codes around "[run]": match the text after it.
at() { grep -m1 -- "$1" "$stamps" | awk '{print $1}' || true; }
packages_done=$(at 'building Parlevo')
services_up=$(at ' proxy ws://')
app_started=$(at 'starting Parlevo on a virtual display')
page_after=$(grep -m1 'page loaded' "$stamps" | sed -E 's/.*page loaded ([0-9.]+) s.*/\1/' || true)
window=$(awk -v a="$app_started" -v b="$page_after" 'BEGIN { printf "%.1f", a + b }')
read -r user sys <"$cpu"
echo
say "packages installed:     ${packages_done} s"
say "built, services up:     ${services_up} s"
say "window shows the page:  ${window} s ($(awk -v s="$window" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'))"
say "CPU time of the run:    $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f s (user %.0f, system %.0f)", u + s, u, s }')"
say "load average meanwhile: $(awk '{ t += $1; if ($1 > m) m = $1 } END { printf "mean %.1f, peak %.1f over %d samples", t / NR, m, NR }' "$load_log")"
say "screenshot: /tmp/parlevo-first-run-window.png"
