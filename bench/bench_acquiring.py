"""Figures of runs being acquired, the watched folder and the quality-control report.

    python bench/bench_acquiring.py follow    [--scans 200 --interval 0.05 --poll 1.0]
        how long after a scan becomes complete Run.follow() gives it (the writer, the fixture tool,
        prints the steady-clock time of each scan it completes; CLOCK_MONOTONIC in both)
    python bench/bench_acquiring.py idle      [--seconds 60]
        CPU time of an idle follow (poll=1.0) and of an idle `tarnwick watch` over a folder of
        converted runs and one stalled acquisition, over the same minute
    python bench/bench_acquiring.py report    [--runs 100 --scans 2000 --distinct 2 --threads N]
        `tarnwick report` of N runs (hard links of a few distinct generated ones): wall time,
        the file's size, and how long Chromium takes to load and draw it

The fixture tool comes from TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture, the command
from the installed venv (as the tests find them). Nothing here is a test: run it by hand, on a
machine as quiet as you can get, and quote the conditions with the figures.
"""

import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))
COMMAND = pathlib.Path(os.environ.get("TARNWICK_COMMAND", pathlib.Path(sysconfig.get_path("scripts")) / "tarnwick"))
sys.path.insert(0, str(REPO / "tests" / "python"))


def spec(scans, points=2000):
    return {"stride": 220, "default_mass_cal": "typical",
            "contents": {"acquired_time": "2026-05-01T10:00:00Z"},
            "scans": [{"scan_id": 1 + i, "retention_time_min": 0.01 * i, "calibration_id": 2, "tic": 1.0 + i,
                       "profile": {"realistic": {"points": points, "seed": i + 1}}} for i in range(scans)]}


def writer(folder, spec_json, *args):
    process = subprocess.Popen([str(TOOL), "acquire", str(folder), "-", *map(str, args)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    process.stdin.write(json.dumps(spec_json))
    process.stdin.close()
    return process


def wait_for(path):
    while not os.path.exists(path):
        time.sleep(0.001)


def follow(args):
    import tarnwick

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / "run.d"
        w = writer(folder, spec(args.scans), "--interval", args.interval, "--log", "stdout")
        completed = {}
        reader = threading.Thread(target=lambda: completed.update(
            (json.loads(line)["scan"], json.loads(line)["t"]) for line in w.stdout))
        reader.start()
        wait_for(folder / "AcqData" / "Contents.xml")
        run = tarnwick.open(folder, threads=2)
        given = {s.index: time.monotonic() for s in run.follow(poll=args.poll)}
        w.wait()
        reader.join()
    lags = [given[i] - completed[i] for i in sorted(completed)]
    print(f"follow: {len(lags)} scans written every {args.interval} s, poll {args.poll} s: given after "
          f"median {statistics.median(lags) * 1e3:.1f} ms, max {max(lags) * 1e3:.1f} ms "
          f"(the target: at most poll + 50 ms = {(args.poll + 0.05) * 1e3:.0f} ms)")


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle(args):
    import tarnwick

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        data, out = tmp / "data", tmp / "out"
        data.mkdir()
        for i in range(args.runs):
            subprocess.run([str(TOOL), "realistic", str(data / f"done{i}.d"), "--scans", "20", "--points", "2000"],
                           check=True)
        writer(data / "stalled.d", spec(20), "--stop-after", "10").wait()
        watch = subprocess.Popen([str(COMMAND), "watch", str(data), "--out", str(out), "--poll", "2",
                                  "--settle", "1"], stdout=subprocess.PIPE, text=True)
        for _ in range(args.runs):
            watch.stdout.readline()  # each converted: from now on it is idle
        run = tarnwick.open(data / "stalled.d", threads=2)
        follower = run.follow(poll=1.0, timeout=args.seconds)
        for _ in range(10):
            next(follower)
        watch_before, self_before = cpu_of(watch.pid), resource.getrusage(resource.RUSAGE_SELF)
        start = time.monotonic()
        for _ in follower:
            pass
        seconds = time.monotonic() - start
        watch_cpu = cpu_of(watch.pid) - watch_before
        after = resource.getrusage(resource.RUSAGE_SELF)
        follow_cpu = (after.ru_utime - self_before.ru_utime) + (after.ru_stime - self_before.ru_stime)
        watch.terminate()
        watch.wait()
    print(f"idle over {seconds:.1f} s: follow (poll 1.0 s) {follow_cpu:.3f} s of CPU = "
          f"{100 * follow_cpu / seconds:.3f} % of a core; watch (poll 2 s, {args.runs} converted runs and a "
          f"stalled one) {watch_cpu:.3f} s = {100 * watch_cpu / seconds:.3f} % of a core")


def report(args):
    from browser import Browser

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        tmp = pathlib.Path(tmp)
        distinct = []
        for k in range(args.distinct):
            folder = tmp / "made" / f"made{k}.d"
            subprocess.run([str(TOOL), "realistic", str(folder), "--scans", str(args.scans), "--seed", str(k + 1)],
                           check=True)
            distinct.append(folder)
        runs = tmp / "study"
        for i in range(args.runs):
            # Hard links: a hundred runs on the disk of a few.
            for source in distinct[i % len(distinct)].rglob("*"):
                target = runs / f"run{i:03d}.d" / source.relative_to(distinct[i % len(distinct)])
                if source.is_dir():
                    target.mkdir(parents=True, exist_ok=True)
                else:
                    target.parent.mkdir(parents=True, exist_ok=True)
                    os.link(source, target)
        output = tmp / "report.html"
        best = None
        for _ in range(args.repeat):
            start = time.monotonic()
            subprocess.run([str(COMMAND), "report", str(runs), "-o", str(output), "--mz", "405", "--mz", "410",
                            "--mz", "415", "--threads", str(args.threads)], check=True, stdout=subprocess.DEVNULL)
            seconds = time.monotonic() - start
            best = seconds if best is None else min(best, seconds)
        size = output.stat().st_size
        with Browser() as browser:
            opened = []
            for _ in range(3):
                page = browser.load(output, allowed=tmp)
                assert page.console_errors == [], page.console_errors
                opened.append(page.evaluate("window.tarnwickReport.drawnAt") / 1e3)
                page.close()
    print(f"report: {args.runs} runs x {args.scans} scans (120,000-point profiles), 3 targets, --threads "
          f"{args.threads}: written in {best:.1f} s (best of {args.repeat}), {size / 1e6:.2f} MB, loaded and "
          f"drawn by Chromium in {min(opened):.2f} s (best of 3; headless, software rendering)")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    f = sub.add_parser("follow")
    f.add_argument("--scans", type=int, default=200)
    f.add_argument("--interval", type=float, default=0.05)
    f.add_argument("--poll", type=float, default=1.0)
    i = sub.add_parser("idle")
    i.add_argument("--seconds", type=float, default=60)
    i.add_argument("--runs", type=int, default=20)
    r = sub.add_parser("report")
    r.add_argument("--runs", type=int, default=100)
    r.add_argument("--scans", type=int, default=2000)
    r.add_argument("--distinct", type=int, default=2)
    r.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    r.add_argument("--repeat", type=int, default=3)
    r.add_argument("--dir", default=None, help="where the runs are generated (about 0.4 GB a distinct run)")
    args = parser.parse_args()
    {"follow": follow, "idle": idle, "report": report}[args.what](args)


if __name__ == "__main__":
    main()
