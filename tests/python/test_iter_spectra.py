"""iter_spectra and SpectrumIter: streaming from a producer thread."""

import os
import random
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy
import pytest

from conftest import TYPICAL, contents, thread_count, threads_return_to
import tarnwick
from tarnwick import RawReader, Spectrum, SpectrumIter, iter_spectra

NOT_FOUND = "parse error: AcqData directory not found"
PROFILE = {"intensities": [0, 5, 9, 0, 3]}
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def exhausted(it, times=3):
    for _ in range(times):
        with pytest.raises(StopIteration):
            next(it)
    return True


# ---- Contents and order ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def folders(magenta, make_folder, make_realistic):
    return {
        "magenta": magenta,
        "realistic rle": make_realistic(7, 3000),
        "realistic lzf": make_realistic(5, 3000, form="lzf", seed=3),
        "mixed blocks": make_folder({**TYPICAL, "scans": [
            {"scan_id": 3, "calibration_id": 2, "profile": PROFILE},
            {"scan_id": 4, "centroid": {"format": 3, "mz": [100.25, 200.5], "intensities": [1, 2]}},
            {"scan_id": 5},
            {"scan_id": 6, "ms_level": 2, "calibration_id": 2, "target_mz": 400.5,
             "profile": PROFILE},
        ]}),
    }


@pytest.mark.parametrize("name", ["magenta", "realistic rle", "realistic lzf", "mixed blocks"])
def test_streams_what_raw_reader_holds_in_the_same_order(folders, name):
    path = folders[name]
    reader = RawReader(path)
    streamed = list(iter_spectra(path))
    assert [s.index for s in streamed] == list(range(reader.scan_count))
    for i, s in enumerate(streamed):
        assert type(s) is Spectrum
        assert contents(s) == contents(reader.read_spectrum(i)), f"spectrum {i}"


# ---- How a stream ends -----------------------------------------------------------------------


def failing_at(make_folder, k, n):
    """n profile scans; scan k names a calibration that does not exist, so it cannot decode."""
    scans = [{"scan_id": 10 + i, "calibration_id": 77 if i == k else 2, "profile": PROFILE}
             for i in range(n)]
    return make_folder({**TYPICAL, "scans": scans})


NO_CALIBRATION = ("vendor parser error: scanId={}: profile block: parse error: "
                  "profile block has no mass calibration")


@pytest.mark.parametrize(
    "case, spectra, failure",
    [
        ("complete", 7, None),
        ("fails at 0", 0, NO_CALIBRATION.format(10)),
        ("fails at 2 of 5", 2, NO_CALIBRATION.format(12)),
        ("fails at the last", 3, NO_CALIBRATION.format(13)),
        ("missing folder", 0, NOT_FOUND),
    ],
)
def test_spectra_then_one_failure_then_exhausted_for_good(make_folder, folders, tmp_path,
                                                          case, spectra, failure):
    path = {
        "complete": lambda: folders["realistic rle"],
        "fails at 0": lambda: failing_at(make_folder, 0, 3),
        "fails at 2 of 5": lambda: failing_at(make_folder, 2, 5),
        "fails at the last": lambda: failing_at(make_folder, 3, 4),
        "missing folder": lambda: str(tmp_path / "absent.d"),
    }[case]()
    it = iter_spectra(path)  # never fails: the folder is opened by the producer
    for i in range(spectra):
        assert next(it).index == i
    if failure is not None:
        with pytest.raises(RuntimeError) as info:
            next(it)
        assert str(info.value) == failure
    assert exhausted(it)


# ---- Protocol and arguments ------------------------------------------------------------------


def test_iterator_protocol(magenta):
    it = iter_spectra(path=magenta)
    assert type(it) is SpectrumIter
    assert iter(it) is it
    assert [s.index for s in it] == [0, 1, 2]
    with pytest.raises(TypeError, match=r"^cannot create 'builtins\.SpectrumIter' instances$"):
        SpectrumIter()


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message, note",
    [
        ((), {}, TypeError, "iter_spectra() missing 1 required positional argument: 'path'", None),
        (("a", "b"), {}, TypeError, "iter_spectra() takes 1 positional arguments but 2 were given",
         None),
        ((), {"folder": "a"}, TypeError, "iter_spectra() got an unexpected keyword argument 'folder'",
         None),
        (("a",), {"path": "a"}, TypeError, "iter_spectra() got multiple values for argument 'path'",
         None),
        ((b"a.d",), {}, TypeError, "'bytes' object is not an instance of 'str'",
         "while processing 'path'"),
        (("bad\udc80.d",), {}, UnicodeEncodeError, None, "while processing 'path'"),
    ],
)
def test_argument_errors(args, kwargs, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        iter_spectra(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([note] if note else [])


# ---- Threads and memory ----------------------------------------------------------------------


def test_dropped_iterators_end_their_threads_and_keep_memory_flat(make_realistic):
    path = make_realistic(12, 20000)
    rng = random.Random(20240611)

    def churn(count):
        for _ in range(count):
            it = iter_spectra(path)
            # Never started, part read, read to the end or past it.
            for _ in range(rng.choice([0, 0, 1, 2, 5, 11, 12, 13])):
                s = next(it, None)
                if s is not None and rng.random() < 0.3:
                    s.mz
            del it

    start = thread_count()
    churn(100)  # warm-up: allocator arenas and pools settle
    assert threads_return_to(start)
    before = resident_bytes()
    churn(300)
    assert threads_return_to(start)
    grown = resident_bytes() - before
    if not UNDER_ASAN:  # its quarantine keeps freed memory resident on purpose
        assert grown < 16 << 20, f"resident memory grew by {grown} bytes"


def test_a_second_next_during_a_wait_fails_at_once(make_realistic):
    # Spectra of four million points take a producer a noticeable time to decode, so the first
    # next() is still waiting when the others arrive.
    points = 4_000_000
    it = iter_spectra(make_realistic(2, points))
    got = {}
    waiter = threading.Thread(target=lambda: got.setdefault("first", next(it)))
    waiter.start()

    # The first call holds the iterator once iter() reports the conflict.
    deadline = time.monotonic() + 10
    while True:
        try:
            iter(it)
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
        assert time.monotonic() < deadline, "the first next() never started waiting"
        time.sleep(0.0005)

    began = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        next(it)
    elapsed = time.monotonic() - began
    still_waiting = waiter.is_alive()
    waiter.join()

    assert str(info.value) == "Already borrowed"
    assert still_waiting and elapsed < 0.05
    assert got["first"].index == 0 and len(got["first"]) == points
    # The conflict left the iterator as it was.
    assert next(it).index == 1
    assert exhausted(it)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer needs far more address space")
def test_a_thread_that_cannot_start_raises_the_internal_failure():
    # With the address space capped just above what the interpreter uses, no 2 MiB stack fits.
    code = textwrap.dedent("""
        import resource, tarnwick
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 20), resource.RLIM_INFINITY))
        try:
            tarnwick.iter_spectra("never-opened.d")
        except BaseException as e:
            print(type(e).__bases__[0].__name__, issubclass(type(e), Exception), e, sep="|")
    """)
    env = {**os.environ, "PYTHONPATH": os.path.dirname(tarnwick.__file__)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout.strip()
    base, is_exception, message = out.split("|")
    assert (base, is_exception) == ("BaseException", "False")
    assert message.startswith("failed to spawn thread: ")
