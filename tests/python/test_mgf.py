"""MGF: tarnwick.to_mgf and `tarnwick convert --to mgf`, read back by pyteomics' MGF reader and by
matchms and compared value for value with the module's spectra of the same scans."""

import math
import os
import re

import numpy as np
import pytest

import tarnwick
from conftest import DATA, DAMAGED_FAILURE, TYPICAL, zero_samples_kept

mgf = pytest.importorskip("pyteomics.mgf")  # in the venv of the setup script, beside pyopenms

TITLE = re.compile(r'^(?P<run>.*)\.(?P<scan>\d+)\.(?P=scan)\.(?P<charge>\d+) File:"(?P<file>[^"]*)", '
                   r'NativeID:"(?P<native_id>[^"]*)"$')

# name -> (folder maker, to_mgf keywords, the module's selection: (MS levels, rt range))
CASES = {
    "msms": ("realistic", {}, ({2}, None)),
    "msms picked": ("realistic", {"centroid": "picked", "ms_level": "1-"}, ({1, 2}, None)),
    "profile": ("realistic", {"centroid": None, "ms_level": [1], "zero_samples": "keep-flanking"}, ({1}, None)),
    "q-tof mixed": ("q-tof mixed", {"ms_level": "1-2"}, ({1, 2}, None)),
    "copper ms1": ("copper", {"ms_level": 1}, ({1}, None)),
    "yellow first minute": ("yellow", {"ms_level": 1, "rt": (None, 60.0)}, ({1}, (-math.inf, 60.0))),
    "silver": ("silver", {"ms_level": "1-"}, ({1, 2}, None)),
    "triple quadrupole": ("triple quadrupole", {"centroid": "vendor"}, ({2}, None)),
}


@pytest.fixture(scope="module")
def folders(make_folder, make_realistic):
    return {
        "realistic": make_realistic(8, 3000, seed=3, ms2_every=2),
        "q-tof mixed": make_folder({**TYPICAL, "stride": 284, "scans": [
            {"scan_id": 11, "retention_time_min": 1.25, "calibration_id": 2,
             "profile": {"intensities": [0, 5, 9, 0, 3, 0]}},
            {"scan_id": 12, "retention_time_min": 1.5, "ms_level": 2, "ion_polarity": 1, "target_mz": 450.2,
             "collision_energy": 25.5, "centroid": {"format": 3, "mz": [150.5, 300.25, 0.1],
                                                   "intensities": [10, 30.125, 1e-7]}},
            {"scan_id": 13, "retention_time_min": 1.75, "ms_level": 2, "target_mz": 1e-5,
             "centroid": {"format": 3, "mz": [], "intensities": []}},
        ]}, name="q-tof mixed.d"),
        "triple quadrupole": make_folder({"stride": 196, "scans": [
            {"scan_id": 1, "ms_level": 2, "mrm_channel_id": 12, "retention_time_min": 0.5,
             "centroid": {"format": 3, "mz": [120.5], "intensities": [1000]}}]}),
        "copper": str(DATA / "copper.D"),
        "yellow": str(DATA / "yellow.D"),
        "silver": str(DATA / "silver.D"),
    }


@pytest.fixture(scope="module")
def written(folders, tmp_path_factory):
    """name -> (folder, the MGF to_mgf wrote, its result)."""
    out = tmp_path_factory.mktemp("mgf")
    result = {}
    for i, (name, (folder, kwargs, _)) in enumerate(CASES.items()):
        path = out / f"{i}.mgf"
        result[name] = (folders[folder], path, tarnwick.to_mgf(folders[folder], path, **kwargs))
    return result


