"""RawReader data methods (read_spectrum, run_info, read_chromatograms), the access discipline
and reference counting of everything handed out."""

import ctypes
import gc
import os
import struct
import sys
import tracemalloc

import numpy
import pytest

from conftest import TYPICAL
from tarnwick import RawReader, Spectrum, __version__

from test_spectrum import PROPERTIES


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


RUN_INFO_KEYS = [
    "source_file_name", "source_file_format", "native_id_format", "instrument",
    "instrument_serial_number", "software_name", "software_version", "acquisition_software_name",
    "acquisition_software_version", "start_timestamp", "mobility_array_kind", "analyzers", "extra",
]
CHROMATOGRAM_KEYS = [
    "index", "id", "chromatogram_type", "precursor_mz", "product_mz", "time_sec", "intensity",
]


@pytest.fixture(scope="module")
def reader(magenta):
    return RawReader(magenta)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---- read_spectrum -----------------------------------------------------------------------------


def spectrum_values(s):
    return {name: getattr(s, name) for name in PROPERTIES}


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.read_spectrum(1),
        lambda r: r.read_spectrum(scan_index=1),
        lambda r: r.read_spectrum(True),
        lambda r: r.read_spectrum(Index(1)),
    ],
    ids=["position", "keyword", "bool", "index-protocol"],
)
def test_read_spectrum_argument_forms(reader, call):
    s = call(reader)
    assert type(s) is Spectrum and s.index == 1


