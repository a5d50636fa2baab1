"""tarnwick.open and Run: a folder opened for random access and for passes on every core."""

import concurrent.futures
import logging
import os
import pathlib
import random

import numpy
import pytest

from conftest import DATA, TYPICAL, contents, minutes_for_seconds, thread_count, threads_return_to
import tarnwick
from tarnwick import RawReader

REAL = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]
PROFILE = {"intensities": [0, 5, 9, 0, 3]}
NO_CALIBRATION = ("vendor parser error: scanId={}: profile block: parse error: "
                  "profile block has no mass calibration")
CLOSED = "I/O operation on closed run"


def scan(i, **fields):
    return {"scan_id": 10 + i, "calibration_id": 2, "profile": PROFILE,
            "retention_time_min": minutes_for_seconds(1.5 * i), **fields}


@pytest.fixture(scope="module")
def folders(make_folder, make_realistic):
    paths = {name: str(DATA / name) for name in REAL}
    paths["realistic rle"] = make_realistic(7, 3000)
    paths["realistic lzf"] = make_realistic(5, 3000, form="lzf", seed=3)
    # MS1 and MS2 scans, a centroid-only scan, a scan without blocks, negative polarity.
    paths["mixed"] = make_folder({**TYPICAL, "scans": [
        scan(0),
        scan(1, ms_level=2, target_mz=400.5),
        {"scan_id": 12, "retention_time_min": minutes_for_seconds(3.0),
         "centroid": {"format": 3, "mz": [100.25, 200.5], "intensities": [1, 2]}},
        scan(3, ion_polarity=1),
        {"scan_id": 14, "retention_time_min": minutes_for_seconds(6.0)},
        scan(5, ms_level=2, target_mz=500.25),
        scan(6),
    ]})
    # Scans 1 and 3 name a calibration that does not exist: they cannot decode.
    paths["failing"] = make_folder({**TYPICAL, "scans": [
        scan(i, calibration_id=77 if i in (1, 3) else 2) for i in range(5)]}, name="failing.d")
    return paths


def outcomes(spectra_or_calls):
    """Each spectrum's contents, or the text of the error in its place."""
    out = []
    for call in spectra_or_calls:
        try:
            out.append(contents(call()))
        except RuntimeError as e:
            out.append(str(e))
    return out


# ---- What a run holds ------------------------------------------------------------------------


@pytest.mark.parametrize("name", REAL + ["realistic rle", "realistic lzf", "mixed"])
def test_a_run_holds_what_raw_reader_holds(folders, name):
    path = folders[name]
    reader = RawReader(path)
    expected = [contents(reader.read_spectrum(i)) for i in range(reader.scan_count)]
    with tarnwick.open(path) as run:
        assert len(run) == reader.scan_count
        assert [contents(s) for s in run] == expected
        order = list(range(len(run)))
        random.Random(len(run)).shuffle(order)
        for i in order[:50]:
            assert contents(run[i]) == expected[i], i
        assert [contents(s) for s in run[::-3]] == expected[::-3]
        assert run.chromatograms() == reader.read_chromatograms()
        assert run.run_info() == reader.run_info()
        assert run.device_info() == reader.device_info()


def test_every_thread_count_gives_the_same_spectra_and_log_records(folders, events):
    path = folders["failing"]
    first = first_events = None
    for threads in (1, 2, 3, 8):
        events.clear()
        with tarnwick.open(path, threads=threads) as run:
            assert run.threads == threads
            stream = iter(run)
            got = outcomes([lambda: next(stream)] * len(run))
            with pytest.raises(StopIteration):
                next(stream)
        assert got[1] == NO_CALIBRATION.format(11) and got[3] == NO_CALIBRATION.format(13)
        assert [g["index"] for i, g in enumerate(got) if i not in (1, 3)] == [0, 2, 4]
        first = first or got
        assert got == first
        # Opening warns of the missing calibrations; then each failure in scan order.
        assert events[-2:] == [
            "WARNING tarnwick.reader: failing.d: profile block for scanId=11 failed to decode: parse "
            "error: profile block has no mass calibration (further profile failures in this bundle "
            "are logged at debug level)",
            "DEBUG tarnwick.reader: failing.d: profile block for scanId=13 failed to decode: parse "
            "error: profile block has no mass calibration",
        ], threads
        first_events = first_events or list(events)
        assert events == first_events
    with pytest.raises(RuntimeError, match="^" + NO_CALIBRATION.format(11) + "$"):
        RawReader(path)


