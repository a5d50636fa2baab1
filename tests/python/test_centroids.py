"""Centroid spectra of a Run: run.spectra(centroid=...) and run.spectrum(i, centroid=...).

"vendor" gives the instrument's centroid blocks, "picked" the peak picker's peaks over each
profile, "auto" the first where the scan has one; each spectrum is the library's centroid record
of the scan (the fixture tool prints those, one scan after another) with the scan's metadata as
RawReader gives it. None gives the spectra as stored.
"""

import json
import pathlib
import re
import subprocess

import numpy
import pytest

from conftest import DATA, FIXTURE_TOOL, TYPICAL, contents, minutes_for_seconds
import tarnwick
from tarnwick import RawReader

METHODS = ["vendor", "picked", "auto"]
NO_BLOCK = "vendor parser error: scanId={}: centroid block: parse error: the scan has no centroid block"
PROFILE = {"intensities": [0, 0, 40, 700, 300, 2, 0, 1, 2, 3, 2, 0, 0, 9, 900, 950, 60, 0]}
CENTROID = {"format": 3, "mz": [150.125, 301.5], "intensities": [10.5, 2000]}
# What a centroid record takes from the centroids rather than from the scan.
OWN = {"mz", "intensity", "mz_array", "intensity_array", "scan_mode", "extra", "reported_total_ion_current",
       "reported_base_peak_mz", "reported_base_peak_intensity", "total_ion_current", "base_peak_mz",
       "base_peak_intensity"}


def scan(i, **fields):
    return {"scan_id": 10 + i, "retention_time_min": minutes_for_seconds(1.5 * i), "calibration_id": 2,
            "tic": 5000.0, "base_peak_mz": 400.5, "base_peak_intensity": 900.0, **fields}


@pytest.fixture(scope="module")
def folders(make_folder, make_realistic):
    paths = {name: str(DATA / f"{name}.D") for name in ("copper", "magenta", "cyan", "yellow", "silver")}
    paths["realistic"] = make_realistic(5, 3000, form="lzf", seed=4)
    # The 284-byte layout keeps a profile and a centroid block in one scan: a profile, both, a
    # centroid block alone, an empty profile beside one, no block, an MS2 scan with both.
    paths["mixed"] = make_folder({**TYPICAL, "stride": 284, "scans": [
        scan(0, profile=PROFILE),
        scan(1, profile=PROFILE, centroid=CENTROID),
        scan(2, centroid=CENTROID),
        scan(3, profile={"intensities": []}, centroid=CENTROID),
        scan(4),
        scan(5, ms_level=2, target_mz=450.25, collision_energy=20.0, profile=PROFILE, centroid=CENTROID),
    ]}, name="mixed.d")
    return paths


def library_records(path, method):
    run = subprocess.run([str(FIXTURE_TOOL), "centroids", path, method], check=True, capture_output=True, text=True)
    return [json.loads(line) for line in run.stdout.splitlines()]


def effective_tic(intensity):
    total = -0.0  # as the records sum them: in order, in double precision
    for value in intensity:
        total += float(value)
    return total


def check_centroids(spectrum, expected, stored):
    """A Run's centroid spectrum against the library's record of the scan and the stored spectrum."""
    assert (spectrum.index, spectrum.native_id) == (expected["index"], expected["native_id"])
    assert spectrum.scan_mode == expected["scan_mode"] == "centroid"
    assert spectrum.mz_array.tobytes() == numpy.array(expected["mz"], dtype=numpy.float64).tobytes()
    assert spectrum.intensity_array.tobytes() == numpy.array(expected["intensity"], dtype=numpy.float32).tobytes()
    assert spectrum.extra == expected["extra"]
    assert spectrum.extra["tarnwick.centroid"] in ("vendor", "picked")
    assert {k: v for k, v in stored.extra.items()} == {k: v for k, v in spectrum.extra.items() if k != "tarnwick.centroid"}
    # The scan's metadata as stored; TIC and base peak computed from the centroids.
    mine, theirs = contents(spectrum), contents(stored)
    assert {k: v for k, v in mine.items() if k not in OWN} == {k: v for k, v in theirs.items() if k not in OWN}
    assert (spectrum.reported_total_ion_current, spectrum.reported_base_peak_mz,
            spectrum.reported_base_peak_intensity) == (None, None, None)
    assert spectrum.total_ion_current == effective_tic(spectrum.intensity_array)
    if len(spectrum):
        top = int(numpy.argmax(spectrum.intensity_array))
        assert (spectrum.base_peak_mz, spectrum.base_peak_intensity) == (
            spectrum.mz_array[top], float(spectrum.intensity_array[top]))


# Vendor only where every scan keeps the instrument's centroids (an ICP-MS folder's channel values
# count as such).
CASES = [(name, method) for name in ("copper", "magenta", "cyan", "yellow", "silver", "realistic", "mixed")
         for method in METHODS if method != "vendor" or name in ("copper", "yellow", "silver")]


