"""mzPeak archives (tarnwick.to_mzpeak) on a generated run (default 200 profile scans of 120,000
points), each figure beside its references measured in the same run: `tarnwick convert` to
mzML and tarnwick.to_parquet (size and time), the archive as chosen (zstd 4, one page per column
chunk) and the variants it was chosen among (zero-run stripping, zstd 3, pages of 4 MiB), and the
peak memory of to_mzpeak on that run and on one ten times longer. Then the cost of a folder's
module data: masshunter.d's (tests/data: DAD signals and spectra, pump, thermostat, sample,
devices) beside generated MS scans of its shape (49 profile scans of 5,121 points), against the
same scans alone, in the archive and in the mzML.

Every variant runs in its own interpreter with the same threads; each is run --repeat times, the
variants taking turns, and the best and the median are printed (the machine may be shared).

usage: python bench/bench_mzpeak.py [--repeat 3] [--threads 2] [--scans 200] [--points 120000]
"""

import argparse
import os
import shutil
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
        module_cost(tmp, args.repeat, args.threads)


MODULE_FILES = ["DAD1.cd", "DAD1.cg", "DAD1.sd", "DAD1.sp", "QuatPump1.cd", "QuatPump1.cg", "TCC1.cd", "TCC1.cg",
                "sample_info.xml", "Devices.xml"]


def module_cost(tmp, repeat, threads):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "masshunter.d", "AcqData")
    alone, beside = os.path.join(tmp, "scans.d"), os.path.join(tmp, "modules.d")
    common.generate(alone, 49, 5121)
    shutil.copytree(alone, beside)
    for name in MODULE_FILES:
        shutil.copy(os.path.join(source, name), os.path.join(beside, "AcqData", name))
    raw = sum(os.path.getsize(os.path.join(source, name)) for name in MODULE_FILES)
    out = os.path.join(tmp, "m")
    variants = {}
    for name, folder in (("scans alone", alone), ("with masshunter.d's modules", beside)):
        variants[f"mzPeak, {name}"] = lambda folder=folder: child("mzpeak", folder, out + ".mzpeak", threads)
        variants[f"mzML, {name}"] = lambda folder=folder: common.mzml(folder, out + ".mzML", threads)
    runs = common.measure(variants, repeat)
    print(f"== module data of masshunter.d ({raw / 1e3:.0f} kB of module files) beside 49 generated scans "
          f"of 5,121 points")
    names = list(runs)
    for without, with_ in ((names[0], names[2]), (names[1], names[3])):
        a, b = runs[without][0]["bytes"], runs[with_][0]["bytes"]
        (ta, _), (tb, _) = common.summary(runs[without]), common.summary(runs[with_])
        common.line(with_.split(",")[0], f"{a / 1e3:7.0f} kB -> {b / 1e3:7.0f} kB (+{(b - a) / 1e3:.0f} kB), "
                                         f"best {ta * 1e3:.0f} ms -> {tb * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
