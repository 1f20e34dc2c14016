#!/usr/bin/env bash
# Runs Tarn's main job on this machine: installs dependencies, builds, and
# performs a whole local migration (control plane, sources, LUM and one
# tarn-agent, all on 127.0.0.1), checking every object at the end.
#   scripts/demo.sh --objects 60     objects per job (default 300)
#   scripts/demo.sh --workers 3      a master alone and three worker processes
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-demo}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tarn-agent lum_emulator source_emulator \
  control_plane_emulator

exec python3 scripts/demo.py "$BUILD_DIR" "$PWD/run/demo" "$@"
