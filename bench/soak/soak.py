#!/usr/bin/env python3
"""Soak: one long job through a master and two worker processes.

One job of N objects (default 200,000; TARN_SOAK_OBJECTS=1000000 for the
full million) of 1-8 KiB each (random sizes and
bytes, seeded) goes from an S3 source_emulator through one master tarn-agent
(`Type = agent`) and two worker tarn-agents (`Type = worker`) into a
lum_emulator. Every --interval seconds (default 10) it samples each Tarn
process's resident memory (VmRSS), open file descriptors (/proc/PID/fd) and
threads, and the emulators' resident memory; at the end it prints the curve
and judges it flat: between the sample at 20 % of the objects done and the
one at 100 %, no process may grow beyond the noise margins

    RSS: max(RSS_MARGIN_MIB, 10 % of the 20 % value)   fds: 16   threads: 4

and every object must have arrived (all present with the right size; the
bytes of a sample of 256 compared by MD5 with the source's).

Usage: bench/soak/soak.py BUILD_DIR [--objects N] [--interval S] [--work-dir DIR]
         [--json FILE]
TARN_SOAK_OBJECTS=N sets the default of --objects. The work directory is
under /dev/shm when the stores fit in half of its free space, else under /tmp.
Exit status 1 when an
object is missing or differs, a process ended early, or a curve is not flat.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "compare"))
import compare  # noqa: E402  (the processes, configurations and store reading of the comparison)

KIB, MIB = 1 << 10, 1 << 20
RSS_MARGIN_MIB = 8
FD_MARGIN = 16
THREAD_MARGIN = 4
SAMPLE_CHECKS = 256
# Space per object for its source file and its stored copy (pages of 4 KiB
# for 1-8 KiB of data and the store's header).
BYTES_PER_OBJECT = 20 * KIB


def default_work_root(count):
    """/dev/shm when the stores take at most half of its free space: creating
    and removing a million small files there takes seconds, not the minutes a
    disk mounted with online discard takes."""
    try:
        st = os.statvfs("/dev/shm")
        if count * BYTES_PER_OBJECT <= st.f_bavail * st.f_frsize // 2:
            return "/dev/shm"
    except OSError:
        pass
    return None  # the default temporary directory


def make_data(src_dir, count, seed):
    """count objects of 1-8 KiB: (name, size) in list order. Their bytes are
    slices of one random pool at random offsets, so every object differs and
    writing a million of them takes a minute, not ten."""
    bucket = os.path.join(src_dir, compare.SRC_BUCKET)
    os.makedirs(bucket)
    rng = random.Random(seed)
    pool = rng.randbytes(16 * MIB)
    out = []
    for i in range(count):
        name = f"obj-{i:07d}.bin"
        size = rng.randint(KIB, 8 * KIB)
        at = rng.randrange(0, len(pool) - size)
        with open(os.path.join(bucket, name), "wb") as f:
            f.write(pool[at:at + size])
        out.append((name, size))
    return out


def proc_sample(pid):
    """(VmRSS KiB, open fds, threads) of a live process, or None."""
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    return rss, fds, threads


class Sampler:
    """Samples every process every `interval` seconds on its own thread; the
    done count comes from the caller (who polls the master)."""

    def __init__(self, tarn, emulators, interval):
        self.tarn = tarn            # name -> Popen
        self.emulators = emulators  # name -> Popen
        self.interval = interval
        self.done = 0
        self.samples = []
        self.started = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def take(self):
        s = {"t": time.monotonic() - self.started, "done": self.done, "tarn": {}, "emuRssKiB": {}}
        for name, p in self.tarn.items():
            s["tarn"][name] = proc_sample(p.pid)
        for name, p in self.emulators.items():
            v = proc_sample(p.pid)
            s["emuRssKiB"][name] = v[0] if v else 0
        self.samples.append(s)
        return s

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.wait(self.interval):
            self.take()


def mark(samples, count, fraction):
    """The first sample with at least fraction x count objects done."""
    for s in samples:
        if s["done"] >= fraction * count:
            return s
    return samples[-1]


def judge(samples, count):
    """Per process: the growth from the 20 % mark to the end, and whether it
    is within the margins. Returns (lines, flat)."""
    a, b = mark(samples, count, 0.2), samples[-1]
    lines, flat = [], True
    for name in b["tarn"]:
        va, vb = a["tarn"][name], b["tarn"][name]
        if va is None or vb is None:
            lines.append(f"{name}: no sample")
            flat = False
            continue
        rss_margin = max(RSS_MARGIN_MIB * 1024, va[0] // 10)
        d_rss, d_fd, d_thr = vb[0] - va[0], vb[1] - va[1], vb[2] - va[2]
        ok = d_rss <= rss_margin and d_fd <= FD_MARGIN and d_thr <= THREAD_MARGIN
        flat = flat and ok
        lines.append(f"{name:<8} RSS {va[0] / 1024:7.1f} -> {vb[0] / 1024:7.1f} MiB ({d_rss / 1024:+.1f}, "
                     f"margin {rss_margin / 1024:.1f}); fds {va[1]} -> {vb[1]} ({d_fd:+d}, margin {FD_MARGIN}); "
                     f"threads {va[2]} -> {vb[2]} ({d_thr:+d}, margin {THREAD_MARGIN}): "
                     + ("flat" if ok else "GROWS"))
    lines.insert(0, f"20 % mark: sample at {a['t']:.0f} s ({a['done']} done); 100 % mark: {b['t']:.0f} s "
                    f"({b['done']} done)")
    return lines, flat


def print_curve(samples, count):
    names = list(samples[0]["tarn"])
    emus = list(samples[0]["emuRssKiB"])
    head = f"{'s':>6} {'done':>8} {'%':>5}" + "".join(f" | {n + ' MiB/fd/thr':>22}" for n in names) + \
        " | emulators RSS MiB (" + ", ".join(emus) + ")"
    print(head)
    print("-" * len(head))
    for s in samples:
        row = f"{s['t']:>6.0f} {s['done']:>8} {100 * s['done'] / count:>5.1f}"
        for n in names:
            v = s["tarn"][n]
            row += f" | {'-':>22}" if v is None else f" | {v[0] / 1024:>10.1f} {v[1]:>5} {v[2]:>5}"
        row += " | " + ", ".join(f"{s['emuRssKiB'][e] / 1024:.0f}" for e in emus)
        print(row)


def verify(lum_dir, src_dir, objects):
    """'' when every object arrived whole, else what is wrong."""
    stored = compare.stored_objects(lum_dir)
    missing = [n for n, _ in objects if n not in stored]
    if missing:
        return f"{len(missing)} of {len(objects)} objects missing (first {missing[0]})"
    wrong = [n for n, size in objects if stored[n][0] != size]
    if wrong:
        return f"{len(wrong)} objects of the wrong size (first {wrong[0]})"
    for n, size in random.Random(5).sample(objects, min(len(objects), SAMPLE_CHECKS)):
        _, path, offset = stored[n]
        if compare.md5_range(path, offset, size) != compare.md5_range(
                os.path.join(src_dir, compare.SRC_BUCKET, n), 0, size):
            return f"{n}: the stored bytes differ from the source"
    return ""


def run(args, work):
    build = compare.BUILD
    t0 = time.monotonic()
    objects = make_data(f"{work}/src", args.objects, args.seed)
    total_bytes = sum(s for _, s in objects)
    print(f"data: {len(objects)} objects, {total_bytes / 1e6:.1f} MB, written in {time.monotonic() - t0:.0f} s",
          flush=True)
    with open(f"{work}/objects.list", "w") as f:
        for n, s in objects:
            f.write(f"{n} STANDARD {s}\n")
    job = {"name": "soak", "taskId": "soak-job", "runningStatus": 2, "strategy": 0,
           "srcProvider": "S3", "srcBucket": compare.SRC_BUCKET, "srcEndpoint": "",
           "srcRegion": compare.REGION, "srcAk": compare.SRC_AK, "srcSk": compare.SRC_SK,
           "dstBucket": compare.DST_BUCKET, "dstEndpoint": "", "dstRegion": "bj", "dstAcl": "",
           "dstStorageClass": "STANDARD", "dstBucketStorageClass": "STANDARD", "dailyStartTime": 0,
           "dailyEndTime": 1439, "dstAk": compare.LUM_AK, "dstSk": compare.LUM_SK, "objectList": "objects.list",
           "sliceLines": args.slice_lines}
    procs = compare.Procs(work)
    settings = compare.Settings(False)
    result = {"objects": len(objects), "bytes": total_bytes}
    sampler = None
    try:
        src_p, src = procs.start("source", [f"{build}/tools/source_emulator/source_emulator", f"--root={work}/src",
                                            "--dialect=s3", f"--credentials={compare.SRC_AK}:{compare.SRC_SK}",
                                            f"--region={compare.REGION}", "--threads=128"])
        lum_p, lum = procs.start("lum", [f"{build}/tools/lum_emulator/lum_emulator", f"--data-dir={work}/lum",
                                         f"--bucket={compare.DST_BUCKET}", "--threads=128",
                                         f"--credentials={compare.LUM_AK}:{compare.LUM_SK}"])
        job["srcEndpoint"], job["dstEndpoint"] = f"http://{src}", lum
        with open(f"{work}/jobs.json", "w") as f:
            json.dump({"jobs": [job]}, f)
        cp_p, cp = procs.start("control-plane", [
            f"{build}/tools/control_plane_emulator/control_plane_emulator", f"--jobs={work}/jobs.json",
            f"--public-key={compare.ROOT}/examples/demo/worker_key.pub.pem",
            f"--credentials={compare.AGENT_AK}:{compare.AGENT_SK}"])
        rpc_port = compare.free_port()
        agent_bin = f"{build}/src/agent_main/tarn-agent"
        homes = {}
        for name, role in (("master", "agent"), ("worker1", "worker"), ("worker2", "worker")):
            home = f"{work}/tarn-{name}"
            os.makedirs(home)
            with open(f"{home}/agent.conf", "w") as f:
                f.write(compare.agent_conf(settings, home, role, cp, rpc_port))
            homes[name] = home
        requests_before = compare.source_requests(src)
        started = time.monotonic()
        tarn = {"master": procs.start("tarn-master", [agent_bin, "-c", homes["master"]], listening=False)[0]}
        while not compare.listening(rpc_port):
            if tarn["master"].poll() is not None or time.monotonic() - started > 30:
                raise SystemExit(f"tarn master did not listen; see {work}")
            time.sleep(0.01)
        for name in ("worker1", "worker2"):
            tarn[name] = procs.start(f"tarn-{name}", [agent_bin, "-c", homes[name]], listening=False)[0]
        sampler = Sampler(tarn, {"source": src_p, "lum": lum_p, "control": cp_p}, args.interval)
        sampler.take()
        sampler.start()
        done = failed = 0
        next_line = 0.0
        while True:
            for name, p in tarn.items():
                if p.poll() is not None:
                    raise SystemExit(f"tarn {name} ended early (status {p.returncode}); see {work}")
            try:
                jobs = compare.get_json(f"http://127.0.0.1:{rpc_port}/status.json")["jobs"]
                done = sum(j["objectsDone"] for j in jobs)
                failed = sum(j["objectsFailed"] for j in jobs)
                sampler.done = done + failed
                if done + failed >= len(objects):
                    break
            except OSError:
                pass  # not listening yet, or busy for a moment
            now = time.monotonic() - started
            if now >= next_line:
                print(f"  {now:6.0f} s: {done} done, {failed} failed", flush=True)
                next_line = now + 60
            if now > args.timeout:
                raise SystemExit(f"soak: no end after {args.timeout} s ({done} done); see {work}")
            time.sleep(0.5)
        whole = time.monotonic() - started
        sampler.stop()
        sampler.take()  # the 100 % mark
        result["whole"] = whole
        result["failed"] = failed
        result["hwmKiB"] = {n: compare.vm_hwm_kib(p.pid) for n, p in tarn.items()}
        result["cpu"] = {n: compare.cpu_seconds(p.pid) for n, p in tarn.items()}
        result["emuHwmKiB"] = {n: compare.vm_hwm_kib(p.pid) for n, p in
                               (("source", src_p), ("lum", lum_p), ("control", cp_p))}
        result["sourceRequests"] = compare.requests_between(requests_before, compare.source_requests(src))
    finally:
        if sampler is not None and sampler._thread.is_alive():
            sampler.stop()
        procs.stop_all()
    result["samples"] = sampler.samples
    t0 = time.monotonic()
    result["problem"] = (f"{result['failed']} objects failed" if result["failed"]
                         else verify(f"{work}/lum", f"{work}/src", objects))
    result["verifySeconds"] = time.monotonic() - t0
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--objects", type=int, default=int(os.environ.get("TARN_SOAK_OBJECTS", "200000")))
    ap.add_argument("--interval", type=float, default=10.0, help="seconds between samples")
    ap.add_argument("--slice-lines", type=int, default=250000, help="lines per slice of the object list")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=4 * 3600, help="seconds the job may take")
    ap.add_argument("--work-dir", default="", help="where data and stores go (default: a new /tmp dir)")
    ap.add_argument("--json", default="", help="also write the figures and samples to this file")
    args = ap.parse_args()
    compare.BUILD = os.path.abspath(args.build_dir)
    for b in ("src/agent_main/tarn-agent", "tools/lum_emulator/lum_emulator",
              "tools/source_emulator/source_emulator", "tools/control_plane_emulator/control_plane_emulator"):
        if not os.access(f"{compare.BUILD}/{b}", os.X_OK):
            print(f"soak: {compare.BUILD}/{b} is not built", file=sys.stderr)
            return 2
    work = args.work_dir or tempfile.mkdtemp(prefix="tarn-soak-", dir=default_work_root(args.objects))
    if args.work_dir:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    print(f"Soak: {args.objects} objects of 1-8 KiB, one master and two workers (MaxConcurrency "
          f"{compare.Settings(False).max_concurrency} each), a sample every {args.interval:g} s; in {work}",
          flush=True)
    try:
        r = run(args, work)
    finally:
        if not args.work_dir:
            shutil.rmtree(work, ignore_errors=True)
    count = r["objects"]
    print_curve(r["samples"], count)
    lines, flat = judge(r["samples"], count)
    req = r["sourceRequests"]
    print(f"whole job: {r['whole']:.0f} s, {count / r['whole']:.0f} obj/s, {r['bytes'] / 1e6 / r['whole']:.2f} MB/s; "
          f"verified in {r['verifySeconds']:.0f} s")
    print(f"source requests per object: {sum(req.values()) / count:.3f} ({req['GET']} GET, {req['HEAD']} HEAD, "
          f"{req['other']} other)")
    print("peak (VmHWM) MiB: " + ", ".join(f"{n} {v / 1024:.1f}" for n, v in r["hwmKiB"].items())
          + "; emulators " + ", ".join(f"{n} {v / 1024:.0f}" for n, v in r["emuHwmKiB"].items()))
    print("CPU s: " + ", ".join(f"{n} {v:.0f}" for n, v in r["cpu"].items())
          + f" ({sum(r['cpu'].values()) * 1000 / count:.3f} ms per object)")
    print("\n".join(lines))
    print("objects: " + ("all arrived" if not r["problem"] else "FAILED: " + r["problem"]))
    print("soak: " + ("PASS" if flat and not r["problem"] else "FAIL"))
    if args.json:
        r["judgement"] = lines
        with open(args.json, "w") as f:
            json.dump(r, f, indent=1)
    return 0 if flat and not r["problem"] else 1


if __name__ == "__main__":
    sys.exit(main())
