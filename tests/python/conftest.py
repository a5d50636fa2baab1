"""Shared fixtures: the real magenta.D folder and small folders written by the fixture tool."""

import itertools
import json
import logging
import math
import os
import pathlib
import subprocess
import sysconfig
import time
import types

import numpy

import pytest

import tarnwick

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURE_TOOL = pathlib.Path(
    os.environ.get("TARNWICK_FIXTURE_TOOL", REPO / "build" / "tests" / "tarnwick-fixture")
)
# The command that `pip install .` puts next to the interpreter.
COMMAND = pathlib.Path(
    os.environ.get("TARNWICK_COMMAND", pathlib.Path(sysconfig.get_path("scripts")) / "tarnwick")
)
DATA = REPO / "tests" / "data"
MAGENTA = DATA / "magenta.D"

# Files every "typical" Q-TOF fixture gets unless a test says otherwise.
TYPICAL = {"stride": 220, "default_mass_cal": "typical"}


@pytest.fixture(scope="session")
def magenta():
    if not (MAGENTA / "AcqData").is_dir():
        pytest.fail(f"real data folder missing: {MAGENTA}")
    return str(MAGENTA)


@pytest.fixture(scope="session")
def tarnwick_command():
    """run(*args, **kwargs) -> CompletedProcess of the installed `tarnwick` command."""
    if not COMMAND.is_file():
        pytest.fail(f"command not found at {COMMAND}: `pip install .` installs it, or set TARNWICK_COMMAND")

    def run(*args, **kwargs):
        kwargs.setdefault("capture_output", True)
        return subprocess.run([str(COMMAND), *map(str, args)], **kwargs)

    return run


@pytest.fixture(scope="session")
def make_folder(tmp_path_factory):
    """make_folder(spec, name=None) -> path (str) of a new folder written from the JSON spec."""
    if not FIXTURE_TOOL.is_file():
        pytest.fail(
            f"fixture tool not found at {FIXTURE_TOOL}: build it with "
            "`cmake --build build --target tarnwick-fixture` or set TARNWICK_FIXTURE_TOOL"
        )
    base = tmp_path_factory.mktemp("folders")
    counter = itertools.count()

    def make(spec, name=None):
        folder = base / (name or f"run{next(counter)}.d")
        subprocess.run(
            [str(FIXTURE_TOOL), "folder", str(folder), "-"],
            input=json.dumps(spec).encode(),
            check=True,
        )
        return str(folder)

    return make


@pytest.fixture(scope="session")
def make_realistic(tmp_path_factory):
    """make_realistic(scans, points, form="rle", seed=1, ms2_every=0) -> path of a generated Q-TOF
    folder (every ms2_every-th scan an MS/MS scan of centroids)."""
    base = tmp_path_factory.mktemp("realistic")
    counter = itertools.count()

    def make(scans, points, form="rle", seed=1, ms2_every=0):
        folder = base / f"real{next(counter)}.d"
        subprocess.run(
            [str(FIXTURE_TOOL), "realistic", str(folder), "--scans", str(scans),
             "--points", str(points), "--form", form, "--seed", str(seed), "--ms2-every", str(ms2_every)],
            check=True,
        )
        return str(folder)

    return make


# A damaged folder: of six scans, scan 3 names a calibration that does not exist and cannot decode.
DAMAGED_FAILURE = ("vendor parser error: scanId=13: profile block: parse error: profile block has no "
                   "mass calibration")


@pytest.fixture(scope="session")
def damaged_folder(make_folder):
    return make_folder({**TYPICAL, "scans": [
        {"scan_id": 10 + i, "calibration_id": 77 if i == 3 else 2, "profile": {"intensities": [0, 5, 9, 0, 3]},
         "retention_time_min": minutes_for_seconds(1.5 * i)} for i in range(6)]}, name="damaged.d")


