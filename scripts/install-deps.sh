#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Parlevo needs.
# Idempotent: packages already present are left as they are.
#
#   scripts/install-deps.sh         everything: build, run, test, package
#   scripts/install-deps.sh --run   what ./scripts/run.sh needs: build Parlevo and the local
#                                   services and run them headless, so that a first run on a
#                                   fresh machine waits for fewer downloads
set -euo pipefail

only_run=0
case ${1:-} in
  --run) only_run=1 ;;
  "") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

# What ./scripts/run.sh uses (its build, the run preset, leaves the tests and benchmarks out).
run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries of the program
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libwayland-dev wayland-protocols libpulse-dev libwebrtc-audio-processing-dev
  bubblewrap xdg-dbus-proxy  # the sandbox of the page's web process
  # the headless run: virtual display and its screenshot, sound server, the spoken exchange
  xvfb xauth x11-utils imagemagick openssl ca-certificates
  pulseaudio pulseaudio-utils espeak-ng sox
  # local stand-ins of the outside services
  libpocketsphinx-dev pocketsphinx-en-us libsqlite3-dev
  python3
)

# The rest: tests, fuzzers, sanitizer builds, packaging.
test_packages=(
  # the shared compiler cache; clang for the fuzzers
  ccache clang clang-format libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real-window tests
  x11-xserver-utils xdotool openbox dbus-x11 dbus-daemon
  # the sound tests again on PipeWire, with its session manager and its PulseAudio server
  pipewire pipewire-pulse wireplumber
  # the real-window tests again on Wayland: weston, headless or inside Xvfb for a seat
  weston
  gstreamer1.0-plugins-good  # the web view's view of PulseAudio's devices (permission tests)
  # recorded speech with transcripts, for the speech fidelity test
  pocketsphinx-testdata
  # icon set (scripts/make-icons.sh)
  librsvg2-bin icnsutils
  # packaging (scripts/package.sh) and its checks: dpkg-shlibdeps, the desktop entry, the
  # AppStream metainfo, the package, the Windows resource script
  dpkg-dev desktop-file-utils appstream lintian binutils-mingw-w64-x86-64
)

packages=("${run_packages[@]}")
((only_run)) || packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