def test_read_spectrum_returns_independent_copies(magenta):
    r = RawReader(magenta)  # not the shared fixture: this reader must really go away
    a, b = r.read_spectrum(0), r.read_spectrum(0)
    assert a is not b
    expected = spectrum_values(b)
    assert spectrum_values(a) == expected
    del r, b
    gc.collect()
    # The spectrum holds its own record, whole after its reader and its twin are gone.
    assert len(a) == 127616
    assert spectrum_values(a) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "RawReader.read_spectrum() missing 1 required positional argument: 'scan_index'"),
        ((0, 1), {}, "RawReader.read_spectrum() takes 1 positional arguments but 2 were given"),
        ((), {"index": 0}, "RawReader.read_spectrum() got an unexpected keyword argument 'index'"),
        ((0,), {"scan_index": 0},
         "RawReader.read_spectrum() got multiple values for argument 'scan_index'"),
    ],
)
def test_read_spectrum_argument_errors(reader, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        reader.read_spectrum(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, exc_type",
    [
        (-1, OverflowError),
        (2**64, OverflowError),
        (Index(-5), OverflowError),
        (1.0, TypeError),
        ("1", TypeError),
        (None, TypeError),
    ],
)
def test_read_spectrum_conversion_errors_carry_a_note(reader, value, exc_type):
    with pytest.raises(exc_type) as info:
        reader.read_spectrum(value)
    assert info.value.__notes__ == ["while processing 'scan_index'"]


@pytest.mark.parametrize("index", [3, 4, 2**64 - 1])
def test_read_spectrum_out_of_range(reader, index):
    with pytest.raises(RuntimeError) as info:
        reader.read_spectrum(index)
    assert str(info.value) == f"scan {index} out of range"
    assert reader.read_spectrum(2).index == 2  # still usable


@pytest.mark.parametrize("method", ["run_info", "device_info", "read_chromatograms", "scan_index"])
def test_methods_without_parameters_refuse_arguments(reader, method):
    with pytest.raises(TypeError, match=rf"^RawReader\.{method}\(\) takes no arguments \(1 given\)$"):
        getattr(reader, method)(1)
    with pytest.raises(TypeError, match=rf"^RawReader\.{method}\(\) takes no keyword arguments$"):
        getattr(reader, method)(x=1)


# ---- run_info ----------------------------------------------------------------------------------


def test_run_info_of_magenta(reader):
    info = reader.run_info()
    assert list(info) == RUN_INFO_KEYS
    assert info == {
        "source_file_name": "magenta.D",
        "source_file_format": {"accession": "MS:1001509", "name": "Agilent MassHunter format"},
        "native_id_format": {"accession": "MS:1001508",
                             "name": "Agilent MassHunter nativeID format"},
        "instrument": {"accession": "MS:1000461", "name": "Agilent Q-TOF"},
        "instrument_serial_number": None,
        "software_name": "tarnwick",
        "software_version": __version__,
        "acquisition_software_name": None,
        "acquisition_software_version": None,
        "start_timestamp": None,
        "mobility_array_kind": None,
        "analyzers": [],
        "extra": {"tarnwick.msscan_header_size": "228", "tarnwick.msscan_stride": "220"},
    }
    assert list(info["source_file_format"]) == ["accession", "name"]


def test_run_info_with_device_and_acquisition_time(make_folder):
    info = RawReader(make_folder({
        **TYPICAL,
        "devices": [{"name": "QTOF", "model": "g6530b"}],
        "contents": {"acquired_time": "2024-05-06T07:08:09.5+02:00"},
        "scans": [{"scan_id": 1}],
    }, name="timed.d")).run_info()
    assert info["source_file_name"] == "timed.d"
    assert info["instrument"] == {"accession": "MS:1002787", "name": "6530B Q-TOF LC/MS"}
    assert info["start_timestamp"] == "2024-05-06T07:08:09.5+02:00"
    assert list(info["extra"]) == [
        "tarnwick.device_model", "tarnwick.device_name", "tarnwick.msscan_header_size",
        "tarnwick.msscan_stride"]
    assert info["extra"]["tarnwick.device_model"] == "g6530b"


# ---- read_chromatograms ------------------------------------------------------------------------


def test_chromatograms_of_magenta(reader):
    chromatograms = reader.read_chromatograms()
    assert [c["id"] for c in chromatograms] == ["TIC", "BPC"]
    tic, bpc = chromatograms
    assert list(tic) == CHROMATOGRAM_KEYS
    assert tic["index"] == 0 and bpc["index"] == 1
    assert tic["chromatogram_type"] == {"accession": "MS:1000235",
                                        "name": "total ion current chromatogram"}
    assert bpc["chromatogram_type"] == {"accession": "MS:1000628",
                                        "name": "basepeak chromatogram"}
    assert tic["precursor_mz"] is None and tic["product_mz"] is None
    spectra = [reader.read_spectrum(i) for i in range(3)]
    assert tic["time_sec"] == bpc["time_sec"] == [f32(s.retention_time_sec) for s in spectra]
    assert tic["intensity"] == [f32(s.total_ion_current) for s in spectra]
    assert bpc["intensity"] == [f32(s.base_peak_intensity) for s in spectra]
    assert tic["time_sec"] is not bpc["time_sec"]


def test_chromatogram_values_are_widened_32_bit_floats(make_folder):
    r = RawReader(make_folder({"stride": 196, "scans": [
        {"scan_id": 1, "retention_time_min": 0.1 / 60},
        {"scan_id": 2, "ms_level": 2},
    ]}))
    tic, bpc = r.read_chromatograms()
    assert tic["time_sec"] == [0.10000000149011612]
    assert str(tic["intensity"][0]) == "-0.0" and bpc["intensity"] == [0.0]


def test_no_ms1_scan_gives_no_chromatograms(make_folder):
    r = RawReader(make_folder({"stride": 196, "scans": [
        {"scan_id": 1, "ms_level": 2}, {"scan_id": 2, "ms_level": 2}]}))
    assert r.read_chromatograms() == []


def test_chromatogram_failure_leaves_the_reader_usable(make_folder):
    path = make_folder({**TYPICAL, "scans": [
        {"scan_id": 1, "calibration_id": 2, "profile": {"intensities": [1, 2, 3]}},
        {"scan_id": 2, "calibration_id": 2, "ms_level": 2, "profile": {"intensities": [4, 5]}},
    ]})
    r = RawReader(path)
    # The chromatograms decode the folder again; a data file gone since then fails them.
    os.remove(os.path.join(path, "AcqData", "MSProfile.bin"))
    with pytest.raises(RuntimeError) as info:
        r.read_chromatograms()
    assert str(info.value) == (
        "vendor parser error: scanId=1: profile block: I/O error: No such file or directory")
    assert r.read_spectrum(1).intensity == [4.0, 5.0]
    assert r.scan_count == 2


# ---- Access discipline -------------------------------------------------------------------------


def test_exclusive_access_is_refused_during_a_shared_one(reader):
    # read_spectrum holds a shared access while it converts its argument; __index__ runs then.
    seen = []

    class Reentrant:
        def __index__(self):
            try:
                reader.read_chromatograms()
            except RuntimeError as e:
                seen.append(str(e))
            seen.append(reader.scan_count)  # a second shared access is fine
            return 0

    assert reader.read_spectrum(Reentrant()).index == 0
    assert seen == ["Already borrowed", 3]
    assert len(reader.read_chromatograms()) == 2  # every access ended


# ---- Reference counting and memory -------------------------------------------------------------


def every_value(r):
    yield r.read_spectrum(0)
    s = r.read_spectrum(0)
    for name in PROPERTIES:
        yield getattr(s, name)
    yield s.mz_array
    yield s.intensity_array
    yield repr(s)
    yield repr(r)
    yield r.scan_count
    yield r.scan_index()
    yield r.device_info()
    yield r.run_info()
    yield r.read_chromatograms()


def check_sole_owner(value):
    """A value handed out is referenced only by the caller (here: the caller's variable, this
    parameter and getrefcount's argument), and each list item or dict value only by its
    container (plus a local and the argument). Shared constants (None, bools, small ints,
    cached strings) are left out."""
    if isinstance(value, (float, list, dict, Spectrum, numpy.ndarray)):
        assert sys.getrefcount(value) == 3, repr(value)[:80]
    check_sole_owner_inside(value)


def check_sole_owner_inside(container):
    items = range(min(len(container), 50)) if isinstance(container, list) else (
        list(container) if isinstance(container, dict) else ())
    for key in items:
        item = container[key]
        if isinstance(item, (float, list, dict)):
            assert sys.getrefcount(item) == 3, f"{key}: {item!r}"[:80]
            check_sole_owner_inside(item)
        del item


@pytest.fixture(scope="module")
def small(make_folder):
    return make_folder({
        **TYPICAL, "devices": [{"name": "QTOF", "model": "G6530B"}],
        "contents": {"acquired_time": "2024-01-01T00:00:00Z"},
        "scans": [{"scan_id": 1, "calibration_id": 2, "tic": 3.5,
                   "profile": {"intensities": [1, 7, 2] * 100}},
                  {"scan_id": 2, "ms_level": 2, "calibration_id": 2, "target_mz": 5.5,
                   "centroid": {"format": 3, "mz": [1.5, 2.5], "intensities": [3, 4]}}],
    })


def test_returned_objects_have_no_extra_references(small):
    r = RawReader(small)
    for value in every_value(r):
        check_sole_owner(value)
        del value


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def c_heap_bytes():
    """Bytes the C allocator has handed out and not got back (the C++ side's memory), or None
    where that cannot be known (no mallinfo2, or AddressSanitizer's allocator)."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return None
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is None:
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def test_repeated_calls_do_not_grow_memory(small):
    # Enough rounds that a leak of one Python object a round (24 bytes or more), or of 66 bytes
    # of C heap a round, passes the bounds below; what the interpreter and the allocator cache
    # stays far under them and does not grow with the rounds.
    measured_rounds = 1000
    r = RawReader(small)

    def exercise(rounds):
        for _ in range(rounds):
            for value in every_value(r):
                del value
            r.read_spectrum(1).precursor
            for args, kwargs in [((), {}), ((-1,), {}), ((2**64 - 1,), {}), ((0,), {"scan_index": 0})]:
                try:
                    r.read_spectrum(*args, **kwargs)
                except (TypeError, OverflowError, RuntimeError):
                    pass
            try:
                RawReader("/nonexistent/folder.d")
            except RuntimeError:
                pass

    exercise(5)
    gc.collect()
    tracemalloc.start()
    try:
        exercise(1)
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        c_before = c_heap_bytes()
        exercise(measured_rounds)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
        c_after = c_heap_bytes()
    finally:
        tracemalloc.stop()
    assert after - before < 16 * 1024, f"Python objects grew by {after - before} bytes"
    if c_before is not None:
        assert c_after - c_before < 64 * 1024, f"C heap grew by {c_after - c_before} bytes"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_dropped_readers_release_their_spectra(magenta):
    # Each reader of magenta.D holds about 4.6 MB of peaks. Enough readers that a leak of half a
    # megabyte each stands out from what the allocator keeps on a loaded machine.
    for _ in range(5):
        RawReader(magenta).read_spectrum(0).mz
    start = rss_bytes()
    for _ in range(40):
        RawReader(magenta).read_spectrum(0).mz
    assert rss_bytes() - start < 20 * 2**20
