"""ICP-MS runs end to end: silver.D (1,861 scans of 2 channels) and a generated
single-particle-like run (--scans short scans of --channels channels, 1,000,000 x 3 by default),
each through RawReader (opening decodes every spectrum), read_spectrum for every scan,
iter_spectra, read_chromatograms and `tarnwick convert`: seconds and microseconds per scan, the
best of --repeat runs, each in its own process so that one run's memory and caches do not favour
the next. Beside them the floor of what a scan's own bytes cost: MSProfile.bin read whole and
every block unpacked with NumPy.

usage: python bench/bench_icp.py [--scans 1000000] [--channels 3] [--repeat 3]
The fixture tool is taken from $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture, the
command from $TARNWICK_COMMAND or the one next to the interpreter.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))
COMMAND = pathlib.Path(os.environ.get("TARNWICK_COMMAND", pathlib.Path(sysconfig.get_path("scripts")) / "tarnwick"))

# Each variant is a program of its own: it prints the seconds of its timed part.
VARIANTS = {
    "RawReader(p)": """
t = time.perf_counter(); r = tarnwick.RawReader(p); print(time.perf_counter() - t)""",
    "read_spectrum(i), every i": """
r = tarnwick.RawReader(p); t = time.perf_counter()
for i in range(r.scan_count): r.read_spectrum(i)
print(time.perf_counter() - t)""",
    "iter_spectra(p)": """
t = time.perf_counter()
for s in tarnwick.iter_spectra(p): pass
print(time.perf_counter() - t)""",
    "read_chromatograms()": """
r = tarnwick.RawReader(p); t = time.perf_counter(); r.read_chromatograms(); print(time.perf_counter() - t)""",
    "floor: blocks unpacked (NumPy)": """
import numpy as np
r = tarnwick.RawReader(p); records = r.scan_index()["records"]
t = time.perf_counter()
data = open(os.path.join(p, "AcqData", "MSProfile.bin"), "rb").read()
offsets = np.array([rec["profile_params"]["offset"] for rec in records])
n = records[0]["profile_params"]["point_count"]
x = np.frombuffer(data, np.uint8)[offsets[:, None] + np.arange(4 * n)].view("<f4")
y = np.frombuffer(data, np.uint8)[offsets[:, None] + 4 * n + np.arange(8 * n)].view("<f8").astype(np.float32)
print(time.perf_counter() - t)""",
}


def run_variant(code, path):
    program = "import os, sys, time, tarnwick\np = sys.argv[1]\n" + code
    out = subprocess.run([sys.executable, "-c", program, path], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def convert_seconds(path, out):
    start = time.perf_counter()
    subprocess.run([str(COMMAND), "convert", "-q", path, "-o", out], check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scans", type=int, default=1000000)
    parser.add_argument("--channels", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-icp-") as tmp:
        generated = os.path.join(tmp, "particles.d")
        subprocess.run([str(TOOL), "single-particle", generated, "--scans", str(args.scans), "--channels",
                        str(args.channels)], check=True)
        folders = {"silver.D": (str(REPO / "tests" / "data" / "silver.D"), 1861),
                   f"generated ({args.scans} x {args.channels})": (generated, args.scans)}
        for name, (path, scans) in folders.items():
            print(f"{name}: best of {args.repeat}, seconds and microseconds per scan")
            timings = {label: [] for label in [*VARIANTS, "tarnwick convert"]}
            for _ in range(args.repeat):  # the variants take turns, so that a busy machine slows them alike
                for label, code in VARIANTS.items():
                    timings[label].append(run_variant(code, path))
                timings["tarnwick convert"].append(convert_seconds(path, os.path.join(tmp, "out.mzML")))
            for label, values in timings.items():
                best = min(values)
                print(f"  {label:<32}{best:10.3f} s {best / scans * 1e6:9.2f} us/scan")


if __name__ == "__main__":
    main()
