"""tarnwick.to_mzpeak, `tarnwick convert --to mzpeak` and convert_many(to="mzpeak"): every archive
passes the standard's schemas and semantic rules (mzpeak_check), and reads back with pyarrow and
DuckDB value for value against the module; zero-run stripping keeps what it should; a failure
leaves nothing behind."""

import json
import os
import zipfile

import numpy
import pytest

from conftest import DATA, TYPICAL, minutes_for_seconds
import tarnwick

pytest.importorskip("pyarrow")
pytest.importorskip("jsonschema")
import mzpeak_check  # noqa: E402  (needs jsonschema and pyarrow)
from mzpeak_check import check_archive, points_by_entity  # noqa: E402

REAL = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]
PROFILE = {"intensities": [0, 0, 0, 40, 700, 300, 2, 0, 1, 2, 0, 0, 0, 0, 9, 900, 950, 60, 0, 0, 0]}
CENTROID = {"format": 3, "mz": [150.125, 301.5], "intensities": [10.5, 2000]}


def scan(i, **fields):
    return {"scan_id": 10 + i, "retention_time_min": minutes_for_seconds(1.5 * i), "calibration_id": 2,
            "ion_polarity": 1 if i % 2 == 0 else -1, **fields}


@pytest.fixture(scope="module")
def folders(make_folder, make_realistic, damaged_folder):
    paths = {name: str(DATA / name) for name in REAL}
    paths["realistic"] = make_realistic(6, 5000)
    # MS1 and MS2 scans (a precursor with its collision energy), a profile with zero runs of every
    # length, and a scan that keeps both blocks.
    paths["msms"] = make_folder({**TYPICAL, "stride": 284, "scans": [
        scan(0, profile=PROFILE),
        scan(1, ms_level=2, target_mz=450.25, collision_energy=20.0, profile=PROFILE, centroid=CENTROID),
        scan(2, profile=PROFILE, centroid=CENTROID),
        scan(3, ms_level=2, target_mz=610.5, collision_energy=35.0, centroid=CENTROID),
    ]}, name="msms.d")
    paths["failing"] = damaged_folder
    return paths


def kept_by_rule(intensity):
    """The positions zero-run stripping keeps, found independently: a zero is dropped when both of
    its neighbours are zeros too."""
    x = numpy.asarray(intensity)
    zero = x == 0
    inside = numpy.zeros(len(x), bool)
    if len(x) >= 3:
        inside[1:-1] = zero[1:-1] & zero[:-2] & zero[2:]
    return ~inside