def test_opening_logs_and_fails_as_raw_reader_does(magenta, tmp_path, events):
    RawReader(magenta)
    from_reader = list(events)
    events.clear()
    tarnwick.open(magenta).close()
    assert events == from_reader and from_reader
    (tmp_path / "file.d").write_text("not a folder")
    for path in (tmp_path / "absent.d", tmp_path / "file.d", tmp_path):
        with pytest.raises(RuntimeError) as expected:
            RawReader(str(path))
        with pytest.raises(RuntimeError) as got:
            tarnwick.open(path)
        assert str(got.value) == str(expected.value)


# ---- Arguments -------------------------------------------------------------------------------


class FolderPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("convert", [str, pathlib.Path, os.fsencode, FolderPath],
                         ids=["str", "pathlib", "bytes", "PathLike"])
def test_a_path_may_be_any_file_system_path(magenta, convert):
    with tarnwick.open(convert(magenta)) as run:
        assert len(run) == 3
        assert repr(run) == f"<tarnwick.Run '{magenta}': 3 scans, {run.threads} threads>"
        assert run.path == magenta


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message",
    [
        ((), {}, TypeError, r"open\(\) missing required argument 'path' \(pos 1\)"),
        ((3,), {}, TypeError, "expected str, bytes or os.PathLike object, not int"),
        ((".", 2), {}, TypeError, r"open\(\) takes at most 1 positional argument \(2 given\)"),
        ((".",), {"threads": 0}, ValueError, "^threads must be from 1 to 1024, not 0$"),
        ((".",), {"threads": 1025}, ValueError, "^threads must be from 1 to 1024, not 1025$"),
        ((".",), {"threads": -1}, OverflowError, None),
        ((".",), {"threads": "2"}, TypeError, None),
    ],
)
def test_open_refuses_bad_arguments(args, kwargs, exc_type, message):
    with pytest.raises(exc_type, match=message):
        tarnwick.open(*args, **kwargs)


def test_threads_default_to_the_cores_this_process_may_use(magenta):
    with tarnwick.open(magenta) as run:
        assert run.threads == len(os.sched_getaffinity(0))


def test_indexing(folders):
    path = folders["mixed"]
    reader = RawReader(path)
    with tarnwick.open(path) as run:
        n = len(run)
        assert contents(run[-1]) == contents(reader.read_spectrum(n - 1))
        assert contents(run[numpy.int64(2)]) == contents(reader.read_spectrum(2))
        for bad in (n, -n - 1):
            with pytest.raises(IndexError, match="^run index out of range$"):
                run[bad]
        with pytest.raises(IndexError, match="^cannot fit 'int' into an index-sized integer$"):
            run[10**30]
        with pytest.raises(TypeError, match="^run indices must be integers or slices, not str$"):
            run["1"]
        assert [s.index for s in run[1:5:2]] == [1, 3]
        assert [s.index for s in run[::-1]] == list(range(n))[::-1]
        assert run[5:2] == []


# ---- Selections and the scan table -----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [0, 1, 2, 3, 4, 5, 6]),
        ({"ms_level": 2}, [1, 5]),
        ({"ms_level": 1}, [0, 2, 3, 4, 6]),
        ({"rt": (1.5, 6.0)}, [1, 2, 3, 4]),
        ({"rt": (None, 3.0)}, [0, 1, 2]),
        ({"rt": (7.5, None)}, [5, 6]),
        ({"rt": (6.0, 1.5)}, []),
        ({"indices": [6, -7, 3, 3]}, [0, 3, 6]),
        ({"indices": numpy.array([5, 1])}, [1, 5]),
        ({"ms_level": 1, "rt": [0, 4.5], "indices": range(3, 7)}, [3]),
    ],
)
def test_spectra_takes_every_condition_given_in_scan_order(folders, kwargs, expected):
    with tarnwick.open(folders["mixed"], threads=2) as run:
        assert [s.index for s in run.spectra(**kwargs)] == expected


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"indices": [0, 7]}, IndexError, "^run index out of range\nwhile processing 'indices'$"),
        ({"indices": 3}, TypeError, "'int' object is not iterable"),
        ({"rt": 3.0}, TypeError, r"^rt must be a \(start, end\) pair of seconds\nwhile processing 'rt'$"),
        ({"rt": (1, 2, 3)}, TypeError, r"^rt must be a \(start, end\) pair of seconds\nwhile"),
        ({"rt": ("a", 2)}, TypeError, None),
        ({"ms_level": -1}, OverflowError, None),
        ({"ms_level": 1.0}, TypeError, None),
        ({"level": 1}, TypeError, "'level'"),  # the wording differs between Pythons
    ],
)
def test_spectra_refuses_bad_selections(folders, kwargs, exc_type, message):
    with tarnwick.open(folders["mixed"]) as run:
        with pytest.raises(exc_type, match=message):
            run.spectra(**kwargs)


