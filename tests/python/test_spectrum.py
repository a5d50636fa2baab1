"""Spectrum: the 26 properties, len, repr, None rules and fresh values on every access."""

import math
import struct
import types

import pytest

from conftest import TYPICAL, minutes_for_seconds
from tarnwick import RawReader, Spectrum

PROPERTIES = [
    "index", "scan_number", "native_id", "ms_level", "polarity", "scan_mode", "analyzer",
    "acquisition_event_id", "filter", "retention_time_sec", "total_ion_current",
    "reported_total_ion_current", "base_peak_mz", "reported_base_peak_mz", "base_peak_intensity",
    "reported_base_peak_intensity", "low_mz", "high_mz", "ion_injection_time_ms", "inv_mobility",
    "faims_cv", "precursor", "mz", "intensity", "inv_mobility_per_peak", "extra",
]
PRECURSOR_KEYS = [
    "target_mz", "selected_mz", "isolation_width", "charge", "intensity", "collision_energy",
    "ce_is_nce", "precursor_native_id", "activation", "analyzer", "ccs",
]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture(scope="module")
def magenta_spectra(magenta):
    r = RawReader(magenta)
    return [r.read_spectrum(i) for i in range(r.scan_count)]


@pytest.fixture(scope="module")
def qqq(make_folder):
    """Triple-quadrupole layout (no recorded TIC or base peak): an empty MS1 scan, a centroid
    MS1 scan with tied maxima, and an MRM MS2 scan."""
    r = RawReader(make_folder({
        "stride": 196,
        "scans": [
            {"scan_id": 1, "ion_polarity": 1},
            {"scan_id": 2, "ms_level": 1, "retention_time_min": 1.25,
             "centroid": {"format": 3, "mz": [100.0, 200.0, 300.0, 400.0],
                          "intensities": [5, 9, 9, 2]}},
            {"scan_id": 3, "ms_level": 2, "mrm_channel_id": 12, "ion_polarity": 2,
             "centroid": {"format": 3, "mz": [150.5], "intensities": [0.1]}},
        ],
    }))
    return [r.read_spectrum(i) for i in range(r.scan_count)]


# ---- Real data ---------------------------------------------------------------------------------


def test_magenta_spectra_match_the_recorded_values(magenta_spectra):
    for s in magenta_spectra:
        assert len(s) == len(s.mz) == len(s.intensity) == 127616
        assert sum(s.intensity) == s.total_ion_current == s.reported_total_ion_current
        assert max(s.intensity) == s.base_peak_intensity
        assert abs(s.mz[s.intensity.index(max(s.intensity))] - s.base_peak_mz) < 1e-6
        assert (s.scan_mode, s.analyzer, s.polarity) == ("profile", "tofms", "negative")
        assert s.ms_level == 1 and s.precursor is None
        assert s.native_id == f"scanId={s.scan_number}"
    assert [s.index for s in magenta_spectra] == [0, 1, 2]


@pytest.mark.parametrize(
    "name",
    ["acquisition_event_id", "filter", "low_mz", "high_mz", "ion_injection_time_ms",
     "inv_mobility", "faims_cv", "precursor", "inv_mobility_per_peak"],
)
def test_fields_this_reader_leaves_unset_are_none(magenta_spectra, name):
    assert getattr(magenta_spectra[0], name) is None


def test_value_types(magenta_spectra):
    s = magenta_spectra[0]
    expected = {
        "index": int, "scan_number": int, "native_id": str, "ms_level": int, "polarity": str,
        "scan_mode": str, "analyzer": str, "retention_time_sec": float, "total_ion_current": float,
        "reported_total_ion_current": float, "base_peak_mz": float, "reported_base_peak_mz": float,
        "base_peak_intensity": float, "reported_base_peak_intensity": float, "mz": list,
        "intensity": list, "extra": dict,
    }
    for name, kind in expected.items():
        assert type(getattr(s, name)) is kind, name
    assert type(s.mz[0]) is float and type(s.intensity[0]) is float


# ---- Class shape -------------------------------------------------------------------------------


def test_properties_in_table_order():
    # The record's 26 fields, then the two NumPy views of the peaks.
    names = [n for n, v in vars(Spectrum).items() if isinstance(v, types.GetSetDescriptorType)]
    assert names == PROPERTIES + ["mz_array", "intensity_array"]
    assert all(vars(Spectrum)[n].__doc__ is None for n in PROPERTIES)


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(magenta_spectra, name):
    s = magenta_spectra[0]
    before = getattr(s, name)
    not_writable = rf"^attribute '{name}' of 'builtins\.Spectrum' objects is not writable$"
    with pytest.raises(AttributeError, match=not_writable):
        setattr(s, name, [])
    with pytest.raises(AttributeError, match=not_writable):
        delattr(s, name)
    assert getattr(s, name) == before


def test_equality_and_hash_are_identity(magenta):
    r = RawReader(magenta)
    a, b = r.read_spectrum(0), r.read_spectrum(0)
    assert a is not b and a != b and a == a
    assert hash(a) == object.__hash__(a) and hash(b) == object.__hash__(b)
    assert hash(a) != hash(b)
    assert not hasattr(Spectrum, "__iter__") and not hasattr(Spectrum, "__getitem__")


# ---- Values ------------------------------------------------------------------------------------


