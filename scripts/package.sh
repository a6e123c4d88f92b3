#!/usr/bin/env bash
# Builds the Debian package pelmora_<version>_amd64.deb in build-package/: a hardened
# Release build of the program and of pelmora-capture, their manual pages and the shell
# completions, with the package's dependencies worked out from the shared libraries they
# link.
# Install it with: sudo apt install ./build-package/pelmora_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package
echo "==> Configuring the Release build in build-package/" >&2
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF --log-level=WARNING >&2
echo "==> Building pelmora and pelmora-capture" >&2
cmake --build build-package >&2
echo "==> Making the Debian package" >&2
(cd build-package && cpack -G DEB) >&2
ls "$PWD"/build-package/pelmora_*_amd64.deb
