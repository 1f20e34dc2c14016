#!/usr/bin/env bash
# ThreadSanitizer run of the concurrent parts: the task manager, both flow
# controls, the task RPC service and client, the master's registry and
# generator loops, the LUM send loop, the worker and the end-to-end runs of
# master and worker. Builds in build-tsan/ with the system compiler. Not part
# of the test command (a TSan build of the whole suite takes too long for CI).
#
#   scripts/tsan.sh [extra ctest args]
# Exit status: ctest's; any TSan report fails the test that produced it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARN_SANITIZE=OFF -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# halt_on_error makes a report fail its test instead of scrolling past.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp}
pattern='TaskManagerTest|FlowControlTest|WorkerFlowControlTest|TaskRpcTest|MasterRpcTest|GeneratorFaultTest'
pattern+='|RegistryTest|CheckpointTest|ListFileTest|SendLoopTest|NetClientTest|MigrationTaskTest'
pattern+='|WorkerFixture|WorkerE2ETest|MasterE2ETest|SourceKindsE2ETest|StartupTest|ChaosE2ETest'
# shellcheck disable=SC2068
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 900 -R "$pattern" $@