def test_empty_spectrum(qqq):
    s = qqq[0]
    assert len(s) == 0 and not s
    assert s.mz == [] and s.intensity == []
    assert s.scan_mode == "centroid"
    assert s.base_peak_mz is None and s.base_peak_intensity is None
    assert s.reported_total_ion_current is None
    assert s.total_ion_current == 0.0 and math.copysign(1.0, s.total_ion_current) == -1.0
    assert repr(s) == "Spectrum(0 peaks, RT 0.00s)"


def test_base_peak_from_the_peaks_keeps_the_first_of_tied_maxima(qqq):
    s = qqq[1]
    assert s.reported_base_peak_mz is None and s.reported_base_peak_intensity is None
    assert (s.base_peak_mz, s.base_peak_intensity) == (200.0, 9.0)
    assert s.total_ion_current == 25.0
    assert s.retention_time_sec == 75.0
    assert bool(s) and len(s) == 4


def test_intensity_is_widened_exactly(qqq):
    s = qqq[2]
    assert s.intensity == [0.10000000149011612]
    assert s.intensity[0] == f32(0.1)


def test_mrm_precursor(qqq):
    p = qqq[2].precursor
    assert list(p) == PRECURSOR_KEYS
    assert p == {
        "target_mz": None, "selected_mz": None, "isolation_width": None, "charge": None,
        "intensity": None, "collision_energy": None, "ce_is_nce": False,
        "precursor_native_id": "mrm_channel=12", "activation": None, "analyzer": None,
        "ccs": None,
    }
    assert qqq[0].precursor is None


def test_qtof_precursor_holds_target_and_collision_energy_only(make_folder):
    r = RawReader(make_folder({**TYPICAL, "scans": [
        {"scan_id": 1, "ms_level": 2, "target_mz": 622.25, "collision_energy": 35.5},
        {"scan_id": 2, "ms_level": 1, "target_mz": 622.25, "collision_energy": 35.5},
    ]}))
    p = r.read_spectrum(0).precursor
    assert (p["target_mz"], p["collision_energy"], p["ce_is_nce"]) == (622.25, 35.5, False)
    assert all(v is None for k, v in p.items() if k not in ("target_mz", "collision_energy", "ce_is_nce"))
    assert r.read_spectrum(1).precursor is None


@pytest.mark.parametrize(
    "polarity, text", [(0, "positive"), (1, "negative"), (2, None), (-1, None)]
)
def test_polarity_text(make_folder, polarity, text):
    r = RawReader(make_folder({"stride": 196, "scans": [{"ion_polarity": polarity}]}))
    s = r.read_spectrum(0)
    assert s.polarity == text
    assert s.analyzer == "tqms"
    # Only a value without a text is kept, as stored.
    assert s.extra.get("tarnwick.ion_polarity") == (str(polarity) if text is None else None)


def test_extra_lists_its_keys_sorted(qqq, magenta_spectra):
    for s in [*qqq, *magenta_spectra]:
        assert list(s.extra) == sorted(s.extra, key=lambda k: k.encode())
        assert all(k.startswith("tarnwick.") and type(v) is str for k, v in s.extra.items())
    assert qqq[2].extra == {
        "tarnwick.centroid.byte_count": "12", "tarnwick.centroid.format_id": "3",
        "tarnwick.centroid.offset": "48", "tarnwick.centroid.point_count": "1",
        "tarnwick.ion_polarity": "2", "tarnwick.mrm_channel_id": "12",
    }


@pytest.mark.parametrize(
    "seconds, peaks, text",
    [
        (0.125, 3, "Spectrum(3 peaks, RT 0.12s)"),   # tie goes to the even digit
        (0.375, 3, "Spectrum(3 peaks, RT 0.38s)"),
        (75.0, 1, "Spectrum(1 peaks, RT 75.00s)"),
        (0.005, 0, "Spectrum(0 peaks, RT 0.01s)"),    # 0.005 lies just above the tie
        (1e20, 0, "Spectrum(0 peaks, RT 100000000000000000000.00s)"),
        ("NaN", 0, "Spectrum(0 peaks, RT NaNs)"),
        ("-NaN", 0, "Spectrum(0 peaks, RT NaNs)"),
        ("inf", 0, "Spectrum(0 peaks, RT infs)"),
        ("-inf", 0, "Spectrum(0 peaks, RT -infs)"),
        (-2.5, 0, "Spectrum(0 peaks, RT -2.50s)"),
    ],
)
def test_repr(make_folder, seconds, peaks, text):
    if isinstance(seconds, str):
        minutes = seconds
    else:
        minutes = minutes_for_seconds(seconds)
    scan = {"retention_time_min": minutes}
    if peaks:
        scan["centroid"] = {"format": 3, "mz": [100.0 + i for i in range(peaks)],
                            "intensities": [1] * peaks}
    s = RawReader(make_folder({"stride": 196, "scans": [scan]})).read_spectrum(0)
    assert repr(s) == text
    assert len(s) == peaks


def test_every_access_builds_new_values(magenta_spectra):
    s = magenta_spectra[0]
    for name in ("mz", "intensity", "extra"):
        first = getattr(s, name)
        assert first is not getattr(s, name)
        assert first == getattr(s, name)
    mz = s.mz
    mz.clear()
    s.extra.clear()
    assert len(s.mz) == 127616 and len(s.extra) == 6
