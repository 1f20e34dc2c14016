#!/usr/bin/env python3
"""Peak memory of a worker whose source ignores Range.

Runs one tarn-agent (master with a worker inside) on an S3 job of large
objects read in parts, twice: once against a well-behaved S3 source_emulator
and once against one that answers every ranged GET with the whole object
(200). Prints the agent's peak resident memory (VmHWM) in both runs beside
the bound the configuration sets for object bytes in flight
(MaxConcurrency x MultiMaxConcurrency x BlockSize), and checks that the
hostile run wrote nothing to LUM and reported every object failed.

Usage: bench/mig_worker/source_memory.py BUILD_DIR [--objects N] [--size-mib M]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import Procs, free_port, status, write_object  # noqa: E402

LUM_AK, LUM_SK = "bench-lum-ak", "bench-lum-sk"
AGENT_AK, AGENT_SK = "bench-agent-ak", "bench-agent-sk"
S3_AK, S3_SK = "bench-s3-ak", "bench-s3-sk"
BLOCK = 8 << 20
MAX_CONCURRENCY, MULTI = 4, 4


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def run(build, work, objects, size, hostile):
    shutil.rmtree(work, ignore_errors=True)
    for d in ("s3/bkt", "lum-data", "log", "data"):
        os.makedirs(os.path.join(work, d))
    import random
    rng = random.Random(7)
    names = [f"big-{i:03d}.bin" for i in range(objects)]
    for n in names:
        write_object(os.path.join(work, "s3/bkt", n), size, rng)
    procs = Procs(work)
    try:
        _, lum = procs.start("lum_emulator", [
            f"{build}/tools/lum_emulator/lum_emulator", f"--credentials={LUM_AK}:{LUM_SK}",
            "--bucket=dst", "--allow-anonymous", f"--data-dir={work}/lum-data"])
        flags = [f"{build}/tools/source_emulator/source_emulator", f"--root={work}/s3",
                 "--dialect=s3", f"--credentials={S3_AK}:{S3_SK}"]
        if hostile:
            flags.append("--ignore-range")
        _, s3 = procs.start("source_emulator", flags)
        with open(os.path.join(work, "s3.list"), "w") as f:
            for n in names:
                f.write(f"{n} STANDARD {size}\n")
        job = {"name": "big objects", "taskId": "bench-s3", "runningStatus": 2, "strategy": 0,
               "srcProvider": "S3", "srcBucket": "bkt", "srcEndpoint": f"http://{s3}",
               "srcRegion": "us-east-1", "srcAk": S3_AK, "srcSk": S3_SK, "dstBucket": "dst",
               "dstEndpoint": lum, "dstRegion": "bj", "dstAcl": "", "dstStorageClass": "STANDARD",
               "dstBucketStorageClass": "STANDARD", "dailyStartTime": 0, "dailyEndTime": 1439,
               "dstAk": LUM_AK, "dstSk": LUM_SK, "objectList": "s3.list", "sliceLines": 1000}
        with open(os.path.join(work, "jobs.json"), "w") as f:
            json.dump({"jobs": [job]}, f)
        _, cp = procs.start("control_plane_emulator", [
            f"{build}/tools/control_plane_emulator/control_plane_emulator",
            f"--jobs={work}/jobs.json", f"--public-key={ROOT}/examples/demo/worker_key.pub.pem",
            f"--credentials={AGENT_AK}:{AGENT_SK}"])
        conf = open(os.path.join(ROOT, "examples/demo/agent.conf")).read()
        conf = (conf.replace("@RUN_DIR@", work).replace("@CONTROL_PLANE@", cp)
                .replace("@RPC_PORT@", str(free_port()))
                .replace("@PRIVATE_KEY@", os.path.join(ROOT, "examples/demo/worker_key.pem"))
                .replace("@AGENT_AK@", AGENT_AK).replace("@AGENT_SK@", AGENT_SK)
                .replace("@BLOCK_SIZE@", str(BLOCK))
                .replace("MaxConcurrency = 32", f"MaxConcurrency = {MAX_CONCURRENCY}")
                .replace("MultiMaxConcurrency = 4", f"MultiMaxConcurrency = {MULTI}"))
        with open(os.path.join(work, "agent.conf"), "w") as f:
            f.write(conf)
        agent, _ = procs.start("tarn-agent", [f"{build}/src/agent_main/tarn-agent", "-c", work],
                               listening=False)
        started = time.time()
        while True:
            if agent.poll() is not None:
                raise SystemExit(f"tarn-agent ended early; see {work}")
            j = status(cp)["jobs"][0]
            if j["dispatchDone"] and j["finishedCount"] + j["failedCount"] >= objects:
                break
            if time.time() - started > 600:
                raise SystemExit(f"no end after 600 s; see {work}")
            time.sleep(0.2)
        peak = vm_hwm_kib(agent.pid)
        return peak, j, time.time() - started
    finally:
        procs.stop_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--objects", type=int, default=8)
    ap.add_argument("--size-mib", type=int, default=48)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    size = args.size_mib << 20
    bound_mib = MAX_CONCURRENCY * MULTI * BLOCK >> 20
    work = tempfile.mkdtemp(prefix="tarn-source-memory-")
    print(f"{args.objects} objects of {args.size_mib} MiB, BlockSize {BLOCK >> 20} MiB, "
          f"MaxConcurrency {MAX_CONCURRENCY}, MultiMaxConcurrency {MULTI}: "
          f"object bytes in flight bounded by {bound_mib} MiB")
    ok = True
    for hostile in (False, True):
        peak, job, secs = run(build, os.path.join(work, "run"), args.objects, size, hostile)
        what = "source ignoring Range" if hostile else "well-behaved source "
        print(f"{what}: peak RSS {peak / 1024:7.1f} MiB ({peak / 1024 / bound_mib:.2f} x bound), "
              f"finished {job['finishedCount']}, failed {job['failedCount']}, {secs:.1f} s")
        if hostile:
            reasons = {f["errInfo"] for f in job["failedObjects"]}
            print(f"  failure texts: {sorted(reasons)[:3]}")
            ok = ok and job["finishedCount"] == 0 and peak / 1024 <= 2 * bound_mib
        else:
            ok = ok and job["failedCount"] == 0
    shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
