#!/usr/bin/env bash
# Builds the release program (the product web site's page) and its Debian package, and prints
# the package's path: build/release/package/parlevo_<version>_amd64.deb.
#
#   ./scripts/package.sh
#
# Install it with: sudo apt-get install ./build/release/package/parlevo_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
# cpack builds the default target before packaging; building it here first shows the build's
# output apart from cpack's.
cmake --build --preset release -j "${PARLEVO_JOBS:-$(nproc)}" >&2
(cd build/release && cpack -G DEB >&2)
ls build/release/package/parlevo_*_amd64.deb
