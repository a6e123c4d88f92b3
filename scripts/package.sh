#!/usr/bin/env bash
# Builds the Debian packages in build-package/ from a hardened Release build, each with
# its dependencies worked out from the shared libraries its programs link:
#   pelmora_<version>_amd64.deb         pelmora and pelmora-capture, their manual pages and
#                                       the shell completions
#   pelmora-server_<version>_amd64.deb  the results service as a systemd unit, its
#                                       settings in /etc/default and its manual page
# Install them with: sudo apt install ./build-package/pelmora_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package server
echo "==> Configuring the Release build in build-package/" >&2
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF --log-level=WARNING >&2
echo "==> Building pelmora, pelmora-capture and pelmora-server" >&2
cmake --build build-package >&2
echo "==> Making the Debian packages" >&2
(cd build-package && cpack -G DEB) >&2
ls "$PWD"/build-package/pelmora_*_amd64.deb "$PWD"/build-package/pelmora-server_*_amd64.deb
