#!/usr/bin/env bash
# Runs Tarn's main job on this machine: installs dependencies, builds, and
# starts tarn-agent on the sample configuration until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tarn-agent

RUN_DIR=$PWD/run/demo
mkdir -p "$RUN_DIR"
sed -e "s#\./run/#$RUN_DIR/#g" examples/agent.conf > "$RUN_DIR/agent.conf"

cat <<MSG
tarn-agent is starting in the agent role with $RUN_DIR/agent.conf
  logs:   $RUN_DIR/log/agent.log (all messages), $RUN_DIR/log/agent.wf.log (warnings and errors)
  data:   $RUN_DIR/data
Press Ctrl-C to stop it; it drains and exits about a second later.
MSG
status=0
"$BUILD_DIR/src/agent_main/tarn-agent" -c "$RUN_DIR" || status=$?
echo "tarn-agent exited with status $status (1 after an orderly shutdown); logs are in $RUN_DIR/log"
