#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them.
#   scripts/bench.sh [filter]   # runs only benchmark programs whose name contains filter
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

filter=${1:-}
for b in $(find "$BUILD_DIR/bench" -type f -name '*_bench' -perm -u+x | sort); do
  case "$(basename "$b")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