def check_against_run(archive, run, centroid=None, stripped=False):
    """The archive's members against the module's spectra and chromatograms, value for value."""
    tables = archive["tables"]
    spectra = tables["spectra_metadata.parquet"].to_pylist()
    scans = tables["spectra_metadata_scans.parquet"].to_pylist()
    profiles = points_by_entity(tables["spectra_data.parquet"]) if "spectra_data.parquet" in tables else {}
    peaks = points_by_entity(tables["spectra_peaks.parquet"]) if "spectra_peaks.parquet" in tables else {}
    precursors = {r["source_index"]: r for r in tables.get("spectra_metadata_precursors.parquet", []).to_pylist()} \
        if "spectra_metadata_precursors.parquet" in tables else {}
    selected = {r["source_index"]: r for r in tables["spectra_metadata_selected_ions.parquet"].to_pylist()} \
        if "spectra_metadata_selected_ions.parquet" in tables else {}
    expected = list(run.spectra(centroid=centroid))
    assert len(spectra) == len(expected) == len(scans)
    for row, scan_row, s in zip(spectra, scans, expected):
        assert row["index"] == s.index and row["id"] == s.native_id
        assert row["time"] == s.retention_time_sec / 60 == scan_row["scan_start_time"]
        assert row["ms_level"] == s.ms_level
        assert row["scan_polarity"] == {"positive": 1, "negative": -1, None: None}[s.polarity]
        assert row["spectrum_type"] == ("MS:1000580" if s.ms_level >= 2 else "MS:1000579")
        assert row["total_ion_current"] == s.total_ion_current
        assert (row["base_peak_mz"], row["base_peak_intensity"]) == (s.base_peak_mz, s.base_peak_intensity)
        mz, intensity = s.mz_array, s.intensity_array
        if len(mz):
            assert (row["lowest_observed_mz"], row["highest_observed_mz"]) == (mz.min(), mz.max())
        assert scan_row["filter_string"] == s.filter
        window = [{"scan_window_lower_limit": numpy.float32(s.low_mz), "scan_window_upper_limit":
                   numpy.float32(s.high_mz)}] if s.low_mz is not None and s.high_mz is not None else []
        assert scan_row["scan_windows"] == window
        assert {p["name"]: p["value"]["string"] for p in row["parameters"]} == s.extra
        if s.scan_mode == "profile":
            assert row["spectrum_representation"] == "MS:1000128" and row["number_of_peaks"] is None
            got_mz, got_intensity = profiles.get(s.index, (numpy.empty(0), numpy.empty(0, numpy.float32)))
            if stripped:
                keep = kept_by_rule(intensity)
                mz, intensity = mz[keep], intensity[keep]
            assert row["number_of_data_points"] == len(mz)
        else:
            assert row["spectrum_representation"] == "MS:1000127" and row["number_of_data_points"] is None
            got_mz, got_intensity = peaks.get(s.index, (numpy.empty(0), numpy.empty(0, numpy.float32)))
            assert row["number_of_peaks"] == len(mz)
        assert got_mz.tobytes() == mz.tobytes() and got_intensity.tobytes() == intensity.tobytes()
        p = s.precursor
        assert (s.index in precursors) == (p is not None)
        if p is not None:
            got = precursors[s.index]
            assert got["isolation_window"]["isolation_window_target"] == p["target_mz"]
            energy = "normalized_collision_energy" if p["ce_is_nce"] else "collision_energy"
            assert got["activation"][energy] == p["collision_energy"]
            assert selected[s.index]["selected_ion_mz"] == (p["selected_mz"] or p["target_mz"])
            assert selected[s.index]["charge_state"] == p["charge"]
    chromatograms = run.chromatograms()
    if chromatograms:
        traces = points_by_entity(tables["chromatograms_data.parquet"])
        rows = tables["chromatograms_metadata.parquet"].to_pylist()
        for position, c in enumerate(chromatograms):
            assert rows[position]["id"] == c["id"]
            assert rows[position]["chromatogram_type"] == c["chromatogram_type"]["accession"]
            times = numpy.asarray(c["time_sec"], numpy.float32).astype(numpy.float64) / 60
            assert traces[position][0].tobytes() == times.tobytes()
            assert traces[position][1].tobytes() == numpy.asarray(c["intensity"], numpy.float64).tobytes()


@pytest.mark.parametrize("name", REAL + ["realistic", "msms"])
def test_every_archive_conforms_and_holds_the_run_value_for_value(folders, tmp_path, name):
    with tarnwick.open(folders[name], threads=2) as run:
        written = tarnwick.to_mzpeak(run, tmp_path)
        assert written["output"] == str(tmp_path / (run.name + ".mzpeak"))
        assert written["scans"] == len(run) and written["bytes"] == os.path.getsize(written["output"])
        archive = check_archive(written["output"])
        check_against_run(archive, run)
        assert archive["index"]["metadata"]["run"]["id"] == run.name
        assert written["points"] == sum(len(s) for s in run)


@pytest.mark.parametrize("centroid", ["auto", "picked"])
def test_centroids_go_to_the_peaks_member(folders, tmp_path, centroid):
    with tarnwick.open(folders["msms"], threads=2) as run:
        written = tarnwick.to_mzpeak(run, tmp_path / "c.mzpeak", centroid=centroid)
        archive = check_archive(written["output"])
        assert "spectra_data.parquet" not in archive["tables"]
        check_against_run(archive, run, centroid=centroid)
        made = {r["data_processing_id"] for r in archive["tables"]["spectra_metadata.parquet"].to_pylist()}
        assert made <= {"instrument_centroids", "tarnwick_peak_picking"} and made


def test_zero_run_stripping_keeps_the_first_and_last_zero_of_each_run(folders, tmp_path):
    with tarnwick.open(folders["msms"], threads=2) as run:
        written = tarnwick.to_mzpeak(run, tmp_path / "s.mzpeak", strip_zero_runs=True)
        archive = check_archive(written["output"])
        check_against_run(archive, run, stripped=True)
        kept = points_by_entity(archive["tables"]["spectra_data.parquet"])[0][1].tolist()
        # Runs of three or more zeros keep both ends, shorter ones stay whole, and so do the ends.
        assert kept == [0, 0, 40, 700, 300, 2, 0, 1, 2, 0, 0, 9, 900, 950, 60, 0, 0]
        entry = archive["array_indexes"]["spectra_data.parquet"]["entries"][0]
        methods = {p["id"]: p for p in archive["index"]["metadata"]["data_processing_method_list"]}
        steps = methods[entry["data_processing_id"]]["methods"]
        assert any(p["accession"] == "MS:1003901" for step in steps for p in step["parameters"])


