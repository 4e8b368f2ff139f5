#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Parlevo needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential ccache cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries of the program
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libwayland-dev wayland-protocols libpulse-dev libwebrtc-audio-processing-dev
  bubblewrap xdg-dbus-proxy  # the sandbox of the page's web process
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils x11-xserver-utils xdotool imagemagick openbox dbus-x11 dbus-daemon openssl ca-certificates
  pulseaudio pulseaudio-utils espeak-ng sox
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
  # local stand-ins of the outside services
  libpocketsphinx-dev pocketsphinx-en-us libsqlite3-dev
  python3
)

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
