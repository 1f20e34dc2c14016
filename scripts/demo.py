#!/usr/bin/env python3
"""The whole local migration, start to finish.

Generates a sample data set, serves it as plain HTTP URLs, from a local LUM
bucket and from one source_emulator per object-store kind (each speaking its
store's protocol and checking signatures), defines one job per source kind in
control_plane_emulator, runs one tarn-agent (master with a worker inside;
with --workers N, a master alone and N worker processes), shows each job's
progress from the master's status page (objects as workers finish them), then
checks every object in the destination bucket byte for byte against its
source and shuts everything down.

Usage: scripts/demo.py BUILD_DIR RUN_DIR [--objects N] [--workers N]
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


class Progress:
    """Each job's progress as workers finish objects, from the master's
    /status.json; from the control plane's recorded reports while the master
    is not listening yet, or for good when the master has no status page."""

    def __init__(self, master):
        self.url = f"http://{master}/status.json"
        self.has_page = True

    def master_status(self):
        """The master's status document, or None when it has none (yet)."""
        if not self.has_page:
            return None
        try:
            with urllib.request.urlopen(self.url, timeout=10) as resp:
                return json.load(resp)
        except urllib.error.HTTPError as e:
            if e.code == 404:
                self.has_page = False
            return None
        except (urllib.error.URLError, OSError, ValueError):
            return None

    def jobs(self, cp_status):
        """(per job id: (done, failed, bytes, bytes per second), master status)."""
        st = self.master_status()
        if st is not None:
            return {j["id"]: (j["objectsDone"], j["objectsFailed"], j["bytesDone"],
                              j["bytesPerSecond"]) for j in st["jobs"]}, st
        return {j["taskId"]: (j["finishedCount"], j["failedCount"], j["totalBytes"], None)
                for j in cp_status["jobs"]}, None


def bar(done, failed, total, nbytes, rate, width=30):
    filled = int(width * (done + failed) / total) if total else width
    return (f"\r[{'#' * filled}{'.' * (width - filled)}] {done + failed}/{total} objects "
            f"({failed} failed)  {nbytes / 2**20:8.1f} MiB  {rate / 2**20:6.1f} MiB/s ")


# The store kinds read through source_emulator, one store per kind:
# (provider, dialect, bucket, region, endpoint host, job name). An empty host
# means the emulator's own 127.0.0.1 address (path style); a *.localhost host
# gives virtual-host addressing with no resolver set-up. Kodo's endpoint is
# the bucket's download domain; its file information comes from the host in
# TARN_KODO_RS_HOST, which the demo points at the same emulator.
STORE_KINDS = [
    ("S3", "s3", "s3-src", "eu-central-1", "", "S3 backups"),
    ("KS3", "ks3", "ks3-src", "", "localhost", "KS3 media"),
    ("OSS", "oss", "oss-src", "cn-hangzhou", "oss-cn-hangzhou.localhost", "OSS logs"),
    ("COS", "cos", "cossrc-1250000000", "", "cos.localhost", "COS images"),
    ("OBS", "obs", "obs-src", "", "localhost", "OBS reports"),
    ("TOS", "tos", "tos-src", "cn-beijing", "localhost", "TOS videos"),
    ("KODO", "kodo", "kodo-src", "", "kodo-src.localhost", "Kodo downloads"),
    ("FDS", "fds", "fds-src", "", "", "FDS datasets"),
]
SRC_AK_SUFFIX, SRC_SK = "-demo-ak", "demo-source-secret/0123456789"


def worker_counts(master_st):
    """One text per connected worker: its address and its tasks."""
    return [f"{w['peer']}: {w['completed']} completed, {w['failed']} failed, "
            f"{w['handedOut']} handed out" for w in (master_st or {}).get("workers", [])]


def fleet_line(master_st):
    """The fleet's rate beside the dispatch bound, from the status page."""
    f = (master_st or {}).get("fleet")
    if not f:
        return None
    text = (f"  fleet: {f['objectsPerSecond']:.0f} objects/s, "
            f"{f['bytesPerSecond'] / 2**20:.1f} MiB/s over the last 30 s")
    b = f.get("dispatchBound")
    if b:
        text += f"; dispatch bound {b['tasksPerSecond']:.0f} tasks/s (set by {b['setBy']})"
    return text


