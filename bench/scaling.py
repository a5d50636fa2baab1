"""Every whole-run path on 1 to 14 threads, in one table: seconds on one thread, then the speed-up
on each other thread count, each figure the best of --repeat runs in a fresh interpreter (or a
fresh process of the command), the variants taking turns so that a busy machine slows them alike.

Rows, on a generated run of --scans profile scans of --points points (2,000 x 120,000 by default:
240 M points, 2.88 GB of decoded arrays) unless said otherwise:
  C++ pass              every spectrum on the parallel engine (bench_run's pass/N), the floor
  run.spectra()         every spectrum iterated in Python, its mz_array and intensity_array taken
  ... glibc tuned       the same with GLIBC_TUNABLES keeping freed memory (a reference: the run's
                        own array pool should make it unnecessary)
  run.xic               100 ion chromatograms at 10 ppm over every scan
  RawReader             construction (every spectrum decoded and kept), its cores set by affinity
  pyarrow               the Arrow stream read batch by batch by pyarrow.RecordBatchReader
  polars                pl.DataFrame(run.arrow()): the whole run as one data frame
  DuckDB                a query over the run's stream (sum of point counts and of the list lengths)
  tarnwick convert      the run to mzML with --threads N
  to_parquet            the run to Parquet (zstd) with threads=N
  convert, ICP-MS       tarnwick convert of a generated ICP-MS run of --icp-scans short scans
Below the table, the ratios the targets are stated in: run.spectra() against the C++ pass, the
Arrow stream against run.spectra(), at every thread count.

  python bench/scaling.py [--scans 2000] [--points 120000] [--icp-scans 1000000] [--repeat 3]
                          [--threads 1,2,4,8,14] [--rows spectra,arrow,...] [--out DIR]

The Python variants run with OPENBLAS_NUM_THREADS=1: none of them calls BLAS, and importing NumPy
otherwise starts a thread per core that spins for a while, taking cores from the first figures.

Everything it needs is built by the usual commands: the module installed in the interpreter that
runs this (pip install .), the fixture tool and the command in build/ (or $TARNWICK_FIXTURE_TOOL,
$TARNWICK_COMMAND), and bench_run in build-bench/ ($TARNWICK_BENCH_RUN); a missing bench_run is
built there first (cmake -DTARNWICK_BENCH=ON). Outputs are written to --out (default: a temporary
folder beside the generated runs) and removed after each run.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))
COMMAND = pathlib.Path(os.environ.get("TARNWICK_COMMAND", REPO / "build" / "cli" / "tarnwick"))
BENCH_RUN = pathlib.Path(os.environ.get("TARNWICK_BENCH_RUN", REPO / "build-bench" / "bench" / "bench_run"))
TUNABLES = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456"

# Each Python variant is a program of its own: it imports what it uses before the clock starts and
# prints the seconds of its timed part. {threads} and {path} are filled in.
PYTHON = {
    "spectra": """
with tarnwick.open(path, threads=threads) as run:
    t = time.perf_counter()
    points = 0
    for s in run.spectra():
        mz, intensity = s.mz_array, s.intensity_array
        points += len(mz)
    print(time.perf_counter() - t)""",
    "xic": """
targets = numpy.linspace(150.0, 1090.5, 100)
with tarnwick.open(path, threads=threads) as run:
    t = time.perf_counter()
    run.xic(targets, ppm=10)
    print(time.perf_counter() - t)""",
    "rawreader": """
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
t = time.perf_counter()
r = tarnwick.RawReader(path)
print(time.perf_counter() - t)""",
    "arrow": """
import pyarrow as pa
with tarnwick.open(path, threads=threads) as run:
    t = time.perf_counter()
    rows = 0
    for batch in pa.RecordBatchReader.from_stream(run):
        rows += batch.num_rows
    print(time.perf_counter() - t)""",
    "polars": """
import polars as pl
with tarnwick.open(path, threads=threads) as run:
    t = time.perf_counter()
    frame = pl.DataFrame(run.arrow())
    print(time.perf_counter() - t)""",
    "duckdb": """
import duckdb
with tarnwick.open(path, threads=threads) as run:
    spectra = run.arrow()
    t = time.perf_counter()
    duckdb.sql("select sum(point_count), sum(len(mz)) from spectra").fetchall()
    print(time.perf_counter() - t)""",
    "parquet": """
