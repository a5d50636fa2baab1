"""RawReader: construction, argument conversion, errors, repr, scan_count, scan_index and
device_info."""

import os
import pathlib

import pytest

from conftest import TYPICAL
from tarnwick import RawReader

PROFILE = {"intensities": [0, 5, 9, 0, 3]}
NOT_FOUND = "parse error: AcqData directory not found"


@pytest.fixture(scope="module")
def mixed(make_folder):
    """Four scans: profile with default calibration, centroid-only with an unknown calibration
    ID, no block at all with an unrecognised polarity, and an MS2 scan."""
    return make_folder({
        **TYPICAL,
        "devices": [{"name": "QTOF", "model": "G6530B"}],
        "scans": [
            {"scan_id": 11, "retention_time_min": 0.5, "calibration_id": 2, "tic": 17,
             "base_peak_mz": 123.5, "base_peak_intensity": 9, "profile": PROFILE},
            {"scan_id": 12, "calibration_id": 9, "ion_polarity": 1,
             "centroid": {"format": 3, "mz": [100.25, 200.5], "intensities": [1, 2]}},
            {"scan_id": 13, "calibration_id": 1, "ion_polarity": -1},
            {"scan_id": 14, "ms_level": 2, "calibration_id": 2, "target_mz": 400.5,
             "collision_energy": 25},
        ],
    })


# ---- Construction and argument conversion ------------------------------------------------------


def test_magenta_opens_with_three_scans(magenta):
    r = RawReader(magenta)
    assert r.scan_count == 3
    assert repr(r) == f"RawReader('{magenta}', 3 scans)"


def test_path_keyword_is_the_same_as_position(magenta):
    assert repr(RawReader(path=magenta)) == repr(RawReader(magenta))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "RawReader.__new__() missing 1 required positional argument: 'path'"),
        (("p", "p"), {}, "RawReader.__new__() takes 1 positional arguments but 2 were given"),
        (("p", "p", "p"), {}, "RawReader.__new__() takes 1 positional arguments but 3 were given"),
        ((), {"paht": "p"}, "RawReader.__new__() got an unexpected keyword argument 'paht'"),
        (("p",), {"path": "p"}, "RawReader.__new__() got multiple values for argument 'path'"),
        (("p",), {"other": 1}, "RawReader.__new__() got an unexpected keyword argument 'other'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        RawReader(*args, **kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        (pathlib.Path("x.d"), TypeError, f"'{type(pathlib.Path()).__qualname__}' object is not an instance of 'str'"),
        (b"x.d", TypeError, "'bytes' object is not an instance of 'str'"),
        (3, TypeError, "'int' object is not an instance of 'str'"),
        (None, TypeError, "'None' is not an instance of 'str'"),
        ("bad\udc80.d", UnicodeEncodeError, None),
    ],
)
def test_path_conversion_errors_carry_a_note(value, exc_type, message):
    with pytest.raises(exc_type) as info:
        RawReader(value)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'path'"]


@pytest.mark.parametrize("suffix", ["", "/.", "/nothing-here"])
def test_folder_without_acqdata_is_refused(tmp_path, suffix):
    with pytest.raises(RuntimeError) as info:
        RawReader(str(tmp_path) + suffix)
    assert str(info.value) == NOT_FOUND


def test_path_with_nul_is_not_cut_at_the_nul(magenta):
    # Cut at the NUL the text would name magenta.D itself.
    with pytest.raises(RuntimeError) as info:
        RawReader(magenta + "\0/elsewhere")
    assert str(info.value) == NOT_FOUND
    with pytest.raises(RuntimeError, match="^parse error: AcqData directory not found$"):
        RawReader(magenta + "\0")


def test_empty_path_looks_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=f"^{NOT_FOUND}$"):
        RawReader("")


def test_missing_scan_index_file_is_an_io_error(tmp_path):
    (tmp_path / "AcqData").mkdir()
    with pytest.raises(RuntimeError) as info:
        RawReader(str(tmp_path))
    assert str(info.value) == "I/O error: No such file or directory"


def test_a_failing_spectrum_fails_the_construction(make_folder):
    # A Q-TOF profile scan without any calibration file cannot get m/z values.
    path = make_folder({"stride": 220, "scans": [
        {"scan_id": 5, "centroid": {"format": 3, "mz": [1.0], "intensities": [1]}},
        {"scan_id": 7, "profile": PROFILE},
    ]})
    with pytest.raises(RuntimeError) as info:
        RawReader(path)
    assert str(info.value) == (
        "vendor parser error: scanId=7: profile block: parse error: "
        "profile block has no mass calibration"
    )


@pytest.mark.parametrize("name", ["it's.d", 'quote"back\\slash.d', "ünïcode ✓.d"])
def test_repr_shows_the_path_verbatim(make_folder, name):
    scans = [{"scan_id": i, "profile": PROFILE, "calibration_id": 2} for i in (1, 2)]
    path = make_folder({**TYPICAL, "scans": scans}, name=name)
    assert repr(RawReader(path)) == f"RawReader('{path}', 2 scans)"


def test_relative_path_is_kept_as_given(make_folder, monkeypatch):
    path = make_folder({**TYPICAL, "scans": [{"scan_id": 4}]}, name="one.d")
    monkeypatch.chdir(os.path.dirname(path))
    r = RawReader("./one.d/")
    assert repr(r) == "RawReader('./one.d/', 1 scans)"
    assert r.run_info()["source_file_name"] == "one.d"


# ---- scan_index() ------------------------------------------------------------------------------

