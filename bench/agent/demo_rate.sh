#!/usr/bin/env bash
# End-to-end objects per second of the local demo's data set: runs
# scripts/demo.py against an existing Release build (with tarn-agent and the
# three emulators built) and prints the demo's own timing line.
#
# Usage: bench/agent/demo_rate.sh RELEASE_BUILD_DIR [--objects N]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: demo_rate.sh RELEASE_BUILD_DIR [--objects N]}"
shift
run="$(mktemp -d "${TMPDIR:-/tmp}/tarn-demo-rate-XXXXXX")"
trap 'rm -rf "$run"' EXIT
start=$(date +%s.%N)
python3 "$root/scripts/demo.py" "$build" "$run/demo" "$@" | tr '\r' '\n' |
  grep -E "objects reported in|Summary|Demo (finished|FAILED)"
end=$(date +%s.%N)
echo "wall time including data generation and verification: $(awk "BEGIN { printf \"%.1f\", $end - $start }") s"
