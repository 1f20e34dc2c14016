#!/usr/bin/env bash
# A throwaway S3-protocol store for tests: one Ceph monitor, one OSD keeping
# its objects in memory and one RADOS Gateway, all on 127.0.0.1 on free
# ports, under a temporary directory, without systemd and without cephx.
#
#   tests/support/rgw_cluster.sh ACCESS_KEY SECRET_KEY
#
# Prints "READY <gateway port>" on standard output once the gateway answers,
# then runs until standard input closes (the test that started it ended, in
# whatever way) or it receives SIGTERM/SIGINT. On the way out it stops exactly
# the daemons it started, by their process ids, and removes its directory.
# The gateway's user has the given key pair; the default placement also has
# the storage class STANDARD_IA. The packages come from scripts/install-deps.sh.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 ACCESS_KEY SECRET_KEY" >&2
  exit 2
fi
ACCESS_KEY=$1
SECRET_KEY=$2

for tool in monmaptool ceph-mon ceph-osd radosgw radosgw-admin ceph uuidgen python3 curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "rgw_cluster: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 3
  fi
done

DIR=$(mktemp -d "${TMPDIR:-/tmp}/rgw-cluster.XXXXXX")
PIDS=()
stop_all() {
  local pid
  # Gateway first, then the OSD, then the monitor: each by the id we started.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
  if [ -n "${KEEP_RGW_DIR:-}" ]; then
    echo "rgw_cluster: kept $DIR" >&2
  else
    for _ in 1 2 3 4 5; do
      rm -rf "$DIR" 2>/dev/null && break
      sleep 0.2
    done
  fi
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Free ports on 127.0.0.1, chosen by the kernel.
read -r MON_PORT RGW_PORT < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
')

FSID=$(uuidgen)
mkdir -p "$DIR/run" "$DIR/log" "$DIR/crash" "$DIR/mon" "$DIR/osd" "$DIR/rgw"
CONF=$DIR/ceph.conf
cat > "$CONF" <<EOF
[global]
fsid = $FSID
mon_host = v2:127.0.0.1:$MON_PORT
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_msgr2 = true
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc
run_dir = $DIR/run
admin_socket = $DIR/run/\$name.asok
log_file = $DIR/log/\$name.log
keyring = $DIR/keyring
pid_file = $DIR/run/\$name.pid
crash_dir = $DIR/crash
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_crush_chooseleaf_type = 0
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_max_pg_per_osd = 1000
mon_warn_on_pool_no_redundancy = false

[mon.a]
mon_data = $DIR/mon

[osd.0]
osd_data = $DIR/osd
osd_objectstore = memstore
memstore_device_bytes = 1073741824

[client.rgw.gw]
rgw_frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw_data = $DIR/rgw
ms_mon_client_mode = crc
# Small parts, so that tests can upload multipart objects of a few KiB (the
# store's default minimum is 5 MiB, as S3's).
rgw_multipart_min_part_size = 4096
EOF
export CEPH_CONF=$CONF
touch "$DIR/keyring"
COMMON=(--cluster ceph --conf "$CONF")

fail() {
  echo "rgw_cluster: $1" >&2
  for f in "$DIR"/log/*.log; do
    [ -f "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null
ceph-mon "${COMMON[@]}" -i a --mkfs --monmap "$DIR/monmap" >/dev/null 2>&1 || fail "ceph-mon --mkfs failed"
ceph-mon "${COMMON[@]}" -i a -f >>"$DIR/log/mon.out" 2>&1 &
PIDS+=($!)

OSD_UUID=$(uuidgen)
OSD_ID=$(ceph "${COMMON[@]}" --connect-timeout 20 osd new "$OSD_UUID" 2>>"$DIR/log/cli.err") ||
  fail "ceph osd new failed"
[ "$OSD_ID" = "0" ] || fail "unexpected OSD id $OSD_ID"
ceph-osd "${COMMON[@]}" -i 0 --mkfs --osd-uuid "$OSD_UUID" >/dev/null 2>&1 || fail "ceph-osd --mkfs failed"
ceph-osd "${COMMON[@]}" -i 0 -f >>"$DIR/log/osd.out" 2>&1 &
PIDS+=($!)

# The user (which also creates the zone and its pools) and the second storage
# class, while the OSD comes up; radosgw-admin waits for it.
radosgw-admin "${COMMON[@]}" user create --uid=tarn-test --display-name="Tarn test" \
  --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" >/dev/null 2>>"$DIR/log/cli.err" ||
  fail "radosgw-admin user create failed"
radosgw-admin "${COMMON[@]}" zonegroup placement add --rgw-zonegroup default \
  --placement-id default-placement --storage-class STANDARD_IA >/dev/null 2>>"$DIR/log/cli.err" ||
  fail "zonegroup placement add failed"
radosgw-admin "${COMMON[@]}" zone placement add --rgw-zone default \
  --placement-id default-placement --storage-class STANDARD_IA \
  --data-pool default.rgw.standard-ia.data >/dev/null 2>>"$DIR/log/cli.err" ||
  fail "zone placement add failed"

radosgw "${COMMON[@]}" -n client.rgw.gw -f >>"$DIR/log/rgw.out" 2>&1 &
PIDS+=($!)

for _ in $(seq 1 300); do
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$RGW_PORT/"; then
    echo "rgw_cluster: the gateway answered after ${SECONDS} s" >&2
    echo "READY $RGW_PORT"
    # Runs until the starter closes our standard input or signals us (a
    # signal's trap runs within a second, when read times out).
    while true; do
      rc=0
      read -r -t 1 _ || rc=$?
      [ "$rc" -eq 0 ] || [ "$rc" -gt 128 ] || break
    done
    exit 0
  fi
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "a daemon ($pid) ended before the gateway answered"
  done
  sleep 0.1
done
fail "the gateway did not answer within 30 s"
