"""The lazy run on a long generated acquisition (by default 2,000 profile scans of 120,000 points,
about 400 MB on disk), every figure beside its reference, measured in the same run:

  1. Opening: tarnwick.open(p) time and resident memory above the interpreter (numpy imported),
     beside RawReader(p).
  2. Random access: run[i] at random positions, median time, beside the C++ decoding of that
     block alone (bench_run's decode_block, when the benchmark program is built).
  3. Whole-run passes with 1 and 2 threads: iterating the run, RawReader(p) (its cores set by the
     process's affinity) and `tarnwick convert --threads N`; the peak memory of iterating.
  4. Ion chromatograms: run.xic of 100 targets at 10 ppm over every scan beside a decode-only
     parallel pass; and the NumPy recipe over iter_spectra beside a one-thread decode pass.

Every variant runs in its own interpreter, so that each peak (ru_maxrss) is its own; the best
time of --repeat runs is reported, the variants taking turns so that a busy machine slows them
alike.

usage: python bench/bench_lazy_run.py [--folder DIR] [--scans 2000] [--points 120000] [--repeat 3]
The fixture tool is $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture, the command
$TARNWICK_COMMAND or build/cli/tarnwick, the C++ benchmark $TARNWICK_BENCH_RUN or
build-bench/bench/bench_run.
"""

import argparse
import json
import os
import pathlib
import random
import resource
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))
COMMAND = pathlib.Path(os.environ.get("TARNWICK_COMMAND", REPO / "build" / "cli" / "tarnwick"))
BENCH_RUN = pathlib.Path(os.environ.get("TARNWICK_BENCH_RUN", REPO / "build-bench" / "bench" / "bench_run"))

TARGETS = 100


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- One variant, in a child interpreter ------------------------------------------------------


