#!/usr/bin/env bash
# The whole test suite: installs dependencies, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every unit and integration test.
#   TARN_SANITIZE=OFF scripts/test.sh   # a plain build instead
#   CTEST_ARGS="-L unit" scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-test}
SANITIZE=${TARN_SANITIZE:-ON}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARN_SANITIZE="$SANITIZE" -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# The conformance tests run the source stores' npm clients: install them from
# the committed lock file, again only when it changed since the last install.
CONFORMANCE=tests/conformance
lock_sum=$(sha256sum < "$CONFORMANCE/package-lock.json")
if [ "$(cat "$CONFORMANCE/node_modules/.installed-lock" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$CONFORMANCE" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock_sum" > "$CONFORMANCE/node_modules/.installed-lock"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 ${CTEST_ARGS:-}
