"""Agreement of the peak picker with the instrument's centroids, beside OpenMS' PeakPickerHiRes.

For each scan of a folder that keeps the instrument's centroids beside its profiles (copper.D):
the instrument's centroids of at least 1 % of the scan's base peak are the truth; each is matched
to the nearest peak of a picker within a tolerance (50 ppm unless --tolerance says otherwise).
Printed per scan and for all scans together:
  found     truth peaks matched
  offset    median m/z difference (picked - truth) in ppm: a calibration matter (copper.D has no
            MSMassCal.bin, so its profile m/z come from the default calibration)
  spread    90th percentile of |difference - offset| in ppm: the picker's own scatter
  height    median ratio of the matched peak's intensity to the truth's
  peaks     all peaks the picker reported
  time      CPU time per scan (the best of the runs) and per profile point

tarnwick's picker runs in the C++ benchmark program (bench_picker: --peaks for its peaks, its
Pick/copper benchmarks for its time); PeakPickerHiRes (default parameters) runs through pyopenms
on the same profile arrays, read with the tarnwick module.

usage: python bench/centroid_agreement.py [FOLDER] [--tolerance PPM] [--repeat N]
The benchmark program is taken from $TARNWICK_BENCH_PICKER or build/bench/bench_picker.
"""

import argparse
import json
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np
import pyopenms

import tarnwick

REPO = pathlib.Path(__file__).resolve().parents[1]
PROGRAM = pathlib.Path(os.environ.get("TARNWICK_BENCH_PICKER", REPO / "build" / "bench" / "bench_picker"))


def tarnwick_peaks(folder):
    run = subprocess.run([str(PROGRAM), "--peaks", str(folder)], check=True, capture_output=True, text=True)
    return [json.loads(line) for line in run.stdout.splitlines()]


def tarnwick_times(repeat):
    """Seconds per scan of the Pick/copper benchmarks, by scan position (the fastest repetition)."""
    with tempfile.TemporaryDirectory() as directory:
        out = pathlib.Path(directory) / "picker.json"
        subprocess.run([str(PROGRAM), "--benchmark_filter=^Pick/copper", f"--benchmark_out={out}",
                        "--benchmark_out_format=json", f"--benchmark_repetitions={repeat}"],
                       check=True, capture_output=True)
        results = json.loads(out.read_text())["benchmarks"]
    times = {}
    for b in results:
        if b.get("run_type") != "iteration":
            continue
        scan = int(b["run_name"].rsplit(":", 1)[1])
        seconds = b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        times[scan] = min(times.get(scan, float("inf")), seconds)
    return times


def openms_pick(mz, intensity, repeat):
    """PeakPickerHiRes with its defaults: (mz, intensity) of its peaks and the best time of `repeat` runs."""
    spectrum = pyopenms.MSSpectrum()
    spectrum.set_peaks((np.array(mz, dtype=np.float64), np.array(intensity, dtype=np.float32)))
    picker = pyopenms.PeakPickerHiRes()
    best = float("inf")
    for _ in range(repeat):
        picked = pyopenms.MSSpectrum()
        start = time.thread_time()
        picker.pick(spectrum, picked)
        best = min(best, time.thread_time() - start)
    peaks_mz, peaks_intensity = picked.get_peaks()
    return np.asarray(peaks_mz, dtype=float), np.asarray(peaks_intensity, dtype=float), best


def match(truth_mz, truth_intensity, mz, intensity, tolerance_ppm):
    """ppm differences and intensity ratios of the truth peaks that have a peak within tolerance."""
    if len(mz) == 0:
        return np.array([]), np.array([])
    at = np.clip(np.searchsorted(mz, truth_mz), 1, len(mz) - 1)
    nearest = np.where(np.abs(mz[at - 1] - truth_mz) <= np.abs(mz[at] - truth_mz), at - 1, at)
    ppm = (mz[nearest] - truth_mz) / truth_mz * 1e6
    ok = np.abs(ppm) <= tolerance_ppm
    return ppm[ok], intensity[nearest][ok] / truth_intensity[ok]


def summary(ppm, ratio):
    if len(ppm) == 0:
        return float("nan"), float("nan"), float("nan")
    offset = float(np.median(ppm))
    return offset, float(np.percentile(np.abs(ppm - offset), 90)), float(np.median(ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder", nargs="?", default=str(REPO / "tests" / "data" / "copper.D"))
    parser.add_argument("--tolerance", type=float, default=50.0, help="match tolerance in ppm (default 50)")
    parser.add_argument("--repeat", type=int, default=20, help="timed runs of each picker (default 20)")
    args = parser.parse_args()

    scans = tarnwick_peaks(args.folder)
    times = tarnwick_times(max(3, args.repeat // 4)) if pathlib.Path(args.folder).name == "copper.D" else {}
    reader = tarnwick.RawReader(args.folder)
    rows = []  # (method, scan, truth, found, ppm, ratio, peaks, seconds, points)
    for scan in scans:
        if "vendor" not in scan:
            continue
        truth_mz = np.asarray(scan["vendor"]["mz"])
        truth_intensity = np.asarray(scan["vendor"]["intensity"])
        keep = truth_intensity >= 0.01 * truth_intensity.max()
        truth_mz, truth_intensity = truth_mz[keep], truth_intensity[keep]
        profile = reader.read_spectrum(scan["index"])
        mz, intensity = profile.mz_array, profile.intensity_array
        assert len(mz) == scan["points"]

        picked_mz = np.asarray(scan["picked"]["mz"])
        picked_intensity = np.asarray(scan["picked"]["intensity"])
        ppm, ratio = match(truth_mz, truth_intensity, picked_mz, picked_intensity, args.tolerance)
        rows.append(("tarnwick", scan["index"], len(truth_mz), ppm, ratio, len(picked_mz),
                     times.get(scan["index"], float("nan")), len(mz)))

        openms_mz, openms_intensity, seconds = openms_pick(mz, intensity, args.repeat)
        ppm, ratio = match(truth_mz, truth_intensity, openms_mz, openms_intensity, args.tolerance)
        rows.append(("PeakPickerHiRes", scan["index"], len(truth_mz), ppm, ratio, len(openms_mz), seconds, len(mz)))

    print(f"{pathlib.Path(args.folder).name}: instrument centroids >= 1 % of the base peak as the truth, "
          f"matched within {args.tolerance:g} ppm")
    print(f"{'picker':<16}{'scan':>5}{'truth':>7}{'found':>7}{'offset':>9}{'spread':>8}{'height':>8}"
          f"{'peaks':>7}{'ms/scan':>9}{'ns/pt':>7}")
    for method in ("tarnwick", "PeakPickerHiRes"):
        mine = [r[1:] for r in rows if r[0] == method]
        pooled = ("all", sum(r[1] for r in mine), np.concatenate([r[2] for r in mine]),
                  np.concatenate([r[3] for r in mine]), sum(r[4] for r in mine),
                  float(np.mean([r[5] for r in mine])), float(np.mean([r[6] for r in mine])))
        for scan, truth, ppm, ratio, peaks, seconds, points in mine + [pooled]:
            offset, spread, height = summary(ppm, ratio)
            print(f"{method:<16}{scan!s:>5}{truth:>7}{len(ppm):>7}{offset:>9.2f}{spread:>8.2f}{height:>8.3f}"
                  f"{peaks:>7}{seconds * 1e3:>9.3f}{seconds / points * 1e9:>7.2f}")

if __name__ == "__main__":
    main()
