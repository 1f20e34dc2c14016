#!/usr/bin/env python3
"""Tarn beside rclone: the same data, the same source, the same concurrency.

For each case (10,000 and 100,000 x 4 KiB, 200 x 16 MiB, 1 x 2 GiB) it serves one data
set from an S3 source_emulator and copies it twice, each time into a fresh
lum_emulator:

  - Tarn: control_plane_emulator + one master tarn-agent + one worker
    tarn-agent process, the job copying from the S3 source into LUM;
  - rclone: `rclone copy --checksum` from the same S3 source into the
    emulator's S3-compatible dialect.

It measures objects/s and MB/s over the transfer phase (from the first
request the destination receives to its last answer) and over the whole job
(from starting the processes to the last object done), and the peak memory
(VmHWM of the Tarn master and worker, ru_maxrss of rclone). Every object is
checked on both sides (count and size, and the bytes of a sample by MD5); a
side with a missing or different object voids the case. The source counts
the requests it takes (GET, HEAD, other), read before and after each side's
run: the source requests per object of each side.

Usage: bench/compare/compare.py BUILD_DIR [--cases SUBSTRING] [--work-dir DIR]
         [--json FILE]
TARN_BENCH_QUICK=1 runs tiny cases (a smoke check of well under a minute).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
# Cases of at least this many objects run in memory when it has room (see
# many_objects_root).
MANY_OBJECTS = 50000

SRC_AK, SRC_SK = "compare-src-ak", "compare-src-sk"
LUM_AK, LUM_SK = "compare-lum-ak", "compare-lum-sk"
S3W_AK, S3W_SK = "compare-s3w-ak", "compare-s3w-sk"
AGENT_AK, AGENT_SK = "compare-agent-ak", "compare-agent-sk"
REGION = "us-east-1"
SRC_BUCKET, DST_BUCKET = "bkt", "dst"


class Settings:
    """The concurrency both sides get, and the cases."""

    def __init__(self, quick):
        self.quick = quick
        if quick:
            # 5 MiB is the smallest part rclone sends.
            self.max_concurrency, self.multi, self.block = 8, 4, 5 * MIB
            self.cases = [("200 x 4 KiB", 200, 4 * KIB), ("4 x 12 MiB", 4, 12 * MIB),
                          ("1 x 24 MiB", 1, 24 * MIB)]
            self.timeout = 120
        else:
            self.max_concurrency, self.multi, self.block = 16, 4, 8 * MIB
            self.cases = [("10000 x 4 KiB", 10000, 4 * KIB), ("100000 x 4 KiB", 100000, 4 * KIB),
                          ("200 x 16 MiB", 200, 16 * MIB), ("1 x 2 GiB", 1, 2 * GIB)]
            self.timeout = 1800


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Procs:
    """Child processes; every one is stopped on the way out."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.children = []

    def start(self, name, argv, listening=True):
        out = open(os.path.join(self.log_dir, name + ".out"), "w")
        p = subprocess.Popen(argv, stdout=subprocess.PIPE if listening else out, stderr=out, text=True)
        self.children.append(p)
        if not listening:
            return p, None
        line = p.stdout.readline().strip()
        if not line.startswith("LISTENING "):
            raise SystemExit(f"{name} did not start: {line!r} (see {out.name})")
        subprocess.Popen(["cat"], stdin=p.stdout, stdout=out)  # keep its pipe drained
        return p, line.split(" ", 1)[1]

    def stop_all(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.children):
            try:
                p.wait(timeout=40)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.children = []


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as resp:
        return json.load(resp)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    # utime + stime of a live process, in seconds
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def source_requests(src):
    """The requests the source emulator has taken so far, by method."""
    return get_json(f"http://{src}/_emulator/requests")


def requests_between(before, after):
    return {k: after[k] - before[k] for k in ("GET", "HEAD", "other")}


def make_data(src_dir, count, size):
    """count objects of size bytes of pseudo-random content; their names."""
    bucket = os.path.join(src_dir, SRC_BUCKET)
    os.makedirs(bucket)
    rng = random.Random(count * 1000003 + size)
    names = [f"obj-{i:05d}.bin" for i in range(count)]
    for name in names:
        with open(os.path.join(bucket, name), "wb") as f:
            left = size
            while left > 0:
                n = min(left, 8 * MIB)
                f.write(rng.randbytes(n))
                left -= n
    return names