def run_variant(variant, path):
    import numpy
    import tarnwick

    base = rss_mib()
    if variant == "idle":
        return {"seconds": 0.0}
    if variant == "open":
        best = float("inf")
        for _ in range(20):
            start = time.perf_counter()
            run = tarnwick.open(path)
            best = min(best, time.perf_counter() - start)
            if _ == 0:
                held = rss_mib() - base
            run.close()
        return {"seconds": best, "held_mib": held}
    if variant == "random":
        with tarnwick.open(path) as run:
            rng = random.Random(1)
            times = []
            for _ in range(300):
                i = rng.randrange(len(run))
                start = time.perf_counter()
                run[i]
                times.append(time.perf_counter() - start)
        times.sort()
        return {"seconds": times[len(times) // 2]}
    if variant.startswith("pass"):
        with tarnwick.open(path, threads=int(variant[-1])) as run:
            start = time.perf_counter()
            points = sum(len(s) for s in run)
            return {"seconds": time.perf_counter() - start, "points": points}
    if variant == "stream":
        start = time.perf_counter()
        points = sum(len(s) for s in tarnwick.iter_spectra(path))
        return {"seconds": time.perf_counter() - start, "points": points}
    if variant.startswith("rawreader"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: int(variant[-1])])
        start = time.perf_counter()
        tarnwick.RawReader(path)
        return {"seconds": time.perf_counter() - start}
    targets = numpy.linspace(150.0, 1090.5, TARGETS)
    if variant == "xic":
        with tarnwick.open(path, threads=2) as run:
            start = time.perf_counter()
            run.xic(targets, ppm=10)
            return {"seconds": time.perf_counter() - start}
    if variant == "numpy-xic":
        # What one writes today: every MS1 spectrum streamed, each window summed with NumPy.
        start = time.perf_counter()
        d = targets * 10 / 1e6
        rows = []
        for s in tarnwick.iter_spectra(path):
            if s.ms_level != 1:
                continue
            mz, intensity = s.mz_array, s.intensity_array
            lo = numpy.searchsorted(mz, targets - d, "left")
            hi = numpy.searchsorted(mz, targets + d, "right")
            csum = numpy.concatenate([[0.0], numpy.cumsum(intensity, dtype=numpy.float64)])
            rows.append(csum[hi] - csum[lo])
        return {"seconds": time.perf_counter() - start}
    raise SystemExit(f"unknown variant {variant}")


def child(variant, path):
    """Runs one variant in a fresh interpreter; its figures with the peak above its own idle."""
    code = (f"import sys; sys.path.insert(0, {str(REPO / 'bench')!r}); import bench_lazy_run as b, json; "
            f"r = b.run_variant({variant!r}, {path!r}); r['peak_mib'] = b.peak_mib(); print(json.dumps(r))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def convert(path, threads, out):
    start = time.perf_counter()
    subprocess.run([str(COMMAND), "convert", path, "-o", out, "-q", "--threads", str(threads)], check=True)
    seconds = time.perf_counter() - start
    os.unlink(out)
    return {"seconds": seconds}


def decode_block_seconds(path):
    if not BENCH_RUN.is_file():
        return None
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        subprocess.run([str(BENCH_RUN), path, "--benchmark_filter=^decode_block$", "--benchmark_min_time=2",
                        f"--benchmark_out={report.name}", "--benchmark_out_format=json"],
                       check=True, capture_output=True)
        runs = json.load(open(report.name))["benchmarks"]
    return runs[0]["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[runs[0]["time_unit"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", help="an existing folder instead of a generated one")
    parser.add_argument("--scans", type=int, default=2000)
    parser.add_argument("--points", type=int, default=120000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-lazy-") as tmp:
        path = args.folder
        if not path:
            path = os.path.join(tmp, "run.d")
            subprocess.run([str(TOOL), "realistic", path, "--scans", str(args.scans), "--points",
                            str(args.points)], check=True, stdout=subprocess.DEVNULL)
        out = os.path.join(tmp, "run.mzML")
        variants = ["idle", "open", "random", "stream", "pass1", "pass2", "rawreader1", "rawreader2",
                    "xic", "numpy-xic"]
        best = {}
        for _ in range(args.repeat):
            for variant in variants:
                r = child(variant, path)
                if variant not in best or r["seconds"] < best[variant]["seconds"]:
                    best[variant] = r
            for threads in (1, 2):
                r = convert(path, threads, out)
                key = f"convert{threads}"
                if key not in best or r["seconds"] < best[key]["seconds"]:
                    best[key] = r
        idle = best["idle"]["peak_mib"]
        block = decode_block_seconds(path)

        def line(name, text):
            print(f"{name:<34} {text}")

        line("open", f"{best['open']['seconds'] * 1e3:8.2f} ms, {best['open']['held_mib']:.1f} MiB held")
        line("RawReader (2 cores)", f"{best['rawreader2']['seconds']:8.2f} s, peak "
             f"{best['rawreader2']['peak_mib'] - idle:.0f} MiB above the interpreter")
        r = best["random"]["seconds"]
        line("run[i], median", f"{r * 1e3:8.3f} ms" + (f" = {r / block:.2f} x decode_block ({block * 1e3:.3f} ms)"
                                                       if block else ""))
        for name, one, two in [("run.spectra()", "pass1", "pass2"), ("RawReader(p)", "rawreader1", "rawreader2"),
                               ("tarnwick convert", "convert1", "convert2")]:
            a, b = best[one]["seconds"], best[two]["seconds"]
            line(f"{name}, 1 and 2 threads", f"{a:8.2f} s {b:8.2f} s  = {a / b:.2f} x faster")
        line("iteration peak memory", f"{best['pass2']['peak_mib'] - idle:8.1f} MiB above the interpreter")
        line("iter_spectra (one thread)", f"{best['stream']['seconds']:8.2f} s")
        line(f"xic of {TARGETS} targets, 2 threads", f"{best['xic']['seconds']:8.2f} s = "
             f"{best['xic']['seconds'] / best['pass2']['seconds']:.2f} x a decode-only pass")
        line("NumPy recipe over iter_spectra", f"{best['numpy-xic']['seconds']:8.2f} s = "
             f"{best['numpy-xic']['seconds'] / best['stream']['seconds']:.2f} x a one-thread pass")


if __name__ == "__main__":
    main()
