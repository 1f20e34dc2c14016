#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in
# build-fuzz/ and runs them. Not part of the test command.
#
#   scripts/fuzz.sh [seconds] [target...]     defaults: 1200 s, every target
#
# Each target runs for the given seconds on one core, as many at once as the
# machine has cores (FUZZ_JOBS to change). It starts from the seeds kept in
# fuzz/corpus/<target>/ and writes what it finds to build-fuzz/corpus/<target>
# (new inputs) and build-fuzz/artifacts/<target>/ (crashes, with the input).
# The exit status is 0 only when no target found anything.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-1200}"
shift || true
build="$root/build-fuzz"
jobs="${FUZZ_BUILD_JOBS:-$(nproc)}"
parallel="${FUZZ_JOBS:-$(nproc)}"

bash "$root/scripts/install-deps.sh" fuzz

export CC="${CC:-clang-16}" CXX="${CXX:-clang++-16}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja \
  -DTARN_FUZZ=ON -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n '/^set(TARN_FUZZ_TARGETS/,/^)/p' "$root/fuzz/CMakeLists.txt" | grep -v '[()#]' | tr -d ' ')
fi
ninja -C "$build" -j "$jobs" "${targets[@]}"

run_one() {
  local t="$1"
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" seeds="$root/fuzz/corpus/$t"
  mkdir -p "$corpus" "$artifacts" "$seeds"
  local status=0
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" \
    >"$build/$t.log" 2>&1 || status=$?
  local cpu
  cpu=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$' || echo '?')
  echo "$t: exit $status, $cpu runs in ${seconds}s (log: build-fuzz/$t.log)"
  return "$status"
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { failed=1; echo "finding in ${names[$i]}: see build-fuzz/artifacts/${names[$i]}/"; }
done
exit "$failed"
