#!/usr/bin/env bash
# Installs every build, test and run dependency of Tarn from Debian packages.
# Idempotent: when everything is present it does nothing and prints nothing.
#
#   scripts/install-deps.sh          what building, testing, packaging and the demo need
#   scripts/install-deps.sh fuzz     that, plus the compiler of the fuzz targets
#   scripts/install-deps.sh bench    that, plus what the comparison benchmarks run
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev
  libasio-dev libcpp-httplib-dev
  curl python3
  # The status page is tested in a headless browser.
  chromium
  # The Debian package: CPack's dependency list (dpkg-shlibdeps, file) and the
  # check of its units (systemd-analyze).
  dpkg-dev file systemd
  # A real S3-protocol store for the gateway test: a throwaway Ceph cluster
  # (monitor, in-memory OSD, RADOS Gateway) on 127.0.0.1, started by
  # tests/support/rgw_cluster.sh; no daemon starts on installation.
  ceph-mon ceph-osd radosgw ceph-common uuid-runtime
)
# The fuzz targets need a clang whose libstdc++ support has
# std::source_location (clang 16), and its libFuzzer runtime.
if [ "${1:-}" = "fuzz" ]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev)
fi
# The comparison benchmarks run another copy tool and sample with perf.
if [ "${1:-}" = "bench" ]; then
  PACKAGES+=(rclone linux-perf)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm run the conformance tests' reference clients. A machine
# that has its own Node.js (with npm) keeps it; Debian's is the fallback.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
