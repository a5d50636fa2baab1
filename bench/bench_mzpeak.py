"""mzPeak archives (tarnwick.to_mzpeak) on a generated run (default 200 profile scans of 120,000
points), each figure beside its references measured in the same run: `tarnwick convert` to
mzML and tarnwick.to_parquet (size and time), the archive as chosen (zstd 4, one page per column
chunk) and the variants it was chosen among (zero-run stripping, zstd 3, pages of 4 MiB), and the
peak memory of to_mzpeak on that run and on one ten times longer.

Every variant runs in its own interpreter with the same threads; each is run --repeat times, the
variants taking turns, and the best and the median are printed (the machine may be shared).

usage: python bench/bench_mzpeak.py [--repeat 3] [--threads 2] [--scans 200] [--points 120000]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_columnar as common  # noqa: E402  (its child runner, generator and mzML reference)

VARIANTS = {
    "mzpeak": {},
    "mzpeak-strip-zero-runs": {"strip_zero_runs": True},
    "mzpeak-zstd3": {"compression_level": 3},
    "mzpeak-4MiB-pages": {"page": 1 << 22},
}


def run_variant(variant, path, out, threads):
    import time

    import tarnwick
    import _tarnwick.mzpeak as mzpeak

    figures = {}
    if variant == "idle":
        import pyarrow  # noqa: F401
        return {"seconds": 0.0}
    if variant == "parquet":
        with tarnwick.open(path, threads=threads) as run:
            start = time.perf_counter()
            figures["bytes"] = tarnwick.to_parquet(run, out)["bytes"]
        figures["seconds"] = time.perf_counter() - start
        return figures
    settings = dict(VARIANTS[variant])
    mzpeak.DATA_PAGE_BYTES = settings.pop("page", mzpeak.DATA_PAGE_BYTES)
    with tarnwick.open(path, threads=threads) as run:
        start = time.perf_counter()
        figures["bytes"] = tarnwick.to_mzpeak(run, out, **settings)["bytes"]
    figures["seconds"] = time.perf_counter() - start
    return figures


def child(variant, path, out, threads):
    import json
    import subprocess

    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"import bench_mzpeak as b, bench_columnar as c, json; r = b.run_variant({variant!r}, {path!r}, "
            f"{out!r}, {threads}); r['peak_mib'] = c.peak_mib(); print(json.dumps(r))")
    done = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--points", type=int, default=120000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-mzpeak-") as tmp:
        path = os.path.join(tmp, "run.d")
        common.generate(path, args.scans, args.points)
        print(f"== mzPeak: {args.scans} scans of {args.points} points, {args.threads} threads, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} (best / median of {args.repeat})")
        out = os.path.join(tmp, "out")
        variants = {"mzML (tarnwick convert)": lambda: common.mzml(path, out + ".mzML", args.threads),
                    "parquet (to_parquet)": lambda: child("parquet", path, out + ".parquet", args.threads)}
        for name in VARIANTS:
            variants[name] = lambda name=name: child(name, path, out + ".mzpeak", args.threads)
        runs = common.measure(variants, args.repeat)
        reference = runs["mzML (tarnwick convert)"]
        ref_bytes, (ref_best, ref_median) = reference[0]["bytes"], common.summary(reference)
        own = runs["parquet (to_parquet)"][0]["bytes"]
        for name, figures in runs.items():
            best, median = common.summary(figures)
            size = figures[0]["bytes"]
            common.line(name, f"{size / 1e6:7.1f} MB = {size / ref_bytes:5.3f} of the mzML, {size / own:5.3f} of the "
                              f"Parquet  {best:6.2f} s / {median:6.2f} s = {best / ref_best:.2f} x / "
                              f"{median / ref_median:.2f} x the mzML's time")
        long_path = os.path.join(tmp, "long.d")
        common.generate(long_path, args.scans * 10, args.points, seed=2)
        idle = min(child("idle", "", "", 1)["peak_mib"] for _ in range(2))
        for name, folder in ((f"{args.scans} scans", path), (f"{args.scans * 10} scans", long_path)):
            peak = min(child("mzpeak", folder, out + ".mzpeak", args.threads)["peak_mib"] for _ in range(2))
            common.line(f"to_mzpeak peak memory, {name}", f"{peak - idle:7.0f} MiB above the interpreter with pyarrow")


if __name__ == "__main__":
    main()