def test_the_scan_table_has_typed_columns_of_its_own(folders):
    with tarnwick.open(folders["mixed"]) as run:
        table = run.scan_table()
        assert list(table) == ["index", "scan_number", "retention_time_sec", "ms_level", "polarity",
                               "scan_mode", "reported_total_ion_current", "reported_base_peak_mz",
                               "reported_base_peak_intensity", "precursor_mz", "point_count"]
        dtypes = {name: column.dtype.str for name, column in table.items()}
        assert dtypes == {"index": "<i8", "scan_number": "<u4", "retention_time_sec": "<f8",
                          "ms_level": "<u4", "polarity": "<U8", "scan_mode": "<U8",
                          "reported_total_ion_current": "<f8", "reported_base_peak_mz": "<f8",
                          "reported_base_peak_intensity": "<f8", "precursor_mz": "<f8",
                          "point_count": "<u8"}
        assert list(table["polarity"]) == ["positive"] * 3 + ["negative"] + ["positive"] * 3
        table["index"][0] = 99  # the arrays are the caller's own
        assert run.scan_table()["index"][0] == 0


@pytest.mark.parametrize("name", REAL + ["mixed"])
def test_the_scan_table_says_what_the_spectra_carry_without_decoding(folders, name):
    with tarnwick.open(folders[name]) as run:
        table = run.scan_table()
        spectra = list(run)

    def none_for_nan(v):
        return None if numpy.isnan(v) else v

    for i, s in enumerate(spectra):
        assert table["index"][i] == s.index
        assert table["scan_number"][i] == s.scan_number
        assert table["retention_time_sec"][i] == s.retention_time_sec
        assert table["ms_level"][i] == s.ms_level
        assert table["polarity"][i] == (s.polarity or "")
        assert table["scan_mode"][i] == s.scan_mode
        assert table["point_count"][i] == len(s)
        assert none_for_nan(table["reported_total_ion_current"][i]) == s.reported_total_ion_current
        assert none_for_nan(table["reported_base_peak_mz"][i]) == s.reported_base_peak_mz
        assert none_for_nan(table["reported_base_peak_intensity"][i]) == s.reported_base_peak_intensity
        target = s.precursor["target_mz"] if s.precursor else None
        assert none_for_nan(table["precursor_mz"][i]) == target


# ---- Ion chromatograms -----------------------------------------------------------------------


def numpy_xic(spectra, targets, ppm=None, tolerance=None):
    """The same sums in NumPy: the intensities inside each closed window, widened to float64 and
    added one after another in array order (cumsum, not sum, whose pairwise order differs)."""
    rows = []
    for mz in targets:
        d = mz * ppm / 1e6 if ppm is not None else tolerance
        row = []
        for s in spectra:
            inside = s.intensity_array[(s.mz_array >= mz - d) & (s.mz_array <= mz + d)]
            row.append(numpy.cumsum(inside, dtype=numpy.float64)[-1] if len(inside) else 0.0)
        rows.append(row)
    return numpy.array(rows, dtype=numpy.float64)


@pytest.mark.parametrize("width", [{"ppm": 10}, {"ppm": 50.5}, {"tolerance": 0.01}, {"tolerance": 0}])
def test_xic_equals_numpy_to_the_last_bit(folders, width):
    path = folders["realistic rle"]
    with tarnwick.open(path, threads=3) as run:
        spectra = list(run)
        base = spectra[2]
        top = numpy.argsort(base.intensity_array)[-20:]
        targets = numpy.concatenate([base.mz_array[top], [1e5, 0.0]])
        times, sums = run.xic(targets, **width)
        assert times.dtype == sums.dtype == numpy.float64
        assert sums.shape == (len(targets), len(spectra))
        assert times.tolist() == [s.retention_time_sec for s in spectra]
        expected = numpy_xic(spectra, targets, **width)
        assert sums.tobytes() == expected.tobytes()
        assert sums[:20].any()  # the windows do hold peaks

        one_times, one = run.xic(float(targets[0]), rt=(times[1], times[4]), **width)
        assert one.shape == (4,) and one.tobytes() == expected[0, 1:5].tobytes()
        assert one_times.tolist() == times[1:5].tolist()
        _, as_list = run.xic([float(targets[0])], **width)
        assert as_list.shape == (1, len(spectra))


