"""MGF writing and the zero samples of profiles, each beside its reference in the same run:

  1. MGF of a generated run of --scans scans (default 2,000), every other one an MS/MS scan of the
     instrument's centroids: `tarnwick convert --to mgf` (the whole command: open, read, decode,
     write) and tarnwick.to_mgf, beside pyopenms' MascotGenericFile.store of the same spectra,
     already in memory (their building is not timed).
  2. mzML of a generated run of --profile-scans profile scans (default 200 × 120,000 points):
     the plain conversion beside --zero-samples keep-flanking and remove, and keep-flanking with
     --numpress linear,pic; sizes and times. copper.D from tests/data, a real Q-TOF profile, too.

tarnwick's outputs are flushed to the disk before they are renamed into place (pyopenms' are not;
a line with its file flushed too is beside it): on a disk that flush is a good part of the time,
on tmpfs (TMPDIR=/dev/shm) it costs nothing, which leaves the writers' own work side by side.

Each figure is the best of --repeat runs, the variants taking turns so that a busy machine slows
them alike; the machine's cores and load are printed with them.

usage: python bench/bench_mgf.py [--scans 2000] [--points 120000] [--profile-scans 200] [--repeat 3]
The fixture tool is $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture, the command
$TARNWICK_COMMAND or build/cli/tarnwick.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))
COMMAND = pathlib.Path(os.environ.get("TARNWICK_COMMAND", REPO / "build" / "cli" / "tarnwick"))


def conditions():
    load = os.getloadavg()
    return f"{len(os.sched_getaffinity(0))} cores available, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}"


def best(variants, repeat):
    """{name: best seconds}, the variants taking turns."""
    times = {name: float("inf") for name in variants}
    for _ in range(repeat):
        for name, call in variants.items():
            start = time.perf_counter()
            call()
            times[name] = min(times[name], time.perf_counter() - start)
    return times


def command(*args):
    subprocess.run([str(COMMAND), *map(str, args)], check=True)


def openms_experiment(folder):
    """The MGF's spectra as a pyopenms MSExperiment: peaks, retention time, MS level, precursor."""
    import numpy as np
    import pyopenms
    import tarnwick

    experiment = pyopenms.MSExperiment()
    with tarnwick.open(folder) as run:
        for s in run.spectra(ms_level=2, centroid="auto"):
            spectrum = pyopenms.MSSpectrum()
            spectrum.set_peaks((np.array(s.mz_array, dtype=np.float64), np.array(s.intensity_array, dtype=np.float32)))
            spectrum.setRT(s.retention_time_sec)
            spectrum.setMSLevel(s.ms_level)
            spectrum.setNativeID(s.native_id)
            precursor = pyopenms.Precursor()
            precursor.setMZ(s.precursor["target_mz"])
            precursor.setActivationEnergy(s.precursor["collision_energy"])
            spectrum.setPrecursors([precursor])
            experiment.addSpectrum(spectrum)
    return experiment


def store_and_sync(pyopenms, experiment, path):
    pyopenms.MascotGenericFile().store(str(path), experiment)
    with open(path, "rb") as f:
        os.fsync(f.fileno())


def bench_mgf(tmp, args):
    import pyopenms
    import tarnwick

    folder = tmp / "msms.d"
    subprocess.run([str(TOOL), "realistic", str(folder), "--scans", str(args.scans), "--points", str(args.points),
                    "--ms2-every", "2"], check=True)
    experiment = openms_experiment(folder)
    peaks = sum(s.size() for s in experiment.getSpectra())
    out = tmp / "out.mgf"
    variants = {
        "tarnwick convert --to mgf": lambda: command("convert", "-q", "--to", "mgf", folder, "-o", out),
        "tarnwick convert --to mgf --threads 1": lambda: command("convert", "-q", "--to", "mgf", "--threads", 1,
                                                                 folder, "-o", out),
        "tarnwick.to_mgf": lambda: tarnwick.to_mgf(folder, out),
        "pyopenms MascotGenericFile.store": lambda: pyopenms.MascotGenericFile().store(str(tmp / "openms.mgf"),
                                                                                        experiment),
        # tarnwick flushes its file to the disk before renaming it into place; this is the same.
        "pyopenms store, then fsync": lambda: store_and_sync(pyopenms, experiment, tmp / "openms-synced.mgf"),
    }
    times = best(variants, args.repeat)
    print(f"\n1. MGF of {args.scans} scans ({experiment.size()} MS/MS spectra, {peaks} centroids); {conditions()}")
    reference = times["pyopenms MascotGenericFile.store"]
    for name, seconds in times.items():
        print(f"   {name:40s} {seconds * 1000:9.1f} ms   {reference / seconds:6.1f}x pyopenms")
    print(f"   sizes: tarnwick {out.stat().st_size / 1e6:.1f} MB, pyopenms {(tmp / 'openms.mgf').stat().st_size / 1e6:.1f} MB")


def bench_zero_samples(tmp, args):
    folder = tmp / "profile.d"
    subprocess.run([str(TOOL), "realistic", str(folder), "--scans", str(args.profile_scans), "--points",
                    str(args.points)], check=True)
    variants = {
        "plain": [],
        "--zero-samples keep-flanking": ["--zero-samples", "keep-flanking"],
        "--zero-samples remove": ["--zero-samples", "remove"],
        "keep-flanking, --numpress linear,pic": ["--zero-samples", "keep-flanking", "--numpress", "linear,pic"],
    }
    for label, source in (("generated", folder), ("copper.D", REPO / "tests" / "data" / "copper.D")):
        calls = {name: (lambda o=o, n=i: command("convert", "-q", *o, source, "-o", tmp / f"{n}.mzML"))
                 for i, (name, o) in enumerate(variants.items())}
        times = best(calls, args.repeat)
        sizes = {name: (tmp / f"{i}.mzML").stat().st_size for i, name in enumerate(variants)}
        print(f"\n2. mzML of {label}; {conditions()}")
        for name in variants:
            print(f"   {name:40s} {sizes[name] / 1e6:8.1f} MB  {sizes[name] / sizes['plain']:5.2f}x plain"
                  f"  {times[name]:6.2f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scans", type=int, default=2000)
    parser.add_argument("--points", type=int, default=120000)
    parser.add_argument("--profile-scans", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["mgf", "zero-samples"])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        if args.only != "zero-samples":
            bench_mgf(pathlib.Path(tmp), args)
        if args.only != "mgf":
            bench_zero_samples(pathlib.Path(tmp), args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
