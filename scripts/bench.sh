#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them (among
# them held_task_bench: the master's memory over a 10,000,000-line list whose
# first task is held for the whole run, one RSS sample a second), then
# Tarn beside rclone on the same data (bench/compare/README.md), then the
# soak: one long job through a master and two workers, their memory, file
# descriptors and threads sampled every 10 s (bench/soak/README.md).
#   scripts/bench.sh [filter]   # runs only what has filter in its name
#                               # (a benchmark program, "compare" or "soak")
#   TARN_BENCH_QUICK=1 scripts/bench.sh compare   # the comparison's smoke check
#   TARN_SOAK_OBJECTS=20000 scripts/bench.sh soak # a short soak
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh bench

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

# A void comparison does not keep the soak from running; either fails the run.
status=0
if [[ compare == *"$filter"* ]]; then
  echo "== compare"
  python3 bench/compare/compare.py "$BUILD_DIR" || status=1
fi

if [[ soak == *"$filter"* ]]; then
  echo "== soak"
  python3 bench/soak/soak.py "$BUILD_DIR" || status=1
fi
exit "$status"
