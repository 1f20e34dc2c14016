#!/usr/bin/env bash
# Builds the Debian packages (make package): installs the dependencies, makes
# a Release build of the program and the emulators, and runs CPack. Two
# packages land in build-package/ (BUILD_DIR to change it): tarn-agent, and
# tarn-tools with the emulators (for trials; production hosts need only the
# agent):
#   sudo apt install ./build-package/tarn-agent_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-package}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_SANITIZE=OFF \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target tarn-agent lum_emulator \
  source_emulator control_plane_emulator
(cd "$BUILD_DIR" && cpack -G DEB -B "$PWD" >/dev/null)
ls "$BUILD_DIR"/tarn-agent_*.deb "$BUILD_DIR"/tarn-tools_*.deb