def expected_spectra(name, folder):
    """The module's spectra of the scans the MGF holds, by the module's own selection."""
    _, kwargs, (levels, rt) = CASES[name]
    centroid = kwargs.get("centroid", "auto")
    with tarnwick.open(folder) as run:
        table = run.scan_table()
        keep = np.isin(table["ms_level"], list(levels))
        if rt:
            keep &= (table["retention_time_sec"] >= rt[0]) & (table["retention_time_sec"] <= rt[1])
        spectra = [run.spectrum(int(i), centroid=centroid) for i in np.flatnonzero(keep)]
    if kwargs.get("zero_samples"):
        for k, s in enumerate(spectra):
            kept = zero_samples_kept(s.intensity, kwargs["zero_samples"])
            spectra[k] = (s, np.asarray(s.mz)[kept], np.asarray(s.intensity, dtype=np.float32)[kept])
    return [s if isinstance(s, tuple) else (s, np.asarray(s.mz), np.asarray(s.intensity, dtype=np.float32))
            for s in spectra]


def shortest(value, dtype=np.float64):
    return np.format_float_positional(dtype(value), unique=True, trim="-")


@pytest.mark.parametrize("name", list(CASES))
def test_pyteomics_reads_every_spectrum_value_for_value(written, name):
    folder, path, result = written[name]
    expected = expected_spectra(name, folder)
    with tarnwick.open(folder) as run:
        run_name = run.name
        source = run.run_info()["source_file_name"]
    entries = list(mgf.read(str(path), use_index=False))
    assert len(entries) == len(expected) == result["scans"]
    assert result["points"] == sum(len(mz) for _, mz, _ in expected)
    assert result["bytes"] == os.path.getsize(path)
    for entry, (s, mz, intensity) in zip(entries, expected, strict=True):
        p = entry["params"]
        title = TITLE.match(p["title"])
        assert title, p["title"]
        # The title maps back to the raw scan: run, scan number, native id.
        assert (title["run"], int(title["scan"]), title["file"], title["native_id"]) == (
            run_name, s.scan_number, source, s.native_id)
        assert int(p["scans"]) == s.scan_number
        assert p["rtinseconds"] == s.retention_time_sec
        assert int(p["mslevel"]) == s.ms_level
        precursor = s.precursor or {}
        target = precursor.get("selected_mz") or precursor.get("target_mz")
        assert p.get("pepmass", (None,))[0] == target
        assert "charge" not in p  # the reader knows no charge
        assert (float(p["collision_energy"]) if "collision_energy" in p else None) == precursor.get("collision_energy")
        assert entry["m/z array"].tobytes() == mz.tobytes()
        assert entry["intensity array"].astype(np.float32).tobytes() == intensity.tobytes()


def test_numbers_are_the_shortest_decimals_that_read_back(written):
    folder, path, _ = written["msms picked"]
    blocks = path.read_text().split("END IONS\n\n")
    for block, (s, mz, intensity) in zip(blocks, expected_spectra("msms picked", folder)):
        lines = block.splitlines()
        assert f"RTINSECONDS={shortest(s.retention_time_sec)}" in lines
        peaks = [line for line in lines if line[:1].isdigit()]
        assert peaks == [f"{shortest(m)} {shortest(i, np.float32)}" for m, i in zip(mz, intensity)]
    text = path.read_text()
    assert "e" not in re.sub(r"(TITLE|BEGIN IONS|END IONS|PEPMASS|RTINSECONDS|SCANS|COLLISION_ENERGY|MSLEVEL)", "",
                             re.sub(r"TITLE=.*\n", "", text)).replace("\n", "")


def test_matchms_reads_the_same_spectra(written):
    from matchms.importing import load_from_mgf

    for name in ("msms", "q-tof mixed"):
        folder, path, _ = written[name]
        spectra = list(load_from_mgf(str(path)))
        expected = expected_spectra(name, folder)
        assert len(spectra) == len(expected)
        for spectrum, (s, mz, intensity) in zip(spectra, expected):
            order = np.argsort(mz, kind="stable")  # matchms keeps its peaks sorted by m/z
            assert spectrum.peaks.mz.tobytes() == mz[order].tobytes()
            assert spectrum.peaks.intensities.astype(np.float32).tobytes() == intensity[order].tobytes()
            assert spectrum.get("retention_time") == s.retention_time_sec
            assert spectrum.get("precursor_mz") == (s.precursor or {}).get("target_mz")
            assert int(spectrum.get("scans")) == s.scan_number


