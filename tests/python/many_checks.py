"""The checks of convert_many over a study (real folders, a generated one and a damaged one), run
on every kind of cluster the tests start: a local one and a batch queue's."""

import os
import subprocess

import numpy
import pytest

from conftest import COMMAND, DAMAGED_FAILURE as FAILURE, DATA
import tarnwick

REAL = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]


def study_folders(make_realistic, damaged_folder):
    folders = [str(DATA / name) for name in REAL]
    folders.append(make_realistic(6, 5000, seed=7))
    return folders[:2] + [damaged_folder] + folders[2:]


def statuses(study, damaged, good):
    """What each folder of the study is expected to give: the damaged one fails."""
    return [damaged if i == 2 else good for i in range(len(study))]


def check_mzml_study(client, study, tmp_path):
    """Every good folder's mzML equals the single-process conversion, the damaged one fails with its
    message, and a re-run skips what is done."""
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


def check_parquet_study(client, study, tmp_path):
    """The Parquet study equals to_parquet run by run, reads as one dataset in pyarrow, polars and
    DuckDB (whose ion chromatogram equals run.xic), and a re-run skips what is done."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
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