def test_xic_takes_ms1_unless_told(folders):
    with tarnwick.open(folders["mixed"]) as run:
        assert run.xic(100.25, tolerance=0.5)[0].tolist() == [0.0, 3.0, 4.5, 6.0, 9.0]
        assert run.xic(100.25, tolerance=0.5, ms_level=2)[0].tolist() == [1.5, 7.5]
        times, sums = run.xic(100.25, tolerance=0.5, ms_level=None)
        assert len(times) == 7 and sums[2] == 1.0


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message",
    [
        ((500.0,), {}, TypeError, "^xic\\(\\) takes exactly one of ppm and tolerance$"),
        ((500.0,), {"ppm": 5, "tolerance": 0.1}, TypeError, "exactly one of ppm and tolerance"),
        ((500.0,), {"ppm": -5}, ValueError, "^ppm must be a finite number, not negative$"),
        ((500.0,), {"tolerance": float("nan")}, ValueError, "^tolerance must be a finite"),
        (([[500.0]],), {"ppm": 5}, ValueError, "^mz must be a number or a one-dimensional array"),
        (("abc",), {"ppm": 5}, ValueError, "could not convert string to float"),
        ((500.0,), {"ppm": "5"}, TypeError, None),
        ((), {"ppm": 5}, TypeError, "missing required argument 'mz'"),
    ],
)
def test_xic_refuses_bad_arguments(magenta, args, kwargs, exc_type, message):
    with tarnwick.open(magenta) as run:
        with pytest.raises(exc_type, match=message):
            run.xic(*args, **kwargs)


def test_xic_over_a_failing_scan_raises_its_error_and_logs_it_once(folders, events):
    with tarnwick.open(folders["failing"], threads=4) as run:
        with pytest.raises(RuntimeError, match="^" + NO_CALIBRATION.format(11) + "$"):
            run.xic(500.0, ppm=10)
        failures = [e for e in events if "failed to decode" in e]
        assert len(failures) == 1 and "scanId=11" in failures[0]
        times, _ = run.xic(500.0, ppm=10, rt=(5.0, None))
        assert times.tolist() == [6.0]


# ---- Closing, damaged files, threads ---------------------------------------------------------


def test_a_closed_run_refuses_every_use(magenta):
    run = tarnwick.open(magenta)
    stream = run.spectra()
    next(stream)
    with run:
        assert not run.closed
    assert run.closed
    run.close()  # again: nothing happens
    assert repr(run) == f"<tarnwick.Run '{magenta}' (closed)>"
    uses = [lambda: len(run), lambda: run[0], lambda: run[0:2], lambda: iter(run), run.spectra,
            run.scan_table, run.chromatograms, run.run_info, run.device_info,
            lambda: run.xic(500.0, ppm=5), lambda: run.__enter__(), lambda: next(stream)]
    for use in uses:
        with pytest.raises(ValueError, match=f"^{CLOSED}$"):
            use()


def test_the_context_closes_the_run_when_its_body_raises(magenta):
    with pytest.raises(KeyError):
        with tarnwick.open(magenta) as run:
            raise KeyError("x")
    assert run.closed


def test_a_data_file_cut_after_opening_fails_only_the_spectra_past_its_end(make_realistic):
    path = make_realistic(6, 2000)
    profile = pathlib.Path(path) / "AcqData" / "MSProfile.bin"
    with tarnwick.open(path) as run:
        whole = [contents(s) for s in run]
        os.truncate(profile, profile.stat().st_size // 2)
        assert contents(run[0]) == whole[0]
        with pytest.raises(RuntimeError) as info:
            run[5]
        assert "profile block: parse error: read_bytes: requested" in str(info.value)
        assert f"but {profile} has only " in str(info.value)


def test_threads_sharing_a_run_get_the_same_answers(make_realistic):
    path = make_realistic(24, 4000, seed=5)
    reader = RawReader(path)
    expected = [contents(reader.read_spectrum(i)) for i in range(reader.scan_count)]
    with tarnwick.open(path, threads=2) as run:
        def work(seed):
            rng = random.Random(seed)
            picks = [rng.randrange(len(run)) for _ in range(30)]
            got = [contents(run[i]) for i in picks] + [contents(s) for s in run.spectra(indices=picks)]
            return got == [expected[i] for i in picks] + [expected[i] for i in sorted(set(picks))]

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            assert all(pool.map(work, range(8)))


def test_streams_end_their_threads_whether_finished_or_dropped(make_realistic):
    path = make_realistic(40, 3000)
    before = thread_count()
    with tarnwick.open(path, threads=3) as run:
        stream = run.spectra()
        assert stream.__length_hint__() == 40
        next(stream), next(stream)
        assert stream.__length_hint__() == 38
        del stream
        assert threads_return_to(before)
        assert sum(1 for _ in run) == 40
        assert threads_return_to(before)


def test_a_stream_raises_for_a_failed_scan_and_goes_on(folders):
    with tarnwick.open(folders["failing"], threads=2) as run:
        stream = run.spectra()
        assert next(stream).index == 0
        with pytest.raises(RuntimeError, match="scanId=11"):
            next(stream)
        assert next(stream).index == 2
        with pytest.raises(RuntimeError, match="scanId=13"):
            next(stream)
        assert [s.index for s in stream] == [4]