def show(jobs, progress, master_st, started, first):
    """One progress line per job (and one per worker), redrawn in place on a
    terminal."""
    lines = []
    for job_id, name, total in jobs:
        done, failed, nbytes, rate = progress.get(job_id, (0, 0, 0, None))
        if rate is None:
            rate = nbytes / max(time.time() - started, 1e-6)
        lines.append(f"{name:<14} " + bar(done, failed, total, nbytes, rate).lstrip("\r"))
    if master_st is not None:
        lines += [f"  worker {w}" for w in worker_counts(master_st)]
        fleet = fleet_line(master_st)
        if fleet:
            lines.append(fleet)
    if sys.stdout.isatty():
        if not first:
            sys.stdout.write(f"\x1b[{len(lines)}F")
        sys.stdout.write("".join(line + "\x1b[K\n" for line in lines))
    else:
        sys.stdout.write("\n".join(lines) + "\n\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("run_dir")
    ap.add_argument("--objects", type=int, default=300, help="objects per job")
    ap.add_argument("--timeout", type=int, default=900, help="seconds without progress before giving up")
    ap.add_argument("--workers", type=int, default=0,
                    help="worker processes beside a master alone (0: one process, master and worker)")
    args = ap.parse_args()

    build, run = os.path.abspath(args.build_dir), os.path.abspath(args.run_dir)
    shutil.rmtree(run, ignore_errors=True)
    for d in ("source", "lum-src", "lum-data", "log", "data", "stores"):
        os.makedirs(os.path.join(run, d))
    rng = random.Random(20261215)
    kinds = 2 + len(STORE_KINDS)

    log(f"Generating {kinds * args.objects} objects for {kinds} jobs in {run} ...")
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
    store_objects = {}  # dialect -> [(name, size, path)]
    for _, dialect, bucket, _, _, _ in STORE_KINDS:
        objs = []
        for i, size in enumerate(sizes(args.objects, rng)):
            name = f"{dialect}/{2020 + i % 3}/file {i:05d}+v{i % 7}.dat"
            path = os.path.join(run, "stores", dialect, bucket, name)
            write_object(path, size, rng)
            objs.append((name, size, path))
        store_objects[dialect] = objs

    procs = Procs(run)
    ok = False
    try:
        _, lum = procs.start("lum_emulator", [
            f"{build}/tools/lum_emulator/lum_emulator", f"--credentials={LUM_AK}:{LUM_SK}",
            f"--bucket={SRC_BUCKET}", f"--bucket={DST_BUCKET}", "--allow-anonymous",
            f"--data-dir={run}/lum-data"])
        _, src = procs.start("source_emulator", [
            f"{build}/tools/source_emulator/source_emulator", f"--root={run}/source"])
        stores = {}
        for _, dialect, _, region, _, _ in STORE_KINDS:
            argv = [f"{build}/tools/source_emulator/source_emulator", f"--dialect={dialect}",
                    f"--root={run}/stores/{dialect}", f"--credentials={dialect}{SRC_AK_SUFFIX}:{SRC_SK}"]
            if region:
                argv.append(f"--region={region}")
            _, stores[dialect] = procs.start(f"source_emulator-{dialect}", argv)
        log(f"LUM on {lum}, HTTP source on {src}, "
            + ", ".join(f"{d} on {a}" for d, a in stores.items()) + "; loading the LUM source bucket ...")
        for name, _, path in lum_objects:
            put_anonymous(lum, SRC_BUCKET, name, path)

        def write_list(file_name, lines):
            with open(os.path.join(run, file_name), "w") as f:
                f.writelines(line + "\n" for line in lines)

        write_list("http.list", (f"http://{src}/{name} STANDARD {size}" for name, size, _ in http_objects))
        write_list("lum.list", (f"{urllib.parse.quote_plus(name)} STANDARD {size}"
                                for name, size, _ in lum_objects))
        common = {"runningStatus": 2, "strategy": 0, "dstBucket": DST_BUCKET, "dstEndpoint": lum,
                  "dstRegion": "bj", "dstAcl": "", "dstStorageClass": "STANDARD",
                  "dstBucketStorageClass": "STANDARD", "dailyStartTime": 0, "dailyEndTime": 1439,
                  "dstAk": LUM_AK, "dstSk": LUM_SK, "sliceLines": 1000}
        jobs = [
            dict(common, name="web assets", taskId="demo-http", srcProvider="HTTP",
                 urlList=f"http://{src}/", dstPrefix="from-http", objectList="http.list",
                 agentNamesSliceFile=True),
            dict(common, name="photo archive", taskId="demo-lum", srcProvider="LUM",
                 srcBucket=SRC_BUCKET, srcEndpoint=lum, srcRegion="bj", srcAk=LUM_AK,
                 srcSk=LUM_SK, dstPrefix="from-lum", objectList="lum.list"),
        ]
        expected = [("from-http/", http_objects), ("from-lum/", lum_objects)]
        for provider, dialect, bucket, region, host, name in STORE_KINDS:
            port = stores[dialect].rsplit(":", 1)[1]
            endpoint = f"http://{host}:{port}" if host else f"http://{stores[dialect]}"
            write_list(f"{dialect}.list", (f"{urllib.parse.quote_plus(n)} STANDARD {size}"
                                           for n, size, _ in store_objects[dialect]))
            jobs.append(dict(common, name=name, taskId=f"demo-{dialect}", srcProvider=provider,
                             srcBucket=bucket, srcEndpoint=endpoint, srcRegion=region,
                             srcAk=f"{dialect}{SRC_AK_SUFFIX}", srcSk=SRC_SK,
                             dstPrefix=f"from-{dialect}", objectList=f"{dialect}.list"))
            expected.append((f"from-{dialect}/", store_objects[dialect]))
        with open(os.path.join(run, "jobs.json"), "w") as f:
            json.dump({"jobs": jobs}, f, indent=2)
        _, cp = procs.start("control_plane_emulator", [
            f"{build}/tools/control_plane_emulator/control_plane_emulator",
            f"--jobs={run}/jobs.json", f"--public-key={ROOT}/examples/demo/worker_key.pub.pem",
            f"--credentials={AGENT_AK}:{AGENT_SK}"])

        rpc_port = free_port()
        conf = open(os.path.join(ROOT, "examples/demo/agent.conf")).read()
        # A private key readable by others draws a warning: use a private copy.
        key = os.path.join(run, "worker_key.pem")
        shutil.copy(os.path.join(ROOT, "examples/demo/worker_key.pem"), key)
        os.chmod(key, 0o600)
        conf = (conf.replace("@RUN_DIR@", run).replace("@CONTROL_PLANE@", cp)
                .replace("@RPC_PORT@", str(rpc_port))
                .replace("@PRIVATE_KEY@", key)
                .replace("@AGENT_AK@", AGENT_AK).replace("@AGENT_SK@", AGENT_SK)
                .replace("@BLOCK_SIZE@", str(BLOCK_SIZE)))
        if args.workers > 0:
            conf = set_key(conf, "MixWoker", "false")
        with open(os.path.join(run, "agent.conf"), "w") as f:
            f.write(conf)
        os.environ["TARN_KODO_RS_HOST"] = f"http://{stores['kodo']}"
        tarn_agent = f"{build}/src/agent_main/tarn-agent"
        role = "master" if args.workers > 0 else "master and worker"
        log(f"Control plane on {cp}; starting tarn-agent as {role} (logs in {run}/log) ...")
        agent, _ = procs.start("tarn-agent", [tarn_agent, "-c", run], listening=False)
        master = f"127.0.0.1:{rpc_port}"
        workers = []
        if args.workers > 0:
            # A worker that cannot reach its master at start does not start.
            wait_listening(master, agent, run)
            for k in range(1, args.workers + 1):
                wdir = os.path.join(run, f"worker-{k}")
                os.makedirs(wdir)
                wconf = set_key(set_key(conf, "Type", "worker"), "LogPath", f"{wdir}/log")
                with open(os.path.join(wdir, "agent.conf"), "w") as f:
                    f.write(wconf)
                p, _ = procs.start(f"tarn-agent-worker-{k}", [tarn_agent, "-c", wdir],
                                   listening=False)
                workers.append(p)
            log(f"Started {args.workers} worker processes (configurations and logs in "
                f"{run}/worker-N/)")
        log(f"Status page: http://{master}/status")
        tracker = Progress(master)

        shown = [(j["taskId"], j["name"], len(objs)) for j, (_, objs) in zip(jobs, expected)]
        total = sum(len(objs) for _, objs in expected)
        started = last_change = last_shown = time.time()
        last = None
        first = True
        # The copying phase, as the master sees it: from the first task at a
        # worker to the last object finished.
        copy_start = copy_end = None
        while True:
            if agent.poll() is not None:
                raise SystemExit(f"\ntarn-agent ended early (status {agent.returncode}); "
                                 f"see {run}/tarn-agent.out and {run}/log")
            for k, p in enumerate(workers, 1):
                if p.poll() is not None:
                    raise SystemExit(f"\nworker {k} ended early (status {p.returncode}); "
                                     f"see {run}/tarn-agent-worker-{k}.out and {run}/worker-{k}/log")
            st = status(cp)
            # Finished once the control plane has every object's report.
            reported = sum(j["finishedCount"] + j["failedCount"] for j in st["jobs"])
            finished = all(j["dispatchDone"] for j in st["jobs"]) and reported >= total
            progress, master_st = tracker.jobs(st)
            done = sum(p[0] for p in progress.values())
            failed = sum(p[1] for p in progress.values())
            now = time.time()
            if copy_start is None and (done + failed > 0 or
                                       (master_st or {}).get("pool", {}).get("online", 0) > 0):
                copy_start = now
            if copy_end is None and done + failed >= total:
                copy_end = now
            # On a terminal the lines are redrawn in place; elsewhere (a log)
            # a new set every 5 seconds.
            if finished or first or sys.stdout.isatty() or time.time() - last_shown >= 5:
                show(shown, progress, master_st, started, first)
                first, last_shown = False, time.time()
            if (done, failed, reported) != last:
                last, last_change = (done, failed, reported), time.time()
            if finished:
                break
            if time.time() - last_change > args.timeout:
                raise SystemExit(f"\nno progress for {args.timeout} s; see {run}/log")
            # Often enough for the bars to move smoothly while objects finish.
            time.sleep(0.2)
        elapsed = time.time() - started
        total_bytes = sum(size for _, objs in expected for _, size, _ in objs)
        log(f"All {total} objects ({total_bytes / 2**20:.1f} MiB) of {len(jobs)} jobs reported in "
            f"{elapsed:.1f} s end to end: {total / elapsed:.0f} objects/s, "
            f"{total_bytes / 2**20 / elapsed:.1f} MiB/s.")
        if copy_start is not None and copy_end is not None:
            copying = max(copy_end - copy_start, 0.2)  # the polling step
            log(f"Copying, from the first task at a worker to the last object finished: "
                f"{copying:.1f} s, {total / copying:.0f} objects/s, "
                f"{total_bytes / 2**20 / copying:.1f} MiB/s: this machine's speed. The rest is "
                f"the master's dispatch rounds (10 s apart) and its progress reports to the "
                f"control plane (every 10 s).")
        if args.workers > 0:
            counts = worker_counts(tracker.master_status())
            if counts:
                log(f"Work per worker, from the status page ({len(counts)} connected):")
            else:
                # No status page on this master: each worker's access log has
                # one line per object it finished.
                log("Work per worker, from their access logs:")
                counts = [f"worker {k}: {access_log_counts(os.path.join(run, f'worker-{k}', 'log'))}"
                          for k in range(1, args.workers + 1)]
            for line in counts:
                log(f"  {line}")
        log("Verifying every object in LUM ...")

        bad = []
        for prefix, objects in expected:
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
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def access_log_counts(log_dir):
    """Objects finished, as a text, from a worker's access log files."""
    ok = other = 0
    for name in os.listdir(log_dir):
        if name.startswith("worker.log") and ".wf" not in name:
            with open(os.path.join(log_dir, name), errors="replace") as f:
                for line in f:
                    if " status=LUM_OK " in line:
                        ok += 1
                    elif line.strip():
                        other += 1
    return f"{ok} completed, {other} other results"


def set_key(conf, key, value):
    """conf with the one line "key = ..." set to value."""
    lines = conf.splitlines(keepends=True)
    hits = [i for i, line in enumerate(lines) if line.split("=", 1)[0].strip() == key]
    if len(hits) != 1:
        raise SystemExit(f"examples/demo/agent.conf: expected one {key} line, found {len(hits)}")
    lines[hits[0]] = f"{key} = {value}\n"
    return "".join(lines)


def wait_listening(address, proc, run, timeout=60):
    """Waits until address accepts connections while proc runs."""
    host, port = address.rsplit(":", 1)
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"tarn-agent ended early (status {proc.returncode}); "
                             f"see {run}/tarn-agent.out and {run}/log")
        try:
            with socket.create_connection((host, int(port)), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise SystemExit(f"tarn-agent does not listen on {address} after {timeout} s; see {run}/log")


if __name__ == "__main__":
    sys.exit(main())
