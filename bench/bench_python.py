"""End-to-end speed of the Python module on generated folders.

  1. Peak-list conversion: ns per element of Spectrum.mz and Spectrum.intensity on a
     120,000-point spectrum, side by side with array.array('d').tolist() of the same length
     (the interpreter's own fastest double-to-list path); then both NumPy views
     (mz_array + intensity_array) against both lists, as a ratio.
  2. Whole folder: RawReader(path) plus every spectrum's mz and intensity on a 200-scan folder:
     million points per second, peak resident memory, and the share of time spent building lists.

usage: python bench/bench_python.py [--scans 200] [--points 120000] [--form rle|lzf]
The fixture tool is taken from $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture.
"""

import argparse
import array
import gc
import os
import pathlib
import resource
import subprocess
import tempfile
import time
import timeit

import tarnwick

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))


def generate(directory, scans, points, form):
    path = pathlib.Path(directory) / f"bench-{scans}x{points}-{form}.d"
    subprocess.run([str(TOOL), "realistic", str(path), "--scans", str(scans), "--points",
                    str(points), "--form", form], check=True)
    return str(path)


def interleaved_best(stmts, n, repeat=9, number=5):
    """Best ns per element of each statement, measured in turn round after round so that a
    busy machine slows them alike."""
    best = {name: float("inf") for name in stmts}
    for _ in range(repeat):
        for name, stmt in stmts.items():
            best[name] = min(best[name], timeit.timeit(stmt, number=number) / number / n * 1e9)
    return best


def conversion(directory, points, form):
    spectrum = tarnwick.RawReader(generate(directory, 1, points, form)).read_spectrum(0)
    n = len(spectrum)
    reference = array.array("d", spectrum.mz)
    best = interleaved_best({
        "Spectrum.mz": lambda: spectrum.mz,
        "Spectrum.intensity": lambda: spectrum.intensity,
        "array('d').tolist()": reference.tolist,
    }, n)
    base = best["array('d').tolist()"]
    print(f"list conversion, {n} points (best of 9 rounds x 5 calls):")
    for name, ns in best.items():
        print(f"  {name:<22}{ns:7.2f} ns/element   {ns / base:5.2f}x array.tolist")

    spectrum.mz_array  # numpy's one-time import stays out of the timing
    both = interleaved_best({
        "lists": lambda: (spectrum.mz, spectrum.intensity),
        "arrays": lambda: (spectrum.mz_array, spectrum.intensity_array),
    }, 1, repeat=9, number=20)
    print(f"both axes of {n} points (best of 9 rounds x 20 calls):")
    print(f"  mz + intensity lists         {both['lists'] / 1e3:10.1f} us")
    print(f"  mz_array + intensity_array   {both['arrays'] / 1e3:10.1f} us")
    print(f"  arrays are {both['lists'] / both['arrays']:,.0f}x faster")


def whole_folder(directory, scans, points, form):
    path = generate(directory, scans, points, form)
    gc.collect()
    start = time.perf_counter()
    reader = tarnwick.RawReader(path)
    opened = time.perf_counter()
    total = 0
    copying = converting = releasing = 0.0
    for i in range(reader.scan_count):
        t0 = time.perf_counter()
        s = reader.read_spectrum(i)
        t1 = time.perf_counter()
        mz, intensity = s.mz, s.intensity
        t2 = time.perf_counter()
        total += len(mz)
        del mz, intensity, s
        t3 = time.perf_counter()
        copying += t1 - t0
        converting += t2 - t1
        releasing += t3 - t2
    end = time.perf_counter()
    elapsed = end - start
    maxrss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"whole folder, {scans} scans x {points} points ({form}):")
    print(f"  RawReader(path)        {opened - start:8.3f} s  ({total / (opened - start) / 1e6:6.1f} M points/s decoded)")
    print(f"  read_spectrum copies   {copying:8.3f} s")
    print(f"  mz and intensity lists {converting:8.3f} s")
    print(f"  releasing the lists    {releasing:8.3f} s")
    print(f"  total                  {elapsed:8.3f} s  {total / elapsed / 1e6:6.1f} M points/s")
    print(f"  share in list conversion {converting / elapsed:6.1%}")
    print(f"  peak memory (maxrss)   {maxrss_mb:8.1f} MiB  "
          f"(decoded records alone: {total * 12 / 2**20:.1f} MiB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--points", type=int, default=120000)
    parser.add_argument("--form", choices=["rle", "lzf"], default="rle")
    args = parser.parse_args()
    if not TOOL.is_file():
        raise SystemExit(f"fixture tool not found: {TOOL}")
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-") as directory:
        conversion(directory, args.points, args.form)
        whole_folder(directory, args.scans, args.points, args.form)


if __name__ == "__main__":
    main()