RECORD_KEYS = [
    "scan_id", "retention_time_min", "ms_level", "min_x", "max_x", "tic", "base_peak_mz",
    "base_peak_intensity", "calibration_id", "ion_polarity", "calibration_source",
    "mrm_channel_id", "target_mz", "collision_energy", "profile_params", "centroid_params",
]
PARAMS_KEYS = ["format_id", "offset", "byte_count", "point_count", "uncompressed_byte_count"]


def test_magenta_scan_index(magenta):
    index = RawReader(magenta).scan_index()
    assert list(index) == ["global_header_size", "stride", "records", "record_layout"]
    assert index["record_layout"] == "schema"
    assert index["stride"] == 220
    assert len(index["records"]) == 3
    first = index["records"][0]
    assert list(first) == RECORD_KEYS
    assert first["calibration_source"] == "default_mass_cal"
    assert first["calibration_id"] == 2
    assert list(first["profile_params"]) == PARAMS_KEYS
    assert first["profile_params"]["point_count"] == 127616
    assert first["centroid_params"] is None


def test_scan_index_records(mixed):
    r = RawReader(mixed)
    records = r.scan_index()["records"]
    assert r.scan_count == len(records) == 4
    profile, centroid, empty, ms2 = records
    assert [rec["scan_id"] for rec in records] == [11, 12, 13, 14]
    assert profile["retention_time_min"] == 0.5
    assert (profile["tic"], profile["base_peak_mz"], profile["base_peak_intensity"]) == (17, 123.5, 9)
    assert profile["profile_params"]["format_id"] == 1
    assert profile["profile_params"]["point_count"] == 5
    assert profile["centroid_params"] is None
    # Only a centroid block: no profile parameters, and no uncompressed size for centroids.
    assert centroid["profile_params"] is None
    assert centroid["centroid_params"] == {
        "format_id": 3, "offset": 0, "byte_count": 24, "point_count": 2,
        "uncompressed_byte_count": None,
    }
    assert (empty["profile_params"], empty["centroid_params"]) == (None, None)
    # The stored polarity value, untranslated.
    assert [rec["ion_polarity"] for rec in records] == [0, 1, -1, 0]
    assert (ms2["ms_level"], ms2["target_mz"], ms2["collision_energy"]) == (2, 400.5, 25)
    assert profile["target_mz"] is None and profile["collision_energy"] is None
    assert all(rec["mrm_channel_id"] is None and rec["min_x"] is None for rec in records)


def test_calibration_source_follows_the_calibration_list(make_folder):
    scan = {"centroid": {"format": 3, "mz": [1.0], "intensities": [1]}}
    own = [0.00057, 1017.0, 0, 100000, 0, 0, 0, 0, 0, 0]  # no polynomial: usable without defaults
    path = make_folder({
        **TYPICAL,
        "mass_cal": {"records": [{"coefficients": own}, {"coefficients": [1.0] * 9}, {"coefficients": own}]},
        "scans": [
            {**scan, "scan_id": 1, "calibration_id": 2},
            # Its record is unusable (nine coefficients): it falls back to default entry 1.
            {**scan, "scan_id": 2, "calibration_id": 1},
            {**scan, "scan_id": 3, "calibration_id": 9},
        ],
    })
    records = RawReader(path).scan_index()["records"]
    assert [rec["calibration_source"] for rec in records] == [
        "mass_cal_record", "default_mass_cal", "mass_cal_record"]

    no_entry = make_folder({**TYPICAL, "scans": [{**scan, "calibration_id": 9}]})
    rec = RawReader(no_entry).scan_index()["records"][0]
    assert (rec["calibration_source"], rec["calibration_id"]) == (None, 9)


def test_triple_quadrupole_layout_has_no_calibration_sources(make_folder):
    path = make_folder({
        "stride": 196,
        "scans": [{"scan_id": 3, "mrm_channel_id": 12, "ms_level": 2, "target_mz": 5.5,
                   "centroid": {"format": 3, "mz": [150.0], "intensities": [4]}}],
    })
    rec = RawReader(path).scan_index()["records"][0]
    assert rec["calibration_source"] is None
    assert rec["calibration_id"] is None
    assert rec["mrm_channel_id"] == 12
    assert rec["tic"] is None and rec["base_peak_mz"] is None


def test_scan_index_returns_new_independent_objects(mixed):
    r = RawReader(mixed)
    first, second = r.scan_index(), r.scan_index()
    assert first == second and first is not second
    assert first["records"] is not second["records"]
    first["records"].clear()
    first["records"].append(None)
    assert r.scan_index() == second
    assert len(second["records"]) == 4


# ---- device_info() -----------------------------------------------------------------------------


def test_device_info(mixed, magenta):
    info = RawReader(mixed).device_info()
    assert info == {"name": "QTOF", "model": "G6530B"}
    assert list(info) == ["name", "model"]
    info["name"] = "changed"
    assert RawReader(mixed).device_info()["name"] == "QTOF"
    # magenta.D has no Devices.xml.
    assert RawReader(magenta).device_info() is None


def test_scan_count_is_a_read_only_property(mixed):
    r = RawReader(mixed)
    not_writable = r"^attribute 'scan_count' of 'builtins\.RawReader' objects is not writable$"
    with pytest.raises(AttributeError, match=not_writable):
        r.scan_count = 3
    with pytest.raises(AttributeError, match=not_writable):
        del r.scan_count
    assert repr(r) == f"RawReader('{mixed}', 4 scans)" and r.scan_count == 4