def test_an_unpacked_archive_has_the_same_members(folders, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    with tarnwick.open(folders["msms"], threads=2) as run:
        packed = tarnwick.to_mzpeak(run, tmp_path / "a.mzpeak")
        folder = tarnwick.to_mzpeak(run, tmp_path / "b.mzpeak", unpacked=True)
        again = tarnwick.to_mzpeak(run, tmp_path / "b.mzpeak", unpacked=True)  # replaces it
    assert os.path.isdir(folder["output"]) and again["output"] == folder["output"]
    a, b = check_archive(packed["output"]), check_archive(folder["output"])
    assert a["tables"].keys() == b["tables"].keys()
    for name in a["tables"]:
        assert a["tables"][name].equals(b["tables"][name]), name
    assert sorted(os.listdir(tmp_path)) == ["a.mzpeak", "b.mzpeak"]
    assert pq.read_table(os.path.join(folder["output"], "spectra_data.parquet")).num_rows > 0


def test_duckdb_reads_the_members_as_the_module_sees_the_run(folders, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    with tarnwick.open(folders["realistic"], threads=2) as run:
        out = tarnwick.to_mzpeak(run, tmp_path / "d.mzpeak", unpacked=True)["output"]
        spectra = list(run)
    db = duckdb.connect()
    rows = db.execute(f"""
        select m.index, m.id, count(*), sum(d.point.intensity), min(d.point.mz), max(d.point.mz)
        from '{out}/spectra_metadata.parquet' m join '{out}/spectra_data.parquet' d
          on d.point.spectrum_index = m.index
        group by m.index, m.id order by m.index""").fetchall()
    assert [r[:3] for r in rows] == [(s.index, s.native_id, len(s)) for s in spectra]
    for r, s in zip(rows, spectra):
        assert r[3] == pytest.approx(float(s.intensity_array.astype(numpy.float64).sum()), rel=1e-12)
        assert (r[4], r[5]) == (s.mz_array.min(), s.mz_array.max())
    # An ion chromatogram query over the points, as the format is meant for.
    target = spectra[0].base_peak_mz
    xic = db.execute(f"""
        select d.point.spectrum_index, sum(d.point.intensity) from '{out}/spectra_data.parquet' d
        where d.point.mz between {target - 0.05} and {target + 0.05} group by 1 order by 1""").fetchall()
    for index, total in xic:
        s = spectra[index]
        inside = (s.mz_array >= target - 0.05) & (s.mz_array <= target + 0.05)
        assert total == pytest.approx(float(s.intensity_array[inside].astype(numpy.float64).sum()), rel=1e-12)


def test_a_failure_leaves_nothing_behind(folders, tmp_path):
    for unpacked in (False, True):
        with pytest.raises(RuntimeError, match="scanId=13"):
            tarnwick.to_mzpeak(folders["failing"], tmp_path / "x.mzpeak", unpacked=unpacked)
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kwargs, exc_type, message", [
    ({"centroid": "best"}, ValueError, "centroid must be None, 'vendor', 'picked' or 'auto', not 'best'"),
    ({"strip_zero_runs": "yes"}, TypeError, "strip_zero_runs must be True or False, not 'yes'"),
])
def test_to_mzpeak_refuses_bad_arguments(folders, tmp_path, kwargs, exc_type, message):
    with pytest.raises(exc_type, match=message):
        tarnwick.to_mzpeak(folders["msms"], tmp_path, **kwargs)
    assert os.listdir(tmp_path) == []


def test_the_command_writes_what_to_mzpeak_writes(folders, tarnwick_command, tmp_path):
    (tmp_path / "cmd").mkdir()
    done = tarnwick_command("convert", "--to", "mzpeak", "-q", "--strip-zero-runs", folders["msms"],
                            "-o", tmp_path / "cmd")
    assert done.returncode == 0, done.stderr
    written = tarnwick.to_mzpeak(folders["msms"], tmp_path / "lib.mzpeak", strip_zero_runs=True)
    a, b = check_archive(tmp_path / "cmd" / "msms.mzpeak"), check_archive(written["output"])
    for name in a["tables"]:
        assert a["tables"][name].equals(b["tables"][name]), name
    done = tarnwick_command("convert", "--to", "mzpeak", "-q", "--unpacked", folders["msms"], "-o", tmp_path / "u")
    assert done.returncode == 0, done.stderr
    check_archive(tmp_path / "u")
    # The options of mzPeak belong to it alone.
    done = tarnwick_command("convert", "--unpacked", folders["msms"], "-o", tmp_path / "m.mzML")
    assert done.returncode == 2 and b"--unpacked applies to --to mzpeak only" in done.stderr


