"""tarnwick.convert_many on a Dask LocalCluster of two worker processes: every good folder's output
equals the single-process conversion (mzML byte for byte, Parquet value for value), a damaged
folder is reported with its message without stopping the others, a re-run skips finished work,
and the study reads as one dataset whose DuckDB ion chromatogram equals run.xic."""

import os
import subprocess

import numpy
import pytest

from conftest import COMMAND, DAMAGED_FAILURE as FAILURE, DATA
import tarnwick

distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

REAL = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]


@pytest.fixture(scope="module")
def client():
    # One cluster for the module: starting one costs seconds.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def study(make_realistic, damaged_folder):
    folders = [str(DATA / name) for name in REAL]
    folders.append(make_realistic(6, 5000, seed=7))
    return folders[:2] + [damaged_folder] + folders[2:]


def statuses(study, damaged, good):
    """What each folder of the study is expected to give: the damaged one fails."""
    return [damaged if i == 2 else good for i in range(len(study))]


def by_folder(results):
    return {r["folder"]: r for r in results}


def test_many_folders_to_mzml_equal_the_single_process_conversion(client, study, tmp_path):
    out = tmp_path / "mzml"
    results = tarnwick.convert_many(study, out, to="mzml", client=client)
    assert [r["folder"] for r in results] == study
    assert [set(r) for r in results] == [{"folder", "status", "scans", "points", "seconds", "output", "bytes",
                                          "error"}] * len(study)
    damaged = results[2]
    assert (damaged["status"], damaged["error"], damaged["bytes"]) == (
        "failed", f'cannot convert "{study[2]}": {FAILURE}', None)
    single = tmp_path / "single"
    single.mkdir()
    for r in results[:2] + results[3:]:
        assert r["status"] == "ok" and r["error"] is None, r
        with tarnwick.open(r["folder"]) as run:
            assert (r["scans"], r["points"]) == (len(run), int(run.scan_table()["point_count"].sum()))
        subprocess.run([COMMAND, "convert", "-q", r["folder"], "-o", single], check=True)
        expected = single / os.path.basename(r["output"])
        assert open(r["output"], "rb").read() == expected.read_bytes(), r["folder"]
        assert r["bytes"] == expected.stat().st_size
    assert sorted(os.listdir(out)) == sorted(os.path.basename(r["output"]) for r in results if r["status"] == "ok")

    again = tarnwick.convert_many(study, out, to="mzml", client=client)
    assert [r["status"] for r in again] == statuses(study, "failed", "skipped")
    assert [(r["scans"], r["points"], r["bytes"]) for r in again] == [
        (r["scans"], r["points"], r["bytes"]) for r in results]


def test_many_folders_to_a_parquet_study_and_its_ion_chromatogram_in_duckdb(client, study, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    pl = pytest.importorskip("polars")
    out = tmp_path / "study"
    results = tarnwick.convert_many(study, out, to="parquet", client=client)
    assert [r["status"] for r in results] == statuses(study, "failed", "ok")
    assert results[2]["error"] == FAILURE
    good = results[:2] + results[3:]
    for r in good:
        with tarnwick.open(r["folder"]) as run:
            assert r["output"] == str(out / f"run={run.name}" / "part-0.parquet")
            single = tarnwick.to_parquet(run, tmp_path / "single.parquet")
            assert (r["scans"], r["points"]) == (single["scans"], single["points"])
        got, expected = pq.read_table(r["output"]), pq.read_table(single["output"])
        assert got.equals(expected, check_metadata=True)
    assert sorted(os.listdir(out)) == sorted(f"run={tarnwick.open(r['folder']).name}" for r in good)

    # One dataset for pyarrow, polars and DuckDB; the run column is the partition's value.
    runs = {tarnwick.open(r["folder"]).name: r["scans"] for r in good}
    dataset = pa.dataset if hasattr(pa, "dataset") else __import__("pyarrow.dataset").dataset
    table = dataset.dataset(out, partitioning="hive").to_table(columns=["run", "index"])
    assert dict(zip(*numpy.unique(table.column("run").to_numpy(zero_copy_only=False), return_counts=True))) == runs
    counts = pl.scan_parquet(f"{out}/*/*.parquet", hive_partitioning=True).group_by("run").len().collect()
    assert dict(counts.iter_rows()) == runs

    # An ion chromatogram of one m/z in every run: the closed window of run.xic, its intensities
    # widened to double and added one after another in the spectrum's order, from +0.0.
    mz, ppm = 410.0, 10
    d = mz * ppm / 1e6
    query = f"""
        select run, retention_time_sec,
               list_reduce(list_transform(list_filter(list_zip(mz, intensity),
                                                      lambda p: p[1] >= {mz - d!r} and p[1] <= {mz + d!r}),
                                          lambda p: p[2]::double),
                           lambda acc, x: acc + x, 0.0::double) as intensity
        from read_parquet('{out}/*/*.parquet', hive_partitioning = true)
        where ms_level = 1
        order by run, index"""
    rows = duckdb.connect().execute(query).fetchall()
    some_signal = False
    for r in good:
        with tarnwick.open(r["folder"]) as run:
            times, sums = run.xic(mz, ppm=ppm)
            got = [(t, s) for name, t, s in rows if name == run.name]
        assert numpy.array([t for t, _ in got]).tobytes() == times.tobytes()
        assert numpy.array([s for _, s in got], dtype=numpy.float64).tobytes() == sums.tobytes(), run.name
        some_signal = some_signal or sums.any()
    assert some_signal

    again = tarnwick.convert_many(study, out, to="parquet", client=client)
    assert [r["status"] for r in again] == statuses(study, "failed", "skipped")
    assert [(r["scans"], r["points"]) for r in again] == [(r["scans"], r["points"]) for r in results]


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
