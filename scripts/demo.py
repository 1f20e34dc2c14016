#!/usr/bin/env python3
"""The whole local migration, start to finish.

Generates a sample data set, serves it with source_emulator (plain HTTP URLs)
and with a local LUM bucket, defines a URL-list job and a LUM-to-LUM job in
control_plane_emulator, runs one tarn-agent (master with a worker inside),
shows the progress the agent reports, then checks every object in the
destination bucket byte for byte against its source and shuts everything down.

Usage: scripts/demo.py BUILD_DIR RUN_DIR [--objects N]
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LUM_AK, LUM_SK = "demo-lum-access-key", "demo-lum-secret-key"
AGENT_AK, AGENT_SK = "demo-agent-access-key", "demo-agent-secret-key"
SRC_BUCKET, DST_BUCKET = "demo-src", "demo-dst"
BLOCK_SIZE = 1 << 20  # parts of 1 MiB, so the larger objects go in parts


def log(msg):
    print(msg, flush=True)


class Procs:
    """The child processes of the demo; all are stopped on the way out."""

    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.children = []

    def start(self, name, argv, listening=True):
        out = open(os.path.join(self.run_dir, name + ".out"), "w")
        stdout = subprocess.PIPE if listening else out
        p = subprocess.Popen(argv, stdout=stdout, stderr=out, text=True)
        self.children.append((name, p))
        if not listening:
            return p, None
        line = p.stdout.readline().strip()
        if not line.startswith("LISTENING "):
            raise SystemExit(f"{name} did not start: {line!r} (see {out.name})")
        # Keep draining its standard output so it never blocks on a full pipe.
        subprocess.Popen(["cat"], stdin=p.stdout, stdout=out)
        return p, line.split(" ", 1)[1]

    def stop_all(self):
        for name, p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for name, p in reversed(self.children):
            try:
                p.wait(timeout=40)
            except subprocess.TimeoutExpired:
                p.kill()


def sizes(n, rng):
    """Mixed sizes: mostly small, some medium, a few above the part size."""
    out = []
    for i in range(n):
        r = rng.random()
        if r < 0.02:
            out.append(rng.randint(BLOCK_SIZE + 1, 4 * BLOCK_SIZE))
        elif r < 0.20:
            out.append(rng.randint(64 << 10, 900 << 10))
        elif r < 0.22:
            out.append(0)
        else:
            out.append(rng.randint(1, 64 << 10))
    return out


def write_object(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))


def put_anonymous(endpoint, bucket, name, path):
    with open(path, "rb") as f:
        data = f.read()
    url = f"http://{endpoint}/{bucket}/{urllib.parse.quote(name, safe='/')}"
    req = urllib.request.Request(url, data=data, method="PUT")
    req.add_header("Content-Length", str(len(data)))
    req.add_header("Content-Type", "application/octet-stream")
    with urllib.request.urlopen(req, timeout=30) as resp:
        resp.read()


def md5_file(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def get_md5(endpoint, bucket, name):
    url = f"http://{endpoint}/{bucket}/{urllib.parse.quote(name, safe='/')}"
    try:
        with urllib.request.urlopen(url, timeout=30) as resp:
            h = hashlib.md5()
            for chunk in iter(lambda: resp.read(1 << 20), b""):
                h.update(chunk)
            return h.hexdigest()
    except urllib.error.HTTPError as e:
        return f"HTTP {e.code}"


def status(cp):
    with urllib.request.urlopen(f"http://{cp}/status", timeout=10) as resp:
        return json.load(resp)


def bar(done, failed, total, nbytes, rate, width=30):
    filled = int(width * (done + failed) / total) if total else width
    return (f"\r[{'#' * filled}{'.' * (width - filled)}] {done + failed}/{total} objects "
            f"({failed} failed)  {nbytes / 2**20:8.1f} MiB  {rate / 2**20:6.1f} MiB/s ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("run_dir")
    ap.add_argument("--objects", type=int, default=1500, help="objects per job")
    ap.add_argument("--timeout", type=int, default=900, help="seconds without progress before giving up")
    args = ap.parse_args()

    build, run = os.path.abspath(args.build_dir), os.path.abspath(args.run_dir)
    shutil.rmtree(run, ignore_errors=True)
    for d in ("source", "lum-src", "lum-data", "log", "data"):
        os.makedirs(os.path.join(run, d))
    rng = random.Random(20261215)

    log(f"Generating {2 * args.objects} objects in {run} ...")
    http_objects = []  # (name, size, local path)
    for i, size in enumerate(sizes(args.objects, rng)):
        name = f"http-{i:05d}.bin"
        path = os.path.join(run, "source", name)
        write_object(path, size, rng)
        http_objects.append((name, size, path))
    lum_objects = []
    for i, size in enumerate(sizes(args.objects, rng)):
        name = f"photos/{2020 + i % 5}/img {i:05d}.jpg"
        path = os.path.join(run, "lum-src", f"{i:05d}.bin")
        write_object(path, size, rng)
        lum_objects.append((name, size, path))

    procs = Procs(run)
    ok = False
    try:
        _, lum = procs.start("lum_emulator", [
            f"{build}/tools/lum_emulator/lum_emulator", f"--credentials={LUM_AK}:{LUM_SK}",
            f"--bucket={SRC_BUCKET}", f"--bucket={DST_BUCKET}", "--allow-anonymous",
            f"--data-dir={run}/lum-data"])
        _, src = procs.start("source_emulator", [
            f"{build}/tools/source_emulator/source_emulator", f"--root={run}/source"])
        log(f"LUM on {lum}, HTTP source on {src}; loading the LUM source bucket ...")
        for name, _, path in lum_objects:
            put_anonymous(lum, SRC_BUCKET, name, path)

        with open(os.path.join(run, "http.list"), "w") as f:
            for name, size, _ in http_objects:
                f.write(f"http://{src}/{name} STANDARD {size}\n")
        with open(os.path.join(run, "lum.list"), "w") as f:
            for name, size, _ in lum_objects:
                f.write(f"{urllib.parse.quote_plus(name)} STANDARD {size}\n")
        common = {"runningStatus": 2, "strategy": 0, "dstBucket": DST_BUCKET, "dstEndpoint": lum,
                  "dstRegion": "bj", "dstAcl": "", "dstStorageClass": "STANDARD",
                  "dstBucketStorageClass": "STANDARD", "dailyStartTime": 0, "dailyEndTime": 1439,
                  "dstAk": LUM_AK, "dstSk": LUM_SK, "sliceLines": 500}
        jobs = {"jobs": [
            dict(common, name="web assets", taskId="demo-http", srcProvider="HTTP",
                 urlList=f"http://{src}/", dstPrefix="from-http", objectList="http.list",
                 agentNamesSliceFile=True),
            dict(common, name="photo archive", taskId="demo-lum", srcProvider="LUM",
                 srcBucket=SRC_BUCKET, srcEndpoint=lum, srcRegion="bj", srcAk=LUM_AK,
                 srcSk=LUM_SK, dstPrefix="from-lum", objectList="lum.list"),
        ]}
        with open(os.path.join(run, "jobs.json"), "w") as f:
            json.dump(jobs, f, indent=2)
        _, cp = procs.start("control_plane_emulator", [
            f"{build}/tools/control_plane_emulator/control_plane_emulator",
            f"--jobs={run}/jobs.json", f"--public-key={ROOT}/examples/demo/worker_key.pub.pem",
            f"--credentials={AGENT_AK}:{AGENT_SK}"])

        conf = open(os.path.join(ROOT, "examples/demo/agent.conf")).read()
        conf = (conf.replace("@RUN_DIR@", run).replace("@CONTROL_PLANE@", cp)
                .replace("@RPC_PORT@", str(free_port()))
                .replace("@PRIVATE_KEY@", os.path.join(ROOT, "examples/demo/worker_key.pem"))
                .replace("@AGENT_AK@", AGENT_AK).replace("@AGENT_SK@", AGENT_SK)
                .replace("@BLOCK_SIZE@", str(BLOCK_SIZE)))
        with open(os.path.join(run, "agent.conf"), "w") as f:
            f.write(conf)
        log(f"Control plane on {cp}; starting tarn-agent (logs in {run}/log) ...")
        agent, _ = procs.start("tarn-agent", [f"{build}/src/agent_main/tarn-agent", "-c", run],
                               listening=False)

        total = 2 * args.objects
        started = last_change = time.time()
        last = None
        while True:
            if agent.poll() is not None:
                raise SystemExit(f"\ntarn-agent ended early (status {agent.returncode}); "
                                 f"see {run}/tarn-agent.out and {run}/log")
            st = status(cp)
            done = sum(j["finishedCount"] for j in st["jobs"])
            failed = sum(j["failedCount"] for j in st["jobs"])
            nbytes = sum(j["totalBytes"] for j in st["jobs"])
            elapsed = max(time.time() - started, 1e-6)
            sys.stdout.write(bar(done, failed, total, nbytes, nbytes / elapsed))
            sys.stdout.flush()
            if (done, failed) != last:
                last, last_change = (done, failed), time.time()
            if all(j["dispatchDone"] for j in st["jobs"]) and done + failed >= total:
                break
            if time.time() - last_change > args.timeout:
                raise SystemExit(f"\nno progress for {args.timeout} s; see {run}/log")
            time.sleep(0.5)
        elapsed = time.time() - started
        log(f"\nAll {total} objects reported in {elapsed:.1f} s "
            f"({total / elapsed:.0f} objects/s). Verifying every object in LUM ...")

        bad = []
        for prefix, objects in (("from-http/", http_objects), ("from-lum/", lum_objects)):
            for name, _, path in objects:
                dst = prefix + name
                got = get_md5(lum, DST_BUCKET, dst)
                if got != md5_file(path):
                    bad.append(f"{dst}: {got}")
        failed_objects = [f for j in st["jobs"] for f in j["failedObjects"]]
        log(f"Summary: {total - len(bad)} of {total} objects identical in "
            f"{DST_BUCKET}; {len(failed_objects)} reported failed.")
        for line in bad[:10]:
            log(f"  mismatch: {line}")
        for f in failed_objects[:10]:
            log(f"  failed: {f['objectName']}: {f['errInfo']}")
        ok = not bad and not failed_objects
    finally:
        log("Shutting down ...")
        procs.stop_all()
    log("Demo finished: every object verified." if ok else "Demo FAILED.")
    return 0 if ok else 1


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    sys.exit(main())