def md5_range(path, offset, length):
    h = hashlib.md5()
    with open(path, "rb") as f:
        f.seek(offset)
        while length > 0:
            chunk = f.read(min(length, 8 * MIB))
            if not chunk:
                break
            h.update(chunk)
            length -= len(chunk)
    return h.hexdigest()


def stored_objects(lum_dir):
    """key -> (size, file, data offset) for every object in a LUM data directory."""
    out = {}
    objects = os.path.join(lum_dir, "objects")
    for bucket_dir in os.listdir(objects) if os.path.isdir(objects) else []:
        for name in os.listdir(os.path.join(objects, bucket_dir)):
            path = os.path.join(objects, bucket_dir, name)
            with open(path, "rb") as f:
                length = int(f.read(17)[:16], 16)
                meta = json.loads(f.read(length))
            out[meta["key"]] = (meta["size"], path, 17 + length)
    return out


def verify(lum_dir, src_dir, names, size):
    """'' when every object arrived whole, else what is wrong."""
    stored = stored_objects(lum_dir)
    missing = [n for n in names if n not in stored]
    if missing:
        return f"{len(missing)} of {len(names)} objects missing (first {missing[0]})"
    wrong = [n for n in names if stored[n][0] != size]
    if wrong:
        return f"{len(wrong)} objects of the wrong size (first {wrong[0]})"
    sample = random.Random(5).sample(names, min(len(names), 16))
    for n in sample:
        _, path, offset = stored[n]
        if md5_range(path, offset, size) != md5_range(os.path.join(src_dir, SRC_BUCKET, n), 0, size):
            return f"{n}: the stored bytes differ from the source"
    return ""


def start_lum(procs, name, data_dir, flags):
    return procs.start(name, [f"{BUILD}/tools/lum_emulator/lum_emulator", f"--data-dir={data_dir}",
                              f"--bucket={DST_BUCKET}", "--threads=128"] + flags)[1]


def transfer_window(lum, started_wall):
    """Seconds from the destination's first request to its last answer, and
    from the start of the side's processes to that first request."""
    c = get_json(f"http://{lum}/_emulator/faults")
    return (max(c["lastAnswerMs"] - c["firstRequestMs"], 1) / 1000.0,
            c["firstRequestMs"] / 1000.0 - started_wall)


def agent_conf(settings, home, role, cp, rpc_port):
    return f"""[Account]
AccessKeyID = "{AGENT_AK}"
SecretAccessKey = "{AGENT_SK}"
[Log]
LogPath = {home}/log
LogLevel = INFO
LogSave = 3
[Server]
Host = http://{cp}
Path = /v1/agent
[Agent]
Type = {role}
MixWoker = false
MaxCpus = {os.cpu_count()}
RPCServerListenPort = {rpc_port}
DispatchConcurrency = 4
LocalBufferTaskSize = 10000
OnlineTaskMaxNum = 10000
TaskExpireTime = 600
DispatchMaxRetryTimes = 3
SecurityToken = "compare-security-token-9e2a41c7d05b"
DataPath = {home}/data
SrcInternalEndpoint =
DstInternalEndpoint =
ConfAutoLoadInterval = 0
[Worker]
AgentServer = 127.0.0.1
HTTPConnectTimeout = 5000
ShutdownTimeout = 30
RenewTaskInterval = 30
RPCRequestInterval = 1
RPCFreeRequestInterval = 100
MaxConcurrency = {settings.max_concurrency}
MaxBandWidth = 100000000
RPCRequestMaxTasks = 64
MigrateMaxRetryTimes = 3
MultiMaxConcurrency = {settings.multi}
BlockSize = {settings.block}
PrivateKeyFile = {ROOT}/examples/demo/worker_key.pem
[FlowControl]
QPS = 10000000
BandWidth = 100000000
FlowControlInterval = 60
"""


