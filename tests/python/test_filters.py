"""The converter's filters in every output: the same keywords (and the command's options) select the
same spectra and drop the same zero samples in Run.arrow, Parquet (to_parquet and the command),
MGF and mzML; their Python forms mean what their texts do; each output says what was done."""

import json

import numpy as np
import pytest

import tarnwick
from conftest import COMMAND, TYPICAL, zero_samples_kept
from test_parquet import python_beside

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


@pytest.fixture
def parquet_command(tarnwick_command):
    """The command, for Parquet: it needs the Python it is installed beside."""
    if not python_beside(COMMAND):
        pytest.skip(f"no Python with tarnwick beside {COMMAND}: the command is not installed in a venv here")
    return tarnwick_command


@pytest.fixture(scope="module")
def mixed(make_folder):
    """Seven scans of both polarities and three MS levels, profiles with zero runs."""
    profile = {"intensities": [0, 0, 0, 5, 9, 0, 0, 0, 3, 0, 0]}
    scans = []
    for i in range(7):
        scan = {"scan_id": 20 + i, "retention_time_min": 0.25 * i, "calibration_id": 2, "ion_polarity": i % 2,
                "ms_level": [1, 2, 1, 3, 1, 2, 1][i], "profile": profile}
        if scan["ms_level"] > 1:
            scan["target_mz"] = 400.5 + i
        scans.append(scan)
    return make_folder({**TYPICAL, "scans": scans}, name="mixed.d")


# Keywords -> the scan positions they select in `mixed` (rt 0, 15, ..., 90 s; polarity + - + - ...).
SELECTIONS = [
    ({}, [0, 1, 2, 3, 4, 5, 6]),
    ({"ms_level": 2}, [1, 5]),
    ({"ms_level": "2-"}, [1, 3, 5]),
    ({"ms_level": "1,3"}, [0, 2, 3, 4, 6]),
    ({"ms_level": [3, 1]}, [0, 2, 3, 4, 6]),
    ({"ms_level": range(1, 3)}, [0, 1, 2, 4, 5, 6]),
    ({"rt": (15.0, 45.0)}, [1, 2, 3]),
    ({"rt": "15:45"}, [1, 2, 3]),
    ({"rt": ":30"}, [0, 1, 2]),
    ({"rt": (60, None)}, [4, 5, 6]),
    ({"polarity": "-"}, [1, 3, 5]),
    ({"polarity": "positive"}, [0, 2, 4, 6]),
    ({"ms_level": 1, "rt": "30:", "polarity": "+"}, [2, 4, 6]),
]


@pytest.mark.parametrize("kwargs, positions", SELECTIONS)
def test_the_arrow_selection(mixed, kwargs, positions):
    with tarnwick.open(mixed) as run:
        table = pa.table(run.arrow(**kwargs))
        assert table.column("index").to_pylist() == positions


@pytest.mark.parametrize("mode", ["remove", "keep-flanking"])
@pytest.mark.parametrize("layout", ["spectra", "points"])
def test_zero_samples_in_parquet_by_to_parquet_and_the_command(mixed, parquet_command, tmp_path, mode, layout):
    with tarnwick.open(mixed) as run:
        written = tarnwick.to_parquet(run, tmp_path / "a.parquet", layout=layout, zero_samples=mode, ms_level=1)
        spectra = list(run.spectra(ms_level=1))
    table = pq.read_table(written["output"])
    if layout == "spectra":
        for row, s in zip(table.to_pylist(), spectra, strict=True):
            keep = zero_samples_kept(s.intensity, mode)
            assert row["mz"] == list(np.asarray(s.mz)[keep]) and row["intensity"] == list(s.intensity_array[keep])
            assert row["point_count"] == keep.sum()
    else:
        assert table.num_rows == sum(zero_samples_kept(s.intensity, mode).sum() for s in spectra)
    assert written["points"] == sum(int(zero_samples_kept(s.intensity, mode).sum()) for s in spectra)
    description = json.loads(table.schema.metadata[b"tarnwick"])
    assert description["filters"] == {"ms_level": "1", "zero_samples": mode}
    if layout == "spectra":
        out = tmp_path / "b.parquet"
        run = parquet_command("convert", "-q", "--to", "parquet", "--zero-samples", mode, "--ms-level", "1",
                              mixed, "-o", out)
        assert run.returncode == 0, run.stderr.decode()
        assert pq.read_table(out).equals(table)


def test_every_output_selects_the_same_spectra(mixed, tarnwick_command, parquet_command, tmp_path):
    from pyteomics import mgf, mzml

    options = ["--ms-level", "1-2", "--rt", "10:80", "--polarity", "+", "--zero-samples", "keep-flanking"]
    keywords = {"ms_level": "1-2", "rt": (10, 80), "polarity": "+", "zero_samples": "keep-flanking"}
    with tarnwick.open(mixed) as run:
        expected = [s for s in run if 10 <= s.retention_time_sec <= 80 and s.polarity == "positive"
                    and s.ms_level <= 2]
    assert [s.index for s in expected] == [2, 4]
    peaks = [(s.native_id, np.asarray(s.mz)[zero_samples_kept(s.intensity, "keep-flanking")]) for s in expected]

    assert tarnwick_command("convert", "-q", *options, mixed, "-o", tmp_path / "a.mzML").returncode == 0
    with mzml.MzML(str(tmp_path / "a.mzML")) as entries:
        got = [(e["id"], e["m/z array"]) for e in entries]
    assert tarnwick_command("convert", "-q", "--to", "mgf", "--centroid", "none", *options, mixed,
                            "-o", tmp_path / "a.mgf").returncode == 0
    tarnwick.to_mgf(mixed, tmp_path / "b.mgf", centroid=None, **keywords)
    assert (tmp_path / "a.mgf").read_bytes() == (tmp_path / "b.mgf").read_bytes()
    with mgf.read(str(tmp_path / "a.mgf")) as entries:
        got_mgf = [(e["params"]["title"].split('NativeID:"')[1][:-1], e["m/z array"]) for e in entries]
    assert parquet_command("convert", "-q", "--to", "parquet", *options, mixed, "-o", tmp_path / "a.parquet").returncode == 0
    rows = pq.read_table(tmp_path / "a.parquet").to_pylist()
    got_parquet = [(f"scanId={r['scan_number']}", np.asarray(r["mz"])) for r in rows]
    for output in (got, got_mgf, got_parquet):
        assert [i for i, _ in output] == [i for i, _ in peaks]
        assert all(a.tobytes() == b.tobytes() for (_, a), (_, b) in zip(output, peaks))


@pytest.mark.parametrize("kwargs, exc_type, message", [
    ({"ms_level": "1--2"}, ValueError, "^invalid MS levels \"1--2\""),
    ({"ms_level": [1, "2"]}, TypeError, None),
    ({"rt": "a:b"}, ValueError, "^invalid retention-time range \"a:b\": the start is not a number of seconds"),
    ({"rt": (1,)}, TypeError, r"^rt must be a \(start, end\) pair of seconds"),
    ({"polarity": "neutral"}, ValueError, "^invalid polarity \"neutral\""),
    ({"zero_samples": True}, TypeError, "^zero_samples must be a str or None, not bool"),
])
def test_bad_filters_are_refused_with_the_texts_of_the_command(mixed, kwargs, exc_type, message):
    with tarnwick.open(mixed) as run:
        with pytest.raises(exc_type, match=message):
            run.arrow(**kwargs)
