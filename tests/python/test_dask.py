"""tarnwick.convert_many on a Dask LocalCluster of two worker processes: every good folder's output
equals the single-process conversion (mzML byte for byte, Parquet value for value), a damaged
folder is reported with its message without stopping the others, a re-run skips finished work,
and the study reads as one dataset whose DuckDB ion chromatogram equals run.xic."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import COMMAND, DATA
from many_checks import check_mzml_study, check_parquet_study, study_folders
import tarnwick

distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


@pytest.fixture(scope="module")
def client():
    # One cluster for the module: starting one costs seconds.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def study(make_realistic, damaged_folder):
    return study_folders(make_realistic, damaged_folder)


def test_many_folders_to_mzml_equal_the_single_process_conversion(client, study, tmp_path):
    check_mzml_study(client, study, tmp_path)


def test_many_folders_to_a_parquet_study_and_its_ion_chromatogram_in_duckdb(client, study, tmp_path):
    check_parquet_study(client, study, tmp_path)


def test_outputs_that_would_collide_are_refused_before_any_work(client, tmp_path):
    a, b = tmp_path / "a" / "x.d", tmp_path / "b" / "x.D"
    with pytest.raises(ValueError, match="would both be written to"):
        tarnwick.convert_many([a, b], tmp_path / "out", to="parquet", client=client)
    for kwargs, message in (({"to": "csv"}, "^to must be 'mzml', 'parquet' or 'mzpeak', not 'csv'$"),
                            ({"centroid": "bogus"}, "^centroid must be None, 'vendor', 'picked' or 'auto'")):
        with pytest.raises(ValueError, match=message):
            tarnwick.convert_many([a], tmp_path / "out", client=client, **kwargs)
    assert not (tmp_path / "out").exists()


def test_a_missing_folder_is_a_failure_of_its_own(client, tmp_path):
    results = tarnwick.convert_many([tmp_path / "nope.d", DATA / "magenta.D"], tmp_path / "out", to="parquet",
                                    client=client)
    assert [r["status"] for r in results] == ["failed", "ok"]
    assert "AcqData" in results[0]["error"] or "no such" in results[0]["error"].lower()


def test_centroids_travel_to_the_workers(client, tmp_path):
    folders = [str(DATA / "copper.D"), str(DATA / "magenta.D")]
    mzml = tarnwick.convert_many(folders, tmp_path / "mzml", to="mzml", client=client, centroid="auto")
    parquet = tarnwick.convert_many(folders, tmp_path / "parquet", to="parquet", client=client, centroid="auto")
    single = tmp_path / "single"
    single.mkdir()
    for m, p in zip(mzml, parquet, strict=True):
        assert (m["status"], p["status"]) == ("ok", "ok"), (m, p)
        subprocess.run([COMMAND, "convert", "-q", "--centroid", "auto", m["folder"], "-o", single], check=True)
        assert open(m["output"], "rb").read() == (single / os.path.basename(m["output"])).read_bytes()
        with tarnwick.open(p["folder"]) as run:
            points = sum(len(s) for s in run.spectra(centroid="auto"))
            expected = tarnwick.to_parquet(run, tmp_path / "one.parquet", centroid="auto")
        assert m["points"] == p["points"] == points
        assert pq.read_table(p["output"]).equals(pq.read_table(expected["output"]), check_metadata=True)


def test_without_a_client_a_plain_script_converts_on_this_machines_cores(study, tmp_path):
    # What most users write: no `if __name__ == "__main__":` guard. A cluster whose workers are
    # spawned processes would import this script again in each of them, and fail.
    script = tmp_path / "convert_study.py"
    script.write_text(textwrap.dedent(f"""
        import tarnwick

        folders = {study!r}
        for to in ("mzml", "parquet"):
            results = tarnwick.convert_many(folders, {str(tmp_path / "out")!r} + "/" + to, to=to)
            print(to, [r["status"] for r in results], results[2]["error"] is not None)
    """))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    expected = ["ok", "ok", "failed"] + ["ok"] * (len(study) - 3)
    assert done.stdout.splitlines() == [f"mzml {expected} True", f"parquet {expected} True"]
    # The mzML equals the command's conversion.
    single = tmp_path / "single"
    single.mkdir()
    subprocess.run([COMMAND, "convert", "-q", study[0], "-o", single], check=True)
    name = os.path.basename(study[0]).rsplit(".", 1)[0] + ".mzML"
    assert (tmp_path / "out" / "mzml" / name).read_bytes() == (single / name).read_bytes()


def test_filters_travel_to_the_workers_for_every_output(client, tmp_path):
    folder = str(DATA / "yellow.D")
    filters = {"ms_level": 1, "rt": (30.0, 90.0)}
    for to in ("mzml", "parquet"):
        out = tmp_path / to
        [result] = tarnwick.convert_many([folder], out, to=to, client=client, **filters)
        assert result["status"] == "ok", result
        with tarnwick.open(folder) as run:
            assert result["scans"] == len(run.arrow(**filters))
    single = tmp_path / "single.mzML"
    run = subprocess.run([str(COMMAND), "convert", "-q", "--ms-level", "1", "--rt", "30.0:90.0", folder, "-o", single])
    assert run.returncode == 0
    assert (tmp_path / "mzml" / "yellow.mzML").read_bytes() == single.read_bytes()
    with pytest.raises(ValueError, match="numpress is an encoding of mzML's arrays"):
        tarnwick.convert_many([folder], tmp_path / "x", to="parquet", client=client, numpress="linear")
    with pytest.raises(TypeError, match=r"rt must be a \(start, end\) pair"):
        tarnwick.convert_many([folder], tmp_path / "x", client=client, rt=5)
