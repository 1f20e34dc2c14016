#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in
# build-fuzz/ and runs one of them for a while. Not part of the unit suite.
#
#   scripts/fuzz.sh [seconds] [target]      defaults: 600 rpc_codec_fuzz
#
# The corpus is kept in build-fuzz/corpus/<target>; crashes are written to
# build-fuzz/artifacts/<target>/. Exit status is the fuzzer's (0: no finding).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
target="${2:-rpc_codec_fuzz}"
build="$root/build-fuzz"
jobs="${FUZZ_BUILD_JOBS:-2}"

bash "$root/scripts/install-deps.sh"

export CC="${CC:-clang}" CXX="${CXX:-clang++}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja \
  -DTARN_FUZZ=ON -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C "$build" -j "$jobs" "$target"

corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
seed_env=()
if [ -z "$(ls -A "$corpus")" ]; then seed_env=(TARN_FUZZ_SEED_DIR="$corpus"); fi

env "${seed_env[@]}" "$build/fuzz/$target" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus"