@pytest.mark.parametrize("name,method", CASES)
def test_centroids_are_the_librarys_records_on_every_thread_count(folders, name, method):
    path = folders[name]
    expected = library_records(path, method)
    stored = RawReader(path)
    assert len(expected) == stored.scan_count
    for threads in (1, 2):
        with tarnwick.open(path, threads=threads) as run:
            streamed = list(run.spectra(centroid=method))
            one_by_one = [run.spectrum(i, centroid=method) for i in range(len(run))]
        assert len(streamed) == len(one_by_one) == len(expected)
        for spectra in (streamed, one_by_one):
            for s, e in zip(spectra, expected, strict=True):
                check_centroids(s, e, stored.read_spectrum(e["index"]))


def test_none_gives_the_spectra_as_raw_reader_does(folders):
    path = folders["mixed"]
    reader = RawReader(path)
    expected = [contents(reader.read_spectrum(i)) for i in range(reader.scan_count)]
    with tarnwick.open(path) as run:
        assert [contents(s) for s in run.spectra(centroid=None)] == expected
        assert [contents(run.spectrum(i)) for i in range(len(run))] == expected
        assert [contents(run.spectrum(i - len(run), centroid=None)) for i in range(len(run))] == expected


def test_vendor_on_copper_gives_the_instruments_centroids_whose_sum_is_the_recorded_tic(folders):
    path = folders["copper"]
    peak_file = (pathlib.Path(path) / "AcqData" / "MSPeak.bin").read_bytes()
    with tarnwick.open(path) as run:
        stored = [run[i] for i in range(len(run))]
        vendor = list(run.spectra(centroid="vendor"))
        assert [contents(s) for s in run.spectra(centroid="auto")] == [contents(s) for s in vendor]
    assert [len(s) for s in vendor] == [40, 35, 37]
    for s, profile in zip(vendor, stored, strict=True):
        assert s.extra["tarnwick.centroid"] == "vendor"
        # The block holds n flight times, then n float32 intensities, read here from the file.
        offset, n = int(s.extra["tarnwick.centroid.offset"]), int(s.extra["tarnwick.centroid.point_count"])
        start = offset + 8 * n
        assert s.intensity_array.tobytes() == peak_file[start:start + 4 * n]
        assert numpy.all(numpy.diff(s.mz_array) > 0)
        assert profile.mz_array[0] < s.mz_array[0] and s.mz_array[-1] < profile.mz_array[-1]
        assert s.total_ion_current == pytest.approx(profile.reported_total_ion_current, rel=1e-6)
        assert s.base_peak_mz == pytest.approx(profile.reported_base_peak_mz, abs=1e-6)
        assert s.base_peak_intensity == pytest.approx(profile.reported_base_peak_intensity, rel=1e-6)


@pytest.mark.parametrize("name", ["magenta", "cyan"])
def test_picked_on_profile_folders_finds_the_local_maxima_above_the_noise(folders, name):
    path = folders[name]
    with tarnwick.open(path) as run:
        profiles = list(run)
        picked = list(run.spectra(centroid="picked"))
        assert [contents(s) for s in run.spectra(centroid="auto")] == [contents(s) for s in picked]
    for s, profile in zip(picked, profiles, strict=True):
        assert s.extra["tarnwick.centroid"] == "picked"
        assert 1500 < len(s) < 2500
        mz, y = profile.mz_array, profile.intensity_array
        assert numpy.all(numpy.diff(s.mz_array) > 0)
        # Each peak lies within a sample of a local maximum of the profile, at least as high as it.
        at = numpy.searchsorted(mz, s.mz_array)
        apex = numpy.where(y[at - 1] >= y[at], at - 1, at)
        assert numpy.all((y[apex] >= y[apex - 1]) & (y[apex] >= y[apex + 1]))
        assert numpy.all(s.intensity_array >= y[apex])
        assert numpy.all(numpy.abs(s.mz_array - mz[apex]) <= numpy.maximum(mz[apex + 1] - mz[apex], mz[apex] - mz[apex - 1]))
        # Far fewer points, and the largest peaks are all there.
        strongest = numpy.argsort(y)[-20:]
        for i in strongest:
            if y[i] >= y[i - 1] and y[i] > y[i + 1]:
                assert numpy.min(numpy.abs(s.mz_array - mz[i])) < mz[i + 1] - mz[i]


@pytest.mark.parametrize("method", METHODS)
def test_an_icp_ms_folders_channel_values_stay_as_stored_under_every_method(folders, method):
    # One count per isotope mass: nothing for a picker to narrow down.
    stored = RawReader(folders["silver"])
    with tarnwick.open(folders["silver"]) as run:
        for s in run.spectra(centroid=method, indices=range(0, 1861, 97)):
            kept = stored.read_spectrum(s.index)
            assert (s.mz, s.intensity, s.extra["tarnwick.centroid"]) == (kept.mz, kept.intensity, "vendor")


