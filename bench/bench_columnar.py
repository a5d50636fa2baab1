"""Columnar output and many runs, each figure beside its reference, measured in the same run:

  arrow    Arrow export of a long generated run (default 2,000 profile scans of 120,000 points):
           pyarrow reading the run batch by batch, polars making a DataFrame of it, DuckDB summing
           a column over it, and pyarrow reading the per-point layout, beside a decode-only pass
           over the same run (sum(len(s) for s in run)) with the same threads; the C++ floor of
           both is bench_run's arrow/N and pass/N.
  parquet  tarnwick.to_parquet on a generated run (default 200 scans of 120,000 points) beside
           `tarnwick convert` to mzML: size and time, and the encodings it was chosen among; the
           peak memory of to_parquet on that run and on one ten times longer.
  dask     tarnwick.convert_many of 8 generated runs (200 scans each) to Parquet on a LocalCluster
           of 2 single-threaded worker processes, beside the same 8 converted one after another in
           one process with 2 threads each.

Every variant runs in its own interpreter (its peak memory is its own); each is run --repeat
times, the variants taking turns, and the best and the median are printed: the machine may be
shared, and the best is what a variant does when it has the cores.

usage: python bench/bench_columnar.py [arrow|parquet|dask ...] [--repeat 3] [--threads 2]
The fixture tool is $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture, the command
$TARNWICK_COMMAND or the one beside this Python (what `pip install .` installs).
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
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))
COMMAND = pathlib.Path(os.environ.get("TARNWICK_COMMAND", pathlib.Path(sysconfig.get_path("scripts")) / "tarnwick"))


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- Variants, each in a child interpreter ---------------------------------------------------


def run_variant(variant, path, out, threads):
    import tarnwick
    try:  # imported before the clock starts, for every variant alike
        import pyarrow.parquet  # noqa: F401
    except ImportError:
        pass

    start = time.perf_counter()
    figures = {}
    if variant == "idle":
        import pyarrow  # noqa: F401  the interpreter with pyarrow loaded: the floor of the peaks
    elif variant == "decode":
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            figures["points"] = sum(len(s) for s in run)
    elif variant == "arrow-pyarrow":
        import pyarrow as pa
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            figures["points"] = sum(b.column("point_count").to_numpy().sum()
                                    for b in pa.RecordBatchReader.from_stream(run)).item()
    elif variant == "arrow-points-pyarrow":
        import pyarrow as pa
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            figures["points"] = sum(b.num_rows for b in pa.RecordBatchReader.from_stream(run.arrow(layout="points")))
    elif variant == "arrow-polars":
        import polars as pl
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            figures["points"] = pl.DataFrame(run)["point_count"].sum()
    elif variant == "arrow-duckdb":
        import duckdb
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            figures["points"] = duckdb.connect().execute("select sum(point_count) from run").fetchone()[0]
    elif variant.startswith("parquet"):
        import _tarnwick.parquet as parquet
        settings = {
            "parquet": {},
            "parquet-points": {"layout": "points"},
            "parquet-zstd1": {"level": 1},
            "parquet-zstd2": {"level": 2},
            "parquet-4Mi-groups": {"group": 1 << 22},
            "parquet-zstd6": {"level": 6},
            "parquet-no-bss": {"floats": ()},
            "parquet-1MiB-pages": {"page": 1 << 20, "rows": 1 << 16},
            "parquet-1Mi-groups": {"group": 1 << 20},
            "parquet-snappy": {"compression": "snappy"},
        }[variant]
        if "floats" in settings:
            parquet.FLOAT_COLUMNS = {k: settings["floats"] for k in parquet.FLOAT_COLUMNS}
        parquet.ROW_GROUP_POINTS = settings.get("group", parquet.ROW_GROUP_POINTS)
        parquet.DATA_PAGE_BYTES = settings.get("page", parquet.DATA_PAGE_BYTES)
        if "rows" in settings:
            parquet.page_rows = lambda: {"max_rows_per_page": settings["rows"]}
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            written = parquet.write_run(run, out, settings.get("layout", "spectra"),
                                        settings.get("compression", "zstd"), settings.get("level"))
        figures["bytes"] = written["bytes"]
    elif variant == "plain-pyarrow-zstd":
        import pyarrow as pa
        import pyarrow.parquet as pq
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            pq.write_table(pa.table(run), out, compression="zstd")
        figures["bytes"] = os.path.getsize(out)
    elif variant == "sequential":
        folders = json.loads(path)
        for i, folder in enumerate(folders):
            tarnwick.to_parquet(folder, os.path.join(out, f"{i}.parquet"), threads=threads)
    elif variant == "dask":
        import distributed
        folders = json.loads(path)
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            ready = time.perf_counter()
            results = tarnwick.convert_many(folders, out, to="parquet", client=client, threads=1)
            figures["cluster_start"] = ready - start
            figures["convert_seconds"] = time.perf_counter() - ready
            assert all(r["status"] == "ok" for r in results), results
    else:
        raise SystemExit(f"unknown variant {variant}")
    figures["seconds"] = time.perf_counter() - start
    return figures


def child(variant, path, out, threads):
    code = (f"import sys; sys.path.insert(0, {str(REPO / 'bench')!r}); import bench_columnar as b, json; "
            f"r = b.run_variant({variant!r}, {path!r}, {out!r}, {threads}); r['peak_mib'] = b.peak_mib(); "
            f"print(json.dumps(r))")
    done = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def mzml(path, out, threads):
    start = time.perf_counter()
    subprocess.run([str(COMMAND), "convert", "-q", "--threads", str(threads), path, "-o", out], check=True)
    return {"seconds": time.perf_counter() - start, "bytes": os.path.getsize(out)}


def generate(path, scans, points, seed=1):
    subprocess.run([str(TOOL), "realistic", path, "--scans", str(scans), "--points", str(points), "--seed",
                    str(seed)], check=True, stdout=subprocess.DEVNULL)


def measure(variants, repeat):
    """{name: [figures of each repetition]}, the variants taking turns."""
    runs = {name: [] for name in variants}
    for _ in range(repeat):
        for name, call in variants.items():
            runs[name].append(call())
    return runs


def summary(figures, key="seconds"):
    values = [f[key] for f in figures]
    return min(values), statistics.median(values)


def line(name, text):
    print(f"{name:<34} {text}", flush=True)


# ---- Sections --------------------------------------------------------------------------------


def bench_arrow(tmp, args):
    path = os.path.join(tmp, "long.d")
    generate(path, args.scans_long, args.points)
    print(f"== Arrow export: {args.scans_long} scans of {args.points} points, {args.threads} threads "
          f"(best / median of {args.repeat})")
    names = ["decode", "arrow-pyarrow", "arrow-polars", "arrow-duckdb", "arrow-points-pyarrow"]
    runs = measure({n: (lambda n=n: child(n, path, "", args.threads)) for n in names}, args.repeat)
    floor_best, floor_median = summary(runs["decode"])
    for name in names:
        best, median = summary(runs[name])
        line(name, f"{best:7.2f} s / {median:7.2f} s  = {best / floor_best:.2f} x / {median / floor_median:.2f} x "
                   f"the decode-only pass")


def bench_parquet(tmp, args):
    path = os.path.join(tmp, "run.d")
    generate(path, args.scans, args.points)
    print(f"== Parquet: {args.scans} scans of {args.points} points, {args.threads} threads "
          f"(best / median of {args.repeat})")
    out = os.path.join(tmp, "out")
    variants = {"mzML (tarnwick convert)": lambda: mzml(path, out + ".mzML", args.threads)}
    for name in ("parquet", "parquet-points", "plain-pyarrow-zstd", "parquet-zstd1", "parquet-zstd2", "parquet-zstd6",
                 "parquet-4Mi-groups",
                 "parquet-no-bss", "parquet-1MiB-pages", "parquet-1Mi-groups", "parquet-snappy"):
        variants[name] = lambda name=name: child(name, path, out + ".parquet", args.threads)
    runs = measure(variants, args.repeat)
    reference = runs["mzML (tarnwick convert)"]
    ref_bytes = reference[0]["bytes"]
    ref_best, ref_median = summary(reference)
    for name, figures in runs.items():
        best, median = summary(figures)
        size = figures[0]["bytes"]
        line(name, f"{size / 1e6:7.1f} MB = {size / ref_bytes:5.3f} of the mzML  {best:6.2f} s / {median:6.2f} s "
                   f"= {best / ref_best:.2f} x / {median / ref_median:.2f} x the mzML's time")
    # Memory: one row group's worth whatever the length.
    long_path = os.path.join(tmp, "long-parquet.d")
    generate(long_path, args.scans * 10, args.points, seed=2)
    idle = min(child("idle", "", "", 1)["peak_mib"] for _ in range(2))
    for name, folder in ((f"{args.scans} scans", path), (f"{args.scans * 10} scans", long_path)):
        peak = min(child("parquet", folder, out + ".parquet", args.threads)["peak_mib"] for _ in range(2))
        line(f"to_parquet peak memory, {name}", f"{peak - idle:7.0f} MiB above the interpreter with pyarrow")


def bench_dask(tmp, args):
    folders = []
    for i in range(8):
        folders.append(os.path.join(tmp, f"run{i}.d"))
        generate(folders[-1], args.scans, args.points, seed=10 + i)
    print(f"== 8 runs of {args.scans} scans to Parquet (best / median of {args.repeat})")
    counter = iter(range(10**6))

    def fresh():
        path = os.path.join(tmp, f"out{next(counter)}")
        os.mkdir(path)
        return path

    runs = measure({
        "one process, one after another": lambda: child("sequential", json.dumps(folders), fresh(), args.threads),
        "convert_many, 2 workers": lambda: child("dask", json.dumps(folders), fresh(), 1),
    }, args.repeat)
    seq_best, seq_median = summary(runs["one process, one after another"])
    line("one process, one after another", f"{seq_best:7.2f} s / {seq_median:7.2f} s ({args.threads} threads each)")
    best, median = summary(runs["convert_many, 2 workers"], "convert_seconds")
    start = min(f["cluster_start"] for f in runs["convert_many, 2 workers"])
    line("convert_many, 2 workers", f"{best:7.2f} s / {median:7.2f} s = {best / seq_best:.2f} x / "
         f"{median / seq_median:.2f} x, after {start:.1f} s to start the cluster")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sections", nargs="*", default=["arrow", "parquet", "dask"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--scans-long", type=int, default=2000)
    parser.add_argument("--points", type=int, default=120000)
    args = parser.parse_args()
    for section in args.sections:
        with tempfile.TemporaryDirectory(prefix="tarnwick-bench-columnar-") as tmp:
            {"arrow": bench_arrow, "parquet": bench_parquet, "dask": bench_dask}[section](tmp, args)


if __name__ == "__main__":
    main()