def run_tarn(settings, work, src, names, size):
    procs = Procs(work)
    try:
        lum = start_lum(procs, "lum-tarn", f"{work}/lum-tarn", [f"--credentials={LUM_AK}:{LUM_SK}"])
        with open(f"{work}/objects.list", "w") as f:
            for n in names:
                f.write(f"{n} STANDARD {size}\n")
        job = {"name": "compare", "taskId": "compare-job", "runningStatus": 2, "strategy": 0,
               "srcProvider": "S3", "srcBucket": SRC_BUCKET, "srcEndpoint": f"http://{src}",
               "srcRegion": REGION, "srcAk": SRC_AK, "srcSk": SRC_SK, "dstBucket": DST_BUCKET,
               "dstEndpoint": lum, "dstRegion": "bj", "dstAcl": "", "dstStorageClass": "STANDARD",
               "dstBucketStorageClass": "STANDARD", "dailyStartTime": 0, "dailyEndTime": 1439,
               "dstAk": LUM_AK, "dstSk": LUM_SK, "objectList": "objects.list",
               # One slice of the object list: the master pauses between slices.
               "sliceLines": max(1000, len(names))}
        with open(f"{work}/jobs.json", "w") as f:
            json.dump({"jobs": [job]}, f)
        cp = procs.start("control-plane", [
            f"{BUILD}/tools/control_plane_emulator/control_plane_emulator", f"--jobs={work}/jobs.json",
            f"--public-key={ROOT}/examples/demo/worker_key.pub.pem",
            f"--credentials={AGENT_AK}:{AGENT_SK}"])[1]
        rpc_port = free_port()
        homes = {}
        for role in ("agent", "worker"):
            home = f"{work}/tarn-{role}"
            os.makedirs(home)
            with open(f"{home}/agent.conf", "w") as f:
                f.write(agent_conf(settings, home, role, cp, rpc_port))
            homes[role] = home
        agent_bin = f"{BUILD}/src/agent_main/tarn-agent"
        requests_before = source_requests(src)
        started, started_wall = time.monotonic(), time.time()
        master, _ = procs.start("tarn-master", [agent_bin, "-c", homes["agent"]], listening=False)
        # A worker gives up when its master does not answer, so it starts
        # once the master listens.
        while not listening(rpc_port):
            if master.poll() is not None or time.monotonic() - started > 30:
                raise SystemExit(f"tarn master did not listen; see {work}")
            time.sleep(0.01)
        worker, _ = procs.start("tarn-worker", [agent_bin, "-c", homes["worker"]], listening=False)
        done = failed = 0
        last_error = None
        while True:
            for p, what in ((master, "master"), (worker, "worker")):
                if p.poll() is not None:
                    raise SystemExit(f"tarn {what} ended early; see {work}")
            try:
                jobs = get_json(f"http://127.0.0.1:{rpc_port}/status.json")["jobs"]
                done = sum(j["objectsDone"] for j in jobs)
                failed = sum(j["objectsFailed"] for j in jobs)
                # Done when every object of the list is: the master may
                # notice the end of its dispatch a round later.
                if done + failed >= len(names):
                    break
            except OSError as e:
                last_error = e  # the master is not listening yet
            if time.monotonic() - started > settings.timeout:
                raise SystemExit(f"tarn: no end after {settings.timeout} s ({done} done, status: "
                                 f"{last_error}); see {work}")
            time.sleep(0.02)
        whole = time.monotonic() - started
        mem = {"master": vm_hwm_kib(master.pid), "worker": vm_hwm_kib(worker.pid)}
        cpu_parts = {"master": cpu_seconds(master.pid), "worker": cpu_seconds(worker.pid)}
        cpu = sum(cpu_parts.values())
        transfer, lead = transfer_window(lum, started_wall)
        requests = requests_between(requests_before, source_requests(src))
    finally:
        procs.stop_all()
    problem = f"{failed} objects failed" if failed else verify(f"{work}/lum-tarn", f"{work}/src", names, size)
    shutil.rmtree(f"{work}/lum-tarn", ignore_errors=True)
    return {"transfer": transfer, "whole": whole, "lead": lead, "memKiB": mem, "cpu": cpu, "cpuParts": cpu_parts,
            "sourceRequests": requests, "problem": problem}


def rclone_conf(path, src, dst):
    def remote(name, endpoint, ak, sk):
        return (f"[{name}]\ntype = s3\nprovider = Other\naccess_key_id = {ak}\n"
                f"secret_access_key = {sk}\nendpoint = http://{endpoint}\nregion = {REGION}\n"
                "force_path_style = true\nlist_version = 2\nno_check_bucket = true\n\n")
    with open(path, "w") as f:
        f.write(remote("src", src, SRC_AK, SRC_SK) + remote("dst", dst, S3W_AK, S3W_SK))


def rclone_env():
    # Only the configuration file speaks to rclone: no AWS_* settings of the
    # calling environment (profiles, keys, CA bundles) reach it.
    return {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}