import pyarrow.parquet
t = time.perf_counter()
tarnwick.to_parquet(path, out, threads=threads)
print(time.perf_counter() - t)
os.unlink(out)""",
}

ROWS = [  # key, label
    ("pass", "C++ pass"),
    ("spectra", "run.spectra(), arrays taken"),
    ("spectra-tuned", "  ... with glibc's allocator tuned"),
    ("xic", "run.xic, 100 targets"),
    ("rawreader", "RawReader construction"),
    ("arrow", "Arrow stream read by pyarrow"),
    ("polars", "pl.DataFrame(run.arrow())"),
    ("duckdb", "DuckDB query over the stream"),
    ("convert", "tarnwick convert (mzML)"),
    ("parquet", "to_parquet"),
    ("icp", "tarnwick convert, ICP-MS run"),
]


def python_seconds(variant, path, threads, out, env=None):
    program = ("import os, sys, time, numpy, tarnwick\n"
               f"path, threads, out = {path!r}, {threads}, {out!r}\n" + PYTHON[variant])
    done = subprocess.run([sys.executable, "-c", program], check=True, capture_output=True, text=True,
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1", **(env or {})})
    return float(done.stdout.split()[-1])


def command_seconds(path, threads, out):
    start = time.perf_counter()
    subprocess.run([str(COMMAND), "convert", "-q", "--threads", str(threads), path, "-o", out], check=True)
    seconds = time.perf_counter() - start
    os.unlink(out)
    return seconds


def pass_seconds(path, threads):
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        subprocess.run([str(BENCH_RUN), path, f"--benchmark_filter=^pass/{threads}/real_time$", "--benchmark_min_time=0.01",
                        f"--benchmark_out={report.name}", "--benchmark_out_format=json"],
                       check=True, capture_output=True, env={**os.environ, "TARNWICK_BENCH_PASS_THREADS": str(threads)})
        runs = json.load(open(report.name))["benchmarks"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return runs[0]["real_time"] * scale


def ensure_bench_run():
    if BENCH_RUN.is_file():
        return
    print(f"building {BENCH_RUN} ...", file=sys.stderr)
    build = BENCH_RUN.parents[1]
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARNWICK_BENCH=ON", "-DTARNWICK_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "bench_run", "-j", "6"], check=True,
                   stdout=subprocess.DEVNULL)


def measure(key, folders, threads, out):
    run, icp = folders["run"], folders["icp"]
    if key == "pass":
        return pass_seconds(run, threads)
    if key == "spectra-tuned":
        return python_seconds("spectra", run, threads, out, {"GLIBC_TUNABLES": TUNABLES})
    if key == "convert":
        return command_seconds(run, threads, out + ".mzML")
    if key == "icp":
        return command_seconds(icp, threads, out + ".mzML")
    return python_seconds(key, run, threads, out + ".parquet")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scans", type=int, default=2000)
    parser.add_argument("--points", type=int, default=120000)
    parser.add_argument("--icp-scans", type=int, default=1000000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", default="1,2,4,8,14")
    parser.add_argument("--rows", default=",".join(key for key, _ in ROWS))
    parser.add_argument("--out", help="where outputs are written (default: beside the generated runs)")
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    rows = [(key, label) for key, label in ROWS if key in args.rows.split(",")]
    if any(key == "pass" for key, _ in rows):
        ensure_bench_run()

    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-scaling-") as tmp:
        folders = {"run": os.path.join(tmp, "run.d"), "icp": os.path.join(tmp, "icp.d")}
        subprocess.run([str(TOOL), "realistic", folders["run"], "--scans", str(args.scans), "--points",
                        str(args.points)], check=True, stdout=subprocess.DEVNULL)
        if any(key == "icp" for key, _ in rows):
            subprocess.run([str(TOOL), "single-particle", folders["icp"], "--scans", str(args.icp_scans),
                            "--channels", "3"], check=True, stdout=subprocess.DEVNULL)
        out = os.path.join(args.out or tmp, "out")
        load_before = os.getloadavg()
        best = {}
        for _ in range(args.repeat):
            for key, _label in rows:
                for threads in counts:
                    seconds = measure(key, folders, threads, out)
                    best[key, threads] = min(seconds, best.get((key, threads), float("inf")))
        load_after = os.getloadavg()

    print(f"{len(os.sched_getaffinity(0))} cores available, load average {load_before[0]:.1f} before and "
          f"{load_after[0]:.1f} after; best of {args.repeat}; {args.scans} scans of {args.points} points"
          f" (ICP-MS: {args.icp_scans} scans of 3 channels)")
    print()
    header = ["path", "1 thread" if counts[0] == 1 else f"{counts[0]} threads"] + [str(n) for n in counts[1:]]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for key, label in rows:
        first = best[key, counts[0]]
        cells = [label.strip() if not label.startswith("  ") else label.replace("  ...", "the same"),
                 f"{first:.2f} s"] + [f"{first / best[key, n]:.2f}x" for n in counts[1:]]
        print("| " + " | ".join(cells) + " |")
    print()

    def ratio(name, over, under):
        if all((k, n) in best for k in (over, under) for n in counts):
            cells = "  ".join(f"{n}: {best[over, n] / best[under, n]:.2f}" for n in counts)
            print(f"{name:<40} {cells}")

    ratio("run.spectra() time / C++ pass time", "spectra", "pass")
    ratio("pyarrow time / run.spectra() time", "arrow", "spectra")
    ratio("polars time / run.spectra() time", "polars", "spectra")
    ratio("DuckDB time / run.spectra() time", "duckdb", "spectra")


if __name__ == "__main__":
    main()