def zero_samples_kept(intensity, mode):
    """Which points of a profile the zero-samples filter keeps: the non-zero ones, and with
    keep-flanking each zero beside one."""
    nonzero = numpy.asarray(intensity, dtype=numpy.float32) != 0
    keep = nonzero.copy()
    if mode == "keep-flanking":
        keep[1:] |= nonzero[:-1]
        keep[:-1] |= nonzero[1:]
    return keep


def minutes_for_seconds(seconds):
    """A retention time in minutes whose product with 60 is exactly `seconds`."""
    guess = seconds / 60
    for candidate in (guess, math.nextafter(guess, 0), math.nextafter(guess, math.inf)):
        if candidate * 60 == seconds:
            return candidate
    raise AssertionError(f"no minute value gives exactly {seconds} s")


PROPERTIES = [n for n, v in vars(tarnwick.Spectrum).items() if isinstance(v, types.GetSetDescriptorType)]


def contents(spectrum):
    # Arrays compare by type and bytes: bit for bit.
    def value(v):
        return (v.dtype.str, v.tobytes()) if isinstance(v, numpy.ndarray) else v
    return {name: value(getattr(spectrum, name)) for name in PROPERTIES}


def thread_count():
    # The producer threads are invisible to `threading`; the kernel's list is not.
    return len(os.listdir("/proc/self/task"))


def threads_return_to(expected, timeout=10.0):
    deadline = time.monotonic() + timeout
    while thread_count() != expected and time.monotonic() < deadline:
        time.sleep(0.005)
    return thread_count() == expected


class Events(logging.Handler):
    """Collects "LEVEL logger: message" texts into a list shared with the test."""

    def __init__(self, events):
        super().__init__(logging.DEBUG)
        self.events = events

    def emit(self, record):
        self.events.append(f"{record.levelname} {record.name}: {record.getMessage()}")


@pytest.fixture
def events():
    """Records reaching the "tarnwick" logger, its level set to DEBUG unless a test sets another;
    the configuration is restored afterwards."""
    collected = []
    logger = logging.getLogger("tarnwick")
    handler = Events(collected)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield collected
    logger.removeHandler(handler)
    logger.setLevel(logging.NOTSET)
    for name in ("tarnwick.reader", "tarnwick.raw.metadata"):
        logging.getLogger(name).setLevel(logging.NOTSET)
    logging.disable(logging.NOTSET)


@pytest.fixture(scope="session")
def browser():
    """One headless Chromium for the session's page tests (tests/python/browser.py)."""
    from browser import Browser, find_chromium

    if not find_chromium():
        pytest.fail("no Chromium: `bash scripts/setup.sh` installs Debian's chromium")
    with Browser() as b:
        yield b


class Acquisition:
    """A folder of the fixture writer written over time (tarnwick-fixture acquire): `units` in all,
    `scans[i]` the unit after which scan i is complete."""

    def __init__(self, spec):
        self.spec = json.dumps(spec).encode()
        plan = json.loads(self._tool("plan", "--plan").stdout)
        self.units, self.scans = plan["units"], plan["scans"]

    def _tool(self, folder, *args, **kwargs):
        return subprocess.run([str(FIXTURE_TOOL), "acquire", str(folder), "-", *map(str, args)],
                              input=self.spec, check=True, capture_output=True, **kwargs)

    def write(self, folder, start, stop):
        """Writes units [start, stop) into a folder that holds [0, start)."""
        self._tool(folder, "--units", start, stop)

    def live(self, folder, **options):
        """The writer in the background: interval=, pause= (seconds), stop_after=, seed=."""
        args = [str(FIXTURE_TOOL), "acquire", str(folder), "-"]
        for key, value in options.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        process.stdin.write(self.spec)
        process.stdin.close()
        return process


@pytest.fixture(scope="session")
def acquisition():
    """acquisition(spec) -> Acquisition of the folder the JSON spec describes."""
    if not FIXTURE_TOOL.is_file():
        pytest.fail(f"fixture tool not found at {FIXTURE_TOOL}")
    return Acquisition


def wait_for(path, timeout=20.0):
    """Waits until `path` exists (a folder being written by another process)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.002)