def run_rclone(settings, work, src, names, size):
    procs = Procs(work)
    try:
        lum = start_lum(procs, "lum-rclone", f"{work}/lum-rclone", [f"--s3-credentials={S3W_AK}:{S3W_SK}",
                                                                     f"--s3-region={REGION}"])
        conf = f"{work}/rclone.conf"
        rclone_conf(conf, src, lum)
        c = settings.max_concurrency
        argv = ["rclone", "--config", conf, "copy", f"src:{SRC_BUCKET}", f"dst:{DST_BUCKET}", "--checksum",
                f"--transfers={c}", f"--checkers={c}", f"--s3-upload-concurrency={settings.multi}",
                f"--s3-chunk-size={settings.block}B",
                # Tarn sends an object in parts when it is larger than a block.
                f"--s3-upload-cutoff={settings.block + 1}B",
                "--retries=1", "--stats=0", "-q"]
        requests_before = source_requests(src)
        with open(f"{work}/rclone.out", "w") as out:
            started, started_wall = time.monotonic(), time.time()
            p = subprocess.Popen(argv, stdout=out, stderr=out, env=rclone_env())
            _, status, usage = os.wait4(p.pid, 0)
            whole = time.monotonic() - started
            p.returncode = os.waitstatus_to_exitcode(status)
        transfer, lead = transfer_window(lum, started_wall)
        requests = requests_between(requests_before, source_requests(src))
    finally:
        procs.stop_all()
    problem = f"rclone exited with {p.returncode}; see {work}/rclone.out" if p.returncode else ""
    problem = problem or verify(f"{work}/lum-rclone", f"{work}/src", names, size)
    shutil.rmtree(f"{work}/lum-rclone", ignore_errors=True)
    return {"transfer": transfer, "whole": whole, "lead": lead, "memKiB": {"rclone": usage.ru_maxrss},
            "cpu": usage.ru_utime + usage.ru_stime, "sourceRequests": requests, "problem": problem}


def many_objects_root(count, size):
    """Where a case of many objects keeps its files: /dev/shm when the source
    and one destination store take at most half of its free space. A disk
    mounted with online discard removes small files a few hundred a second,
    which would make cleaning up after 100,000 objects (three times: the
    source and both destinations) take longer than copying them."""
    try:
        st = os.statvfs("/dev/shm")
        if 2 * count * (size + 8 * KIB) <= st.f_bavail * st.f_frsize // 2:
            return tempfile.mkdtemp(prefix="tarn-compare-", dir="/dev/shm")
    except OSError:
        pass
    return None


def run_case(settings, work, count, size):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    names = make_data(f"{work}/src", count, size)
    procs = Procs(work)
    try:
        src = procs.start("source", [f"{BUILD}/tools/source_emulator/source_emulator", f"--root={work}/src",
                                     "--dialect=s3", f"--credentials={SRC_AK}:{SRC_SK}", f"--region={REGION}",
                                     "--threads=128"])[1]
        # One listing first: the source computes each object's ETag once, so
        # neither side pays for it in its run.
        rclone_conf(f"{work}/warm.conf", src, src)
        subprocess.run(["rclone", "--config", f"{work}/warm.conf", "lsf", f"src:{SRC_BUCKET}"], check=True,
                       stdout=subprocess.DEVNULL, env=rclone_env())
        tarn = run_tarn(settings, work, src, names, size)
        rclone = run_rclone(settings, work, src, names, size)
    finally:
        procs.stop_all()
    shutil.rmtree(f"{work}/src", ignore_errors=True)
    return tarn, rclone


def rates(count, size, secs):
    return count / secs, count * size / 1e6 / secs


def num(x):
    return f"{x:.1f}" if x >= 100 else f"{x:.3g}"


