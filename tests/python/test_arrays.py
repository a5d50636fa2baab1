"""Spectrum.mz_array and Spectrum.intensity_array: read-only NumPy views of the peaks."""

import array
import gc
import os
import subprocess
import sys
import textwrap

import numpy
import pytest

import tarnwick
from tarnwick import RawReader, iter_spectra

ARRAYS = [("mz_array", "mz", numpy.float64, "d"), ("intensity_array", "intensity", numpy.float32, "f")]


def run_python(code):
    env = {**os.environ, "PYTHONPATH": os.path.dirname(tarnwick.__file__)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def magenta_reader(magenta):
    return RawReader(magenta)


@pytest.mark.parametrize("name, list_name, dtype, code", ARRAYS)
def test_magenta_arrays_hold_the_list_values_bit_for_bit(magenta_reader, name, list_name, dtype,
                                                         code):
    for i in range(magenta_reader.scan_count):
        s = magenta_reader.read_spectrum(i)
        a = getattr(s, name)
        assert type(a) is numpy.ndarray and a.dtype == dtype and a.shape == (len(s),)
        # The list widens each value exactly, so narrowing it back gives the stored bytes.
        assert a.tobytes() == array.array(code, getattr(s, list_name)).tobytes()


@pytest.mark.parametrize("name, list_name, dtype, code", ARRAYS)
def test_arrays_are_read_only_views_of_one_memory(magenta_reader, name, list_name, dtype, code):
    s = magenta_reader.read_spectrum(0)
    a, b = getattr(s, name), getattr(s, name)
    assert a is not b and numpy.shares_memory(a, b)
    # Another Spectrum of the same scan shares the RawReader's record too: nothing was copied.
    assert numpy.shares_memory(a, getattr(magenta_reader.read_spectrum(0), name))
    assert not a.flags.writeable and not a.flags.owndata
    with pytest.raises(ValueError, match="read-only"):
        a[0] = 1
    with pytest.raises(ValueError, match="WRITEABLE"):
        a.flags.writeable = True
    with pytest.raises(ValueError, match="read-only"):
        a += 1
    view = memoryview(a.base)
    assert (view.readonly, view.format, view.itemsize, view.shape) == (True, code, a.itemsize,
                                                                       a.shape)


@pytest.mark.parametrize("name, dtype", [("mz_array", "float64"), ("intensity_array", "float32")])
def test_array_properties_are_read_only_and_documented(magenta_reader, name, dtype):
    assert f"read-only {dtype} NumPy array" in vars(tarnwick.Spectrum)[name].__doc__
    s = magenta_reader.read_spectrum(0)
    not_writable = rf"^attribute '{name}' of 'builtins\.Spectrum' objects is not writable$"
    with pytest.raises(AttributeError, match=not_writable):
        setattr(s, name, numpy.zeros(1))
    with pytest.raises(AttributeError, match=not_writable):
        delattr(s, name)


def test_arrays_outlive_the_spectrum_the_reader_and_the_iterator(magenta):
    r = RawReader(magenta)
    s = r.read_spectrum(2)
    mz, intensity = s.mz_array, s.intensity_array
    expected = (list(s.mz), list(s.intensity))
    del s, r
    it = iter_spectra(magenta)
    streamed = next(it).intensity_array
    streamed_expected = streamed.tolist()
    del it
    gc.collect()
    # Fresh allocations that would reuse freed memory.
    junk = [RawReader(magenta).read_spectrum(0).mz for _ in range(2)]
    assert (mz.tolist(), intensity.tolist()) == expected
    assert streamed.tolist() == streamed_expected
    del junk


def test_a_spectrum_without_peaks_gives_empty_arrays(make_folder):
    s = RawReader(make_folder({"stride": 196, "scans": [{"scan_id": 1}]})).read_spectrum(0)
    assert len(s) == 0
    for name, _, dtype, _ in ARRAYS:
        a = getattr(s, name)
        assert a.shape == (0,) and a.dtype == dtype and not a.flags.writeable


def test_numpy_is_imported_at_the_first_array_access_only(magenta):
    out = run_python(f"""
        import sys, tarnwick
        print("numpy" in sys.modules, "logging" in sys.modules)
        s = tarnwick.RawReader({magenta!r}).read_spectrum(0)
        s.mz, s.intensity, len(s)
        print("numpy" in sys.modules)
        print(type(s.mz_array).__module__, "numpy" in sys.modules)
    """)
    assert out.split() == ["False", "False", "False", "numpy", "True"]


def test_without_numpy_the_arrays_raise_import_error_naming_it(magenta):
    out = run_python(f"""
        import sys
        sys.modules["numpy"] = None  # makes `import numpy` fail
        import tarnwick
        s = tarnwick.RawReader({magenta!r}).read_spectrum(0)
        for name in ("mz_array", "intensity_array"):
            try:
                getattr(s, name)
            except ImportError as e:
                print(type(e).__name__, e.name, isinstance(e.__cause__, ImportError), "|", e)
        print(len(s.mz))
    """)
    lines = out.splitlines()
    assert lines == [
        "ImportError numpy True | Spectrum.mz_array needs numpy, which could not be imported",
        "ImportError numpy True | Spectrum.intensity_array needs numpy, which could not be imported",
        "127616",
    ]


def test_arrays_kept_from_a_run_stay_theirs_while_its_memory_is_reused(make_realistic):
    # Spectra of 20,000 points: large enough for the run to reuse the memory of the ones dropped.
    path = make_realistic(40, 20000, seed=3)
    reader = RawReader(path)
    expected = [(reader.read_spectrum(i).mz, reader.read_spectrum(i).intensity) for i in range(reader.scan_count)]
    kept = {}
    with tarnwick.open(path, threads=3) as run:
        for _ in range(2):  # a second pass takes the memory the first one gave back
            for s in run.spectra():
                if s.index % 7 == 0:
                    kept[s.index] = (s.mz_array, s.intensity_array)
        single = run[5].mz_array
    del run
    gc.collect()
    junk = [RawReader(path).read_spectrum(0).mz_array for _ in range(3)]
    for i, (mz, intensity) in kept.items():
        assert mz.tolist() == expected[i][0] and intensity.tolist() == expected[i][1], i
    assert single.tolist() == expected[5][0]
    del junk