def test_the_command_writes_what_to_mgf_writes_whatever_the_threads(written, tarnwick_command, tmp_path):
    folder, path, _ = written["msms picked"]
    for threads in (0, 1, 3):
        out = tmp_path / f"{threads}.mgf"
        run = tarnwick_command("convert", "-q", "--to", "mgf", "--centroid", "picked", "--ms-level", "1-",
                               "--threads", threads, folder, "-o", out)
        assert run.returncode == 0, run.stderr.decode()
        assert out.read_bytes() == path.read_bytes(), threads
    # Into a folder: NAME.mgf.
    run = tarnwick_command("convert", "-q", "--to", "mgf", folder, "-o", tmp_path)
    assert run.returncode == 0
    assert (tmp_path / (os.path.basename(folder)[:-2] + ".mgf")).read_bytes() == written["msms"][1].read_bytes()


def test_an_open_run_and_a_folder_for_destination(written, tmp_path):
    folder, path, _ = written["msms"]
    with tarnwick.open(folder, threads=2) as run:
        result = tarnwick.to_mgf(run, str(tmp_path) + os.sep)
        assert result["output"] == str(tmp_path / (run.name + ".mgf"))
        assert open(result["output"], "rb").read() == path.read_bytes()
        with pytest.raises(TypeError, match="threads applies to a folder's path"):
            tarnwick.to_mgf(run, tmp_path / "x.mgf", threads=2)
        run.close()
        with pytest.raises(ValueError, match="^I/O operation on closed run$"):
            tarnwick.to_mgf(run, tmp_path / "x.mgf")


def test_a_title_stays_one_line_with_its_quoted_parts_whole(make_folder, tmp_path):
    folder = make_folder({**TYPICAL, "scans": [
        {"scan_id": 4, "ms_level": 2, "target_mz": 300.5,
         "centroid": {"format": 3, "mz": [100.0], "intensities": [1]}}]}, name='odd "name"\n.d')
    tarnwick.to_mgf(folder, tmp_path / "odd.mgf")
    lines = (tmp_path / "odd.mgf").read_text().splitlines()
    assert lines[1] == 'TITLE=odd _name__.4.4.0 File:"odd _name__.d", NativeID:"scanId=4"'


def test_a_failing_scan_raises_the_readers_error_and_leaves_no_file(damaged_folder, tmp_path, events):
    with pytest.raises(RuntimeError, match="^" + re.escape(DAMAGED_FAILURE) + "$"):
        tarnwick.to_mgf(damaged_folder, tmp_path / "out.mgf", ms_level="1-", centroid=None)
    assert os.listdir(tmp_path) == []
    assert any("scanId=13" in e for e in events)


@pytest.mark.parametrize("kwargs, exc_type, message", [
    ({"centroid": "sometimes"}, ValueError, "centroid must be None, 'vendor', 'picked' or 'auto'"),
    ({"ms_level": "2-1"}, ValueError, "^invalid MS levels \"2-1\""),
    ({"ms_level": 1.5}, TypeError, None),
    ({"rt": "1-2"}, ValueError, "^invalid retention-time range"),
    ({"polarity": 1}, TypeError, "^polarity must be a str or None, not int\nwhile processing .polarity.$"),
    ({"zero_samples": "some"}, ValueError, "^invalid zero-samples mode \"some\""),
    ({"threads": 0}, ValueError, "^threads must be from 1 to 1024, not 0$"),
])
def test_to_mgf_refuses_bad_arguments_before_writing(written, tmp_path, kwargs, exc_type, message):
    folder, _, _ = written["msms"]
    with pytest.raises(exc_type, match=message):
        tarnwick.to_mgf(folder, tmp_path / "out.mgf", **kwargs)
    assert os.listdir(tmp_path) == []
