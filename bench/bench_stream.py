"""Streaming against eager reading, on generated folders.

  1. Throughput: `for s in iter_spectra(p)` decoding only, reading s.mz and s.intensity (lists)
     or s.mz_array and s.intensity_array (NumPy views), side by side with RawReader(p) followed
     by read_spectrum(i) for every scan in the same three ways, on the same folder in the same
     run: million points per second and peak resident memory of each, and the throughput with
     arrays as a share of decoding only.
  2. Memory bound: peak memory of streaming folders of different lengths; it should stay within
     about two spectra of the interpreter's own footprint however long the acquisition is.

Every variant runs in its own interpreter, so that each peak (ru_maxrss) is its own; the best
time of --repeat runs is reported, runs of the variants taking turns so that a busy machine
slows them alike.

usage: python bench/bench_stream.py [--scans 200] [--points 120000] [--form rle|lzf]
                                    [--lengths 100,400] [--repeat 3]
The fixture tool is taken from $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))

VARIANTS = {
    "idle": "import only (the interpreter's own footprint)",
    "idle+numpy": "import only, numpy too (the footprint under the arrays)",
    "stream": "for s in iter_spectra(p)",
    "stream+lists": "for s in iter_spectra(p): s.mz, s.intensity",
    "eager": "RawReader(p), read_spectrum(i) for every i",
    "eager+lists": "RawReader(p), read_spectrum(i) for every i: s.mz, s.intensity",
    "stream+arrays": "for s in iter_spectra(p): s.mz_array, s.intensity_array",
    "eager+arrays": "RawReader(p), read_spectrum(i) for every i: s.mz_array, s.intensity_array",
}


# ---- One variant, in a child interpreter ------------------------------------------------------


def run_variant(variant, path):
    import tarnwick

    def spectra():
        if variant.startswith("stream"):
            yield from tarnwick.iter_spectra(path)
        elif variant.startswith("eager"):
            reader = tarnwick.RawReader(path)
            for i in range(reader.scan_count):
                yield reader.read_spectrum(i)

    lists = variant.endswith("+lists")
    arrays = variant.endswith("+arrays")
    if arrays or variant.endswith("+numpy"):
        import numpy  # noqa: F401  (its one-time import is not part of the throughput)
    points = 0
    start = time.perf_counter()
    for s in spectra():
        if lists:
            mz, intensity = s.mz, s.intensity
            points += len(mz)
            del mz, intensity
        elif arrays:
            mz, intensity = s.mz_array, s.intensity_array
            points += len(mz)
            del mz, intensity
        else:
            points += len(s)
        del s
    seconds = time.perf_counter() - start
    maxrss_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "points": points, "maxrss_kib": maxrss_kib}))


def measure(variant, path):
    out = subprocess.run([sys.executable, __file__, "--run", variant, path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def best_of(variants, path, repeat):
    """Best time and largest peak of each variant over `repeat` rounds."""
    results = {}
    for _ in range(repeat):
        for variant in variants:
            r = measure(variant, path)
            best = results.setdefault(variant, r)
            best["seconds"] = min(best["seconds"], r["seconds"])
            best["maxrss_kib"] = max(best["maxrss_kib"], r["maxrss_kib"])
    return results


# ---- The report --------------------------------------------------------------------------------


def generate(directory, scans, points, form):
    path = pathlib.Path(directory) / f"bench-{scans}x{points}-{form}.d"
    subprocess.run([str(TOOL), "realistic", str(path), "--scans", str(scans), "--points",
                    str(points), "--form", form], check=True)
    return str(path)


def mib(kib):
    return kib / 1024


def throughput(directory, scans, points, form, repeat):
    path = generate(directory, scans, points, form)
    results = best_of(list(VARIANTS), path, repeat)
    idle = results.pop("idle")["maxrss_kib"]
    idle_numpy = results.pop("idle+numpy")["maxrss_kib"]
    record_mib = points * 12 / 2**20  # f64 m/z + f32 intensity per point
    print(f"throughput, {scans} scans x {points} points ({form}), best of {repeat}:")
    print(f"  {'variant':<14}{'M points/s':>11}{'seconds':>10}{'peak MiB':>10}{'above idle':>12}")
    for variant, r in results.items():
        base = idle_numpy if variant.endswith("+arrays") else idle
        print(f"  {variant:<14}{r['points'] / r['seconds'] / 1e6:11.1f}{r['seconds']:10.3f}"
              f"{mib(r['maxrss_kib']):10.1f}{mib(r['maxrss_kib'] - base):12.1f}")
    print(f"  idle interpreter {mib(idle):.1f} MiB ({mib(idle_numpy):.1f} MiB with numpy, the idle "
          f"of the +arrays rows); one decoded spectrum {record_mib:.2f} MiB")
    s, e = results["stream"], results["eager"]
    print(f"  streaming / eager: {e['seconds'] / s['seconds']:.2f}x the speed, "
          f"{mib(s['maxrss_kib'] - idle) / max(mib(e['maxrss_kib'] - idle), 1e-9):.3f}x the memory")
    for source in ("stream", "eager"):
        decode, arrays = results[source], results[f"{source}+arrays"]
        print(f"  {source} with arrays: {decode['seconds'] / arrays['seconds']:.3f}x the throughput "
              f"of decoding only (target 0.9x or better)")


def memory_bound(directory, lengths, points, form, repeat):
    print(f"memory bound while streaming, {points} points per scan ({form}):")
    record_mib = points * 12 / 2**20
    for scans in lengths:
        path = generate(directory, scans, points, form)
        results = best_of(["idle", "idle+numpy", "stream", "stream+lists", "stream+arrays"], path,
                          repeat)
        for variant in ("stream", "stream+lists", "stream+arrays"):
            idle = results["idle+numpy" if variant.endswith("+arrays") else "idle"]["maxrss_kib"]
            above = mib(results[variant]["maxrss_kib"] - idle)
            print(f"  {scans:5d} scans  {variant:<13} {above:7.1f} MiB above idle "
                  f"({above / record_mib:4.1f} spectra)")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--run":
        run_variant(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--points", type=int, default=120000)
    parser.add_argument("--form", choices=["rle", "lzf"], default="rle")
    parser.add_argument("--lengths", default="100,400")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if not TOOL.is_file():
        raise SystemExit(f"fixture tool not found: {TOOL}")
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-") as directory:
        throughput(directory, args.scans, args.points, args.form, args.repeat)
        memory_bound(directory, [int(n) for n in args.lengths.split(",")], args.points,
                     args.form, args.repeat)


if __name__ == "__main__":
    main()