def test_auto_takes_the_instruments_centroids_where_the_scan_has_them(folders):
    with tarnwick.open(folders["mixed"]) as run:
        made = [s.extra["tarnwick.centroid"] for s in run.spectra(centroid="auto")]
        assert made == ["picked", "vendor", "vendor", "vendor", "picked", "vendor"]
        # Picked picks the profiles; a scan stored as centroids only keeps the instrument's.
        made = [s.extra["tarnwick.centroid"] for s in run.spectra(centroid="picked")]
        assert made == ["picked", "picked", "vendor", "vendor", "picked", "picked"]
        assert len(run.spectrum(4, centroid="picked")) == 0
        assert run.spectrum(1, centroid="auto").mz == [150.125, 301.5]
        assert len(run.spectrum(1, centroid="picked")) == 2  # 700 and 950 clear five times the noise (9)


@pytest.mark.parametrize("centroid", ["bogus", "Vendor", "", 1, b"auto", True])
def test_an_unknown_method_raises_value_error(folders, centroid):
    message = "^" + re.escape(f"centroid must be None, 'vendor', 'picked' or 'auto', not {centroid!r}") + "$"
    with tarnwick.open(folders["mixed"]) as run:
        for call in (lambda: run.spectra(centroid=centroid), lambda: run.spectrum(0, centroid=centroid)):
            with pytest.raises(ValueError, match=message):
                call()


def test_vendor_raises_before_the_pass_for_a_scan_without_centroids(folders, events):
    path = folders["mixed"]
    with tarnwick.open(path) as run:
        events.clear()
        with pytest.raises(RuntimeError, match="^" + NO_BLOCK.format(10) + "$"):
            run.spectra(centroid="vendor")
        with pytest.raises(RuntimeError, match="^" + NO_BLOCK.format(14) + "$"):
            run.spectra(centroid="vendor", indices=[1, 2, 4, 3])
        with pytest.raises(RuntimeError, match="^" + NO_BLOCK.format(14) + "$"):
            run.spectrum(-2, centroid="vendor")
        assert events == []  # no decode failure: nothing logged
        # A selection of scans that keep them is fine.
        assert [s.index for s in run.spectra(centroid="vendor", indices=[5, 1, 2])] == [1, 2, 5]
        assert [s.index for s in run.spectra(centroid="vendor", ms_level=2)] == [5]
    with tarnwick.open(folders["magenta"]) as run:
        with pytest.raises(RuntimeError, match="^" + NO_BLOCK.format(run[0].scan_number) + "$"):
            run.spectra(centroid="vendor")


def test_a_scan_that_fails_to_decode_raises_in_its_place_and_logs_as_stored_spectra_do(make_folder, events):
    # Scans 11 and 13 name a calibration that does not exist: their profiles cannot decode.
    path = make_folder({**TYPICAL, "scans": [scan(i, profile=PROFILE, calibration_id=77 if i in (1, 3) else 2)
                                             for i in range(5)]}, name="failing.d")
    logged = None
    for threads in (1, 2, 4):
        for centroid in (None, "picked", "auto"):
            events.clear()
            with tarnwick.open(path, threads=threads) as run:
                stream = run.spectra(centroid=centroid)
                got = []
                for _ in range(len(run)):
                    try:
                        got.append(next(stream).index)
                    except RuntimeError as e:
                        got.append(str(e))
            assert got[0::2] == [0, 2, 4]
            assert got[1] == ("vendor parser error: scanId=11: profile block: parse error: "
                              "profile block has no mass calibration")
            failures = [e for e in events if "failed to decode" in e]
            assert len(failures) == 2 and failures[0].startswith("WARNING") and failures[1].startswith("DEBUG")
            logged = logged or failures
            assert failures == logged


def test_spectrum_refuses_bad_positions_and_a_closed_run(folders):
    run = tarnwick.open(folders["mixed"])
    with pytest.raises(IndexError, match="^run index out of range$"):
        run.spectrum(6, centroid="picked")
    with pytest.raises(IndexError, match="^run index out of range$"):
        run.spectrum(-7)
    with pytest.raises(TypeError, match="^run indices must be integers, not str$"):
        run.spectrum("0")
    with pytest.raises(TypeError):
        run.spectrum(0, "picked")  # the method is keyword-only
    with pytest.raises(TypeError):
        run.spectrum(index=0)  # the position is positional-only
    run.close()
    for call in (lambda: run.spectrum(0), lambda: run.spectra(centroid="picked")):
        with pytest.raises(ValueError, match="^I/O operation on closed run$"):
            call()