def test_the_command_reports_a_failing_scan_and_leaves_nothing(folders, tarnwick_command, tmp_path):
    done = tarnwick_command("convert", "--to", "mzpeak", "-q", folders["failing"], "-o", tmp_path)
    assert done.returncode != 0 and b"scanId=13" in done.stderr
    assert os.listdir(tmp_path) == []


def test_convert_many_writes_an_archive_per_run_and_skips_complete_ones(folders, tmp_path):
    pytest.importorskip("distributed")
    paths = [folders["msms"], folders["realistic"]]
    first = tarnwick.convert_many(paths, tmp_path, to="mzpeak", threads=1)
    assert [r["status"] for r in first] == ["ok", "ok"], first
    for r in first:
        check_archive(r["output"])
        assert r["bytes"] == os.path.getsize(r["output"])
    again = tarnwick.convert_many(paths, tmp_path, to="mzpeak", threads=1)
    assert [(r["status"], r["scans"], r["points"]) for r in again] == \
        [("skipped", r["scans"], r["points"]) for r in first]
    # A member missing: the archive is not complete and is written again.
    broken = first[0]["output"]
    with zipfile.ZipFile(broken) as z:
        index = z.read("mzpeak_index.json")
    with zipfile.ZipFile(broken, "w") as z:
        z.writestr("mzpeak_index.json", index)
    redone = tarnwick.convert_many(paths[:1], tmp_path, to="mzpeak", threads=1)
    assert redone[0]["status"] == "ok"
    check_archive(broken)


def test_the_checker_catches_what_it_checks(folders, tmp_path):
    """The checker itself: a member changed after the index was written, or an index that breaks
    its schema, is caught."""
    written = tarnwick.to_mzpeak(folders["msms"], tmp_path / "a.mzpeak", unpacked=True)["output"]
    index_path = os.path.join(written, "mzpeak_index.json")
    index = json.loads(open(index_path).read())
    broken = dict(index, metadata={**index["metadata"], "version": "zero"})
    with open(index_path, "w") as f:
        json.dump(broken, f)
    with pytest.raises(AssertionError, match="version"):
        check_archive(written)
    with open(index_path, "w") as f:
        json.dump(index, f)
    with open(os.path.join(written, "spectra_metadata.parquet"), "ab") as f:
        f.write(b"\0")
    with pytest.raises(AssertionError, match="spectra_metadata.parquet"):
        check_archive(written)
    assert mzpeak_check.CV.is_a("MS:1000514", "MS:1000513", itself=False)


def test_the_filters_select_and_trim_and_say_so(folders, tmp_path):
    with tarnwick.open(folders["msms"], threads=2) as run:
        written = tarnwick.to_mzpeak(run, tmp_path / "f.mzpeak", ms_level=2, zero_samples="keep-flanking")
        archive = check_archive(written["output"])
        rows = archive["tables"]["spectra_metadata.parquet"].to_pylist()
        expected = [s for s in run if s.ms_level == 2]
    # The archive numbers the spectra it holds; the native ids say which scans they are.
    assert [(r["index"], r["id"]) for r in rows] == [(i, s.native_id) for i, s in enumerate(expected)]
    profile = points_by_entity(archive["tables"]["spectra_data.parquet"])[0][1]
    x = expected[0].intensity_array
    beside = numpy.zeros(len(x), bool)
    beside[:-1] |= x[1:] != 0
    beside[1:] |= x[:-1] != 0
    assert profile.tobytes() == x[(x != 0) | beside].tobytes()
    steps = [p["accession"] for m in archive["index"]["metadata"]["data_processing_method_list"][0]["methods"]
             for p in m["parameters"] if p["accession"]]
    assert steps[:3] == ["MS:1000530", "MS:1001486", "MS:1000594"]
    with pytest.raises(ValueError):
        tarnwick.to_mzpeak(folders["msms"], tmp_path / "g.mzpeak", ms_level="two")
