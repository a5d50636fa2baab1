"""Decoding a folder's module data beside decoding its MS scans, in the same run.

  device data  run.signals(), run.wavelength_spectra(), run.actuals(), run.sample_info() and
               run.devices() on masshunter.d (DAD signals and 240 spectra of 276 wavelengths, a
               quaternary pump, a thermostat), each call read from the files, NumPy arrays built
  MS scans     every spectrum of the same folder, decoded on one thread (threads=1); when this
               build cannot decode masshunter.d's scans, a generated run of the same shape (49
               profile scans of 5,121 points) stands in, and the output says so

The best time of --repeat runs of each, taking turns, so that a busy machine slows both alike.

usage: python bench/bench_devices.py [--folder DIR] [--repeat 7]
The fixture tool is $TARNWICK_FIXTURE_TOOL or build/tests/tarnwick-fixture.
"""

import argparse
import os
import pathlib
import subprocess
import tempfile
import time

import tarnwick

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = pathlib.Path(os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture"))


def device_data(path):
    with tarnwick.open(path, threads=1) as run:
        start = time.perf_counter()
        run.signals(), run.wavelength_spectra(), run.actuals(), run.sample_info(), run.devices()
        return time.perf_counter() - start


def ms_scans(path):
    with tarnwick.open(path, threads=1) as run:
        start = time.perf_counter()
        points = sum(len(s) for s in run.spectra())
        return time.perf_counter() - start, points


def decodes(path):
    try:
        ms_scans(path)
        return True
    except RuntimeError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", default=str(REPO / "tests" / "data" / "masshunter.d"))
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        ms_folder, note = args.folder, "its own scans"
        if not decodes(args.folder):
            ms_folder = os.path.join(tmp, "stand-in.d")
            subprocess.run([str(TOOL), "realistic", ms_folder, "--scans", "49", "--points", "5121"], check=True)
            note = "a generated stand-in of 49 profile scans of 5,121 points (this build cannot decode its scans)"
        devices, ms = [], []
        for _ in range(args.repeat):
            devices.append(device_data(args.folder))
            seconds, points = ms_scans(ms_folder)
            ms.append(seconds)
        best_devices, best_ms = min(devices), min(ms)
        print(f"folder: {args.folder}; cores: {os.cpu_count()}; load: {os.getloadavg()[0]:.1f}")
        print(f"device data (5 calls):  {best_devices * 1e3:8.3f} ms")
        print(f"MS scans ({points} points, {note}): {best_ms * 1e3:8.3f} ms")
        print(f"ratio: {best_devices / best_ms:.3f} (target below 0.1)")


if __name__ == "__main__":
    main()