def report(results):
    head = (f"{'case':<15} {'side':<7} {'xfer obj/s':>11} {'xfer MB/s':>10} {'job obj/s':>10} "
            f"{'job MB/s':>9} {'peak MiB':>9} {'CPU s':>7} {'CPU ms/obj':>10} {'src req/obj':>11}  note")
    print(head)
    print("-" * len(head))
    for name, count, size, tarn, rclone in results:
        rows = []
        for side, r in (("Tarn", tarn), ("rclone", rclone)):
            xo, xm = rates(count, size, r["transfer"])
            jo, jm = rates(count, size, r["whole"])
            peak = sum(r["memKiB"].values()) / 1024
            req = r["sourceRequests"]
            per_obj = sum(req.values()) / count
            note = (f"first write after {r['lead']:.1f} s; source {req['GET']} GET + {req['HEAD']} HEAD"
                    + (f" + {req['other']} other" if req["other"] else ""))
            if side == "Tarn":
                note += (f"; master {r['memKiB']['master'] / 1024:.1f} + "
                         f"worker {r['memKiB']['worker'] / 1024:.1f} MiB, "
                         f"{r['cpuParts']['master']:.1f} + {r['cpuParts']['worker']:.1f} CPU s")
            if r["problem"]:
                note = "VOID: " + r["problem"]
            cpu_ms = r["cpu"] * 1000 / count
            rows.append((xo, xm, jo, jm, peak, r["cpu"], cpu_ms, per_obj))
            print(f"{name if side == 'Tarn' else '':<15} {side:<7} {num(xo):>11} {num(xm):>10} {num(jo):>10} "
                  f"{num(jm):>9} {peak:>9.1f} {r['cpu']:>7.1f} {num(cpu_ms):>10} {per_obj:>11.3f}  {note}")
        t, r = rows
        if tarn["problem"] or rclone["problem"]:
            print(f"{'':<15} {'T/r':<7} void: an object is missing or differs")
        else:
            print(f"{'':<15} {'T/r':<7} {t[0] / r[0]:>11.2f} {t[1] / r[1]:>10.2f} {t[2] / r[2]:>10.2f} "
                  f"{t[3] / r[3]:>9.2f} {t[4] / r[4]:>9.2f} {t[5] / r[5]:>7.2f} {t[6] / r[6]:>10.2f} "
                  f"{t[7] / max(r[7], 1e-9):>11.2f}")
    print("T/r = Tarn / rclone: above 1 is faster for the rates; below 1 is less memory for the peak\n"
          "and less processor time (CPU s: user + system seconds of the copier's own processes,\n"
          "the Tarn master and worker or rclone; the emulators' share is not counted).\n"
          "src req/obj: requests the source took during the side's whole job (object reads, HEADs\n"
          "and listings) per object of the case.")


def main():
    global BUILD
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--cases", default="", help="run only the case of this name, or those whose name holds this text")
    ap.add_argument("--work-dir", default="", help="where data and stores go (default: a new /tmp dir)")
    ap.add_argument("--json", default="", help="also write the figures to this file")
    args = ap.parse_args()
    BUILD = os.path.abspath(args.build_dir)
    settings = Settings(os.environ.get("TARN_BENCH_QUICK", "") not in ("", "0"))
    if shutil.which("rclone") is None:
        print("compare: rclone is not installed (bash scripts/install-deps.sh bench)", file=sys.stderr)
        return 2
    for b in ("src/agent_main/tarn-agent", "tools/lum_emulator/lum_emulator",
              "tools/source_emulator/source_emulator", "tools/control_plane_emulator/control_plane_emulator"):
        if not os.access(f"{BUILD}/{b}", os.X_OK):
            print(f"compare: {BUILD}/{b} is not built", file=sys.stderr)
            return 2
    work_root = args.work_dir or tempfile.mkdtemp(prefix="tarn-compare-")
    print(f"Tarn beside rclone: MaxConcurrency = --transfers = --checkers = {settings.max_concurrency}, "
          f"MultiMaxConcurrency = --s3-upload-concurrency = {settings.multi}, "
          f"BlockSize = --s3-chunk-size = {settings.block // MIB} MiB"
          + (" (quick)" if settings.quick else ""), flush=True)
    results = []
    # A case's exact name runs only that case ("10000 x 4 KiB" is also part of
    # "100000 x 4 KiB"); any other text runs every case whose name holds it.
    chosen = [c for c in settings.cases if c[0] == args.cases] or \
        [c for c in settings.cases if args.cases in c[0]]
    for name, count, size in chosen:
        print(f"== {name}", flush=True)
        case_root = None if args.work_dir or count < MANY_OBJECTS else many_objects_root(count, size)
        try:
            tarn, rclone = run_case(settings, os.path.join(case_root or work_root, "case"), count, size)
        finally:
            if case_root:
                shutil.rmtree(case_root, ignore_errors=True)
        results.append((name, count, size, tarn, rclone))
    report(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"case": n, "objects": c, "size": s, "tarn": t, "rclone": r}
                       for n, c, s, t, r in results], f, indent=2)
    if not args.work_dir:
        shutil.rmtree(work_root, ignore_errors=True)
    return 1 if any(t["problem"] or r["problem"] for _, _, _, t, r in results) else 0


BUILD = ""

if __name__ == "__main__":
    sys.exit(main())
