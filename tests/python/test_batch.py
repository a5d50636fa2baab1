"""Batch folders (<name>.b): tarnwick.open_batch on the real ICP-MS batches, whose entries are
compared with their own logs read independently, and on generated batches, incomplete ones too;
`tarnwick info` and `tarnwick convert` on batches."""

import csv
import datetime
import json
import os
import pathlib
import re
import shutil
import threading
import xml.etree.ElementTree as ET

import pytest

from conftest import DATA, TYPICAL, contents
import tarnwick

REAL = {"icp-7700.b": ["1.d", "2.d", "3.d", "4.d", "5.d"], "icp-8900.b": ["001.d", "002.d", "003.d", "004.d", "005.d"]}
# How each real batch's BatchLog.csv writes its times (the acquiring computer's own format).
CSV_TIME = {"icp-7700.b": "%Y/%m/%d %H:%M:%S", "icp-8900.b": "%d/%m/%Y %I:%M:%S %p"}
FIELDS = ("name", "sample_name", "sample_type", "vial", "acquired", "result")


def recorded(batch):
    """What the batch's logs record, read with the standard library: the XML's rows in order, with
    the vials of the CSV row of the same run (the XML has none)."""
    root = ET.parse(batch / "Method" / "BatchLog.xml").getroot()
    ns = {"b": "BatchLog"}
    with open(batch / "BatchLog.csv", newline="") as f:
        csv_rows = {pathlib.PureWindowsPath(r["File Name"]).name: r for r in csv.DictReader(f) if r["#"]}
    rows = []
    for info in root.findall("b:BatchLogInfo", ns):
        name = pathlib.PureWindowsPath(info.findtext("b:DataFileName", namespaces=ns)).name
        rows.append({"name": name, "sample_name": info.findtext("b:SampleName", namespaces=ns),
                     "sample_type": info.findtext("b:SampleType", namespaces=ns), "vial": csv_rows[name]["Vial#"],
                     "acquired": info.findtext("b:AcqDateTime", namespaces=ns),
                     "result": info.findtext("b:AcqResult", namespaces=ns),
                     "csv_time": csv_rows[name]["Acq. Date-Time"]})
    return rows


def values(entry):
    return {field: getattr(entry, field) for field in FIELDS}


@pytest.mark.parametrize("name", REAL)
def test_the_real_batches_give_their_runs_as_their_logs_record_them(name):
    with tarnwick.open_batch(DATA / name) as batch:
        assert (batch.name, batch.log, len(batch)) == (name[:-2], "Method/BatchLog.xml", 5)
        assert [e.name for e in batch] == REAL[name]
        for entry, row in zip(batch, recorded(DATA / name)):
            assert values(entry) == {field: row[field] for field in FIELDS}
            assert entry.path == os.path.join(DATA / name, entry.name)
            # Both logs record one time: the XML's with its UTC offset, the CSV's in local time.
            local = datetime.datetime.strptime(row["csv_time"], CSV_TIME[name])
            assert datetime.datetime.fromisoformat(entry.acquired).replace(tzinfo=None) == local


@pytest.mark.parametrize("name", REAL)
def test_the_real_batches_runs_are_the_runs_their_folders_open(name):
    with tarnwick.open_batch(DATA / name) as batch:
        for entry in batch:
            assert entry.error is None and len(entry.run) == 5
            with tarnwick.open(entry.path) as run:
                assert entry.run.run_info() == run.run_info()
                assert [contents(s) for s in entry.run] == [contents(s) for s in run]
    assert all(entry.run.closed for entry in batch)


# ---- Generated batches ---------------------------------------------------------------------------

RUN = {"folder": {**TYPICAL, "scans": [{"scan_id": 1, "calibration_id": 2, "profile": {"intensities": [0, 5, 9, 0, 3]}}]}}


def runs(*names):
    return [{"name": n, **RUN} for n in names]


def row(run, sample, **more):
    return {"run": run, "sample_name": sample, **more}


ORDERS = [
    # label, batch, the log that gives the order, the runs in order, the warning
    ("the XML's order, the CSV's vials",
     {"runs": runs("1.d", "2.d", "10.d"),
      "xml": [row("10.d", "ten", result="Pass"), row("2.d", "two")],
      "csv": [row("2.d", "csv two", vial="P1-A2"), row("10.d", "csv ten", vial="P1-A10", result="Fail")]},
     "Method/BatchLog.xml", [("10.d", "ten", "P1-A10", "Pass"), ("2.d", "two", "P1-A2", None), ("1.d", None, None, None)],
     None),
    ("the CSV's order without the XML",
     {"runs": runs("1.d", "2.d"), "log": [row("2.d", "two", vial="7"), row("1.d", "one")], "xml": None},
     "BatchLog.csv", [("2.d", "two", "7", None), ("1.d", "one", None, None)], None),
    ("the folders by name without logs",
     {"runs": runs("10.d", "9.d", "a.d")}, None, [("9.d", None, None, None), ("10.d", None, None, None),
                                                  ("a.d", None, None, None)], None),
    ("a broken XML log: the CSV's order",
     {"runs": runs("1.d", "2.d"), "log": [row("2.d", "two"), row("1.d", "one")],
      "xml": {"text": "<!DOCTYPE x [<!ENTITY e 'e'>]><BatchLogDataSet/>"}},
     "BatchLog.csv", [("2.d", "two", None, None), ("1.d", "one", None, None)],
     "Method/BatchLog.xml: Document type declaration not allowed at offset 0; the runs are in the order of "
     "BatchLog.csv"),
    ("a broken CSV log beside a good XML",
     {"runs": runs("1.d", "2.d"), "xml": [row("2.d", "two"), row("1.d", "one")],
      "csv": {"text": "File Name,Vial#\r\nx\\1.d,\"3\r\n"}},
     "Method/BatchLog.xml", [("2.d", "two", None, None), ("1.d", "one", None, None)],
     "BatchLog.csv: line 2: a quoted field is not closed; the runs have the values of Method/BatchLog.xml alone"),
]


@pytest.mark.parametrize("label, spec, log, expected, warning", ORDERS, ids=[o[0] for o in ORDERS])
def test_a_batch_takes_its_order_from_the_best_log_it_has(make_folder, events, label, spec, log, expected,
                                                          warning):
    path = make_folder({"batch": spec}, name="".join(c if c.isalnum() else "-" for c in label) + ".b")
    with tarnwick.open_batch(path) as batch:
        assert batch.log == log
        assert [(e.name, e.sample_name, e.vial, e.result) for e in batch] == expected
        assert all(e.error is None and len(e.run) == 1 for e in batch)
    # (Opening each run logs to tarnwick.reader as tarnwick.open does.)
    assert [e for e in events if "tarnwick.reader" not in e] == (
        [f"WARNING tarnwick.raw.metadata: {path}: {warning}"] if warning else [])


@pytest.fixture(scope="module")
def incomplete(make_folder):
    """A batch with a good run, a run without data files, one without AcqData, one the log names
    that is not there, and a folder that no log names."""
    return make_folder({"batch": {
        "runs": [{"name": "1.d", **RUN}, {"name": "2.d", "acq_data": "empty"}, {"name": "3.d", "acq_data": None},
                 {"name": "5.d", **RUN}],
        "log": [row("1.d", "Blank", sample_type="Blank", vial="P1-A1", acquired="2024-05-01T10:00:00+02:00",
                    result="Pass"),
                row("2.d", "QC 1", result="Fail"), row("3.d", "QC 2"), row("4.d", "lost")]}}, name="incomplete.b")


def test_runs_that_do_not_open_never_stop_the_others(incomplete):
    with tarnwick.open_batch(incomplete) as batch:
        assert [e.name for e in batch] == ["1.d", "2.d", "3.d", "4.d", "5.d"]
        first = batch[0]
        assert values(first) == {"name": "1.d", "sample_name": "Blank", "sample_type": "Blank", "vial": "P1-A1",
                                 "acquired": "2024-05-01T10:00:00+02:00", "result": "Pass"}
        assert first.error is None and isinstance(first.run, tarnwick.Run) and len(first.run) == 1
        for entry in batch[1:4]:
            with pytest.raises(RuntimeError) as raised:
                tarnwick.open(entry.path)
            assert (entry.run, entry.error) == (None, str(raised.value))
        assert [e.error for e in batch[1:4]] == ["I/O error: No such file or directory",
                                                 "parse error: AcqData directory not found",
                                                 "parse error: AcqData directory not found"]
        # The folder no log names comes last, with nothing recorded, and opens.
        assert values(batch[4]) == {"name": "5.d", **{f: None for f in FIELDS[1:]}}
        assert batch[4].error is None and len(batch[4].run) == 1


def test_a_run_opens_on_first_use_and_closes_with_the_batch(incomplete, tmp_path):
    path = tmp_path / "late.b"
    shutil.copytree(incomplete, path)
    batch = tarnwick.open_batch(path, threads=2)
    missing = batch[3]
    assert missing.name == "4.d"
    shutil.copytree(path / "1.d", path / "4.d")  # written after the batch was opened
    run = missing.run
    assert run is missing.run and missing.error is None and run.threads == 2
    with batch:
        pass
    assert batch.closed and run.closed
    assert repr(batch) == f"<tarnwick.Batch '{path}' (closed)>"
    # What was known stays; a run never asked for cannot be opened any more.
    assert (missing.run, missing.error) == (run, None)
    for attribute in ("run", "error"):
        with pytest.raises(ValueError, match="^I/O operation on closed batch$"):
            getattr(batch[0], attribute)
    with pytest.raises(ValueError, match="^I/O operation on closed batch$"):
        batch.__enter__()
    batch.close()  # again: nothing happens


def test_threads_that_ask_for_one_run_at_once_get_the_same_run(incomplete):
    with tarnwick.open_batch(incomplete) as batch:
        for entry in (batch[0], batch[1]):
            barrier = threading.Barrier(8)
            got = []

            def ask(entry=entry, barrier=barrier, got=got):
                barrier.wait()
                got.append((entry.run, entry.error))

            threads = [threading.Thread(target=ask) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert len(got) == 8 and all(g[0] is got[0][0] and g[1] == got[0][1] for g in got)
        assert isinstance(batch[0].run, tarnwick.Run) and batch[1].run is None
    assert batch[0].run.closed


def test_a_batch_is_a_sequence_of_its_entries(incomplete):
    batch = tarnwick.open_batch(pathlib.Path(incomplete))
    assert len(batch) == 5 and batch.threads == len(os.sched_getaffinity(0)) and not batch.closed
    assert [e.name for e in batch] == [batch[i].name for i in range(5)] == [e.name for e in reversed(batch)][::-1]
    assert batch[-1] is batch[4] and batch[1:4:2] == [batch[1], batch[3]] and batch[7:] == []
    with pytest.raises(IndexError, match="^batch index out of range$"):
        batch[5]
    with pytest.raises(TypeError, match="^batch indices must be integers or slices, not str$"):
        batch["1.d"]
    assert repr(batch) == f"<tarnwick.Batch '{incomplete}': 5 runs, in the order of Method/BatchLog.xml>"
    assert [repr(e) for e in batch[:2]] == ["<tarnwick.BatchEntry '1.d': sample 'Blank', Blank, Pass>",
                                            "<tarnwick.BatchEntry '2.d': sample 'QC 1', Fail>"]
    assert repr(batch[4]) == "<tarnwick.BatchEntry '5.d'>"
    assert tarnwick.open_batch(os.fsencode(incomplete)).path == incomplete
    batch.close()


def test_open_batch_refuses_what_is_no_batch_folder(tmp_path):
    (tmp_path / "file.b").write_text("x")
    with pytest.raises(RuntimeError, match="^parse error: batch folder not found$"):
        tarnwick.open_batch(tmp_path / "none.b")
    with pytest.raises(RuntimeError, match="^parse error: the batch path is not a folder$"):
        tarnwick.open_batch(tmp_path / "file.b")
    with pytest.raises(ValueError, match="^threads must be from 1 to 1024, not 0$"):
        tarnwick.open_batch(tmp_path, threads=0)
    with pytest.raises(TypeError):
        tarnwick.open_batch(tmp_path, 2)
    for cls in (tarnwick.Batch, tarnwick.BatchEntry):
        with pytest.raises(TypeError):
            cls()
    # Any folder is read as a batch when asked: here, one without runs.
    assert len(tarnwick.open_batch(tmp_path)) == 0


# ---- The command --------------------------------------------------------------------------------

def test_info_gives_one_line_per_run(tarnwick_command, incomplete):
    done = tarnwick_command("info", incomplete, DATA / "icp-7700.b")
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    lines = text.splitlines()
    assert lines[:7] == [
        "incomplete.b: 5 runs, in the order of Method/BatchLog.xml",
        "  run  sample  type   vial   acquired                   result  scans  retention time",
        "  1.d  Blank   Blank  P1-A1  2024-05-01T10:00:00+02:00  Pass    1      0.000 to 0.000 s",
        "  2.d  QC 1    -      -      -                          Fail    cannot open: I/O error: No such file or directory",
        "  3.d  QC 2    -      -      -                          -       cannot open: parse error: AcqData directory not found",
        "  4.d  lost    -      -      -                          -       cannot open: parse error: AcqData directory not found",
        "  5.d  -       -      -      -                          -       1      0.000 to 0.000 s",
    ]
    follow = tarnwick_command("info", "--follow", incomplete)  # a run is followed, not a batch
    assert follow.returncode == 2 and b"--follow follows one run (NAME.d), not a batch folder" in follow.stderr
    real = text.split("\n\n")[1].splitlines()
    assert real[0] == "icp-7700.b: 5 runs, in the order of Method/BatchLog.xml"
    assert [line.split()[:6] for line in real[2:7]] == [
        [name, name[:-2], "Sample", "<Manual>", row["acquired"], "Pass"]
        for name, row in zip(REAL["icp-7700.b"], recorded(DATA / "icp-7700.b"))]


@pytest.mark.parametrize("name", REAL)
def test_info_on_a_real_batch_gives_each_run_as_its_log_and_its_own_summary_say(tarnwick_command, name):
    done = tarnwick_command("info", DATA / name)
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode().splitlines()
    assert lines[0] == f"{name}: 5 runs, in the order of Method/BatchLog.xml"
    assert lines[1].split() == ["run", "sample", "type", "vial", "acquired", "result", "scans", "retention", "time"]
    assert lines[7:] == ["  warnings       -"]
    for line, row in zip(lines[2:7], recorded(DATA / name), strict=True):
        alone = tarnwick_command("info", DATA / name / row["name"]).stdout.decode()
        scans = re.search(r"^  scans          (\d+)$", alone, re.MULTILINE)[1]
        rt = re.search(r"^  retention time (.+)$", alone, re.MULTILINE)[1]
        assert line.split(maxsplit=6) == [row[f] for f in FIELDS] + [f"{scans}      {rt}"]


@pytest.mark.parametrize("name", ["incomplete", *REAL])
def test_info_json_gives_each_run_with_its_summary(tarnwick_command, incomplete, name):
    path = incomplete if name == "incomplete" else DATA / name
    done = tarnwick_command("info", "--json", path)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    with tarnwick.open_batch(path) as batch:
        assert (summary["path"], summary["batch"], summary["log"], summary["warnings"]) == (
            str(path), batch.name, batch.log, [])
        assert [{k: r[k] for k in (*FIELDS, "path", "error")} for r in summary["runs"]] == [
            {**values(e), "path": e.path, "error": e.error} for e in batch]
    for r in summary["runs"]:
        if r["error"] is None:
            alone = tarnwick_command("info", "--json", r["path"])
            assert r["summary"] == json.loads(alone.stdout)
        else:
            assert r["summary"] is None


def test_convert_writes_each_run_of_a_batch_as_its_own_conversion_does(tarnwick_command, incomplete, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    done = tarnwick_command("convert", "-q", incomplete, "-o", out)
    assert done.returncode == 3
    assert done.stderr.decode().splitlines() == [
        f'tarnwick: cannot open "{incomplete}/2.d": I/O error: No such file or directory',
        f'tarnwick: cannot open "{incomplete}/3.d": parse error: AcqData directory not found',
        f'tarnwick: cannot open "{incomplete}/4.d": no such folder',
    ]
    assert sorted(os.listdir(out)) == ["1.mzML", "5.mzML"]
    alone = tmp_path / "alone"
    alone.mkdir()
    assert tarnwick_command("convert", "-q", f"{incomplete}/1.d", "-o", alone).returncode == 0
    assert (out / "1.mzML").read_bytes() == (alone / "1.mzML").read_bytes()
    # A run without a sample_info.xml of its own has the sample its batch log names; one that no
    # log names has none.
    assert b'<sample id="sample_1" name="Blank"/>' in (out / "1.mzML").read_bytes()
    assert b"<sampleList" not in (out / "5.mzML").read_bytes()

    empty = tmp_path / "empty.b"
    empty.mkdir()
    done = tarnwick_command("convert", empty, "-o", out)
    assert (done.returncode, done.stderr.decode()) == (3, f'tarnwick: cannot convert "{empty}": the batch holds no runs\n')
    done = tarnwick_command("convert", incomplete, "-o", tmp_path / "one.mzML")
    assert done.returncode == 2
    assert b"--output must name a folder when several folders are converted" in done.stderr


@pytest.mark.parametrize("name", REAL)
def test_convert_writes_every_run_of_a_real_batch_as_its_own_conversion_does(tarnwick_command, tmp_path, name):
    (tmp_path / "batch").mkdir()
    done = tarnwick_command("convert", "-q", DATA / name, "-o", tmp_path / "batch")
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path / "batch")) == [f"{run[:-2]}.mzML" for run in REAL[name]]
    for run in REAL[name]:
        assert tarnwick_command("convert", "-q", DATA / name / run, "-o", tmp_path / run).returncode == 0
        assert (tmp_path / "batch" / f"{run[:-2]}.mzML").read_bytes() == (tmp_path / run).read_bytes()


def same_output(a, b, to):
    """Two conversions of one run hold the same: MGF byte for byte; Parquet's tables and mzPeak's
    members (the archive's index holds the time it was written) value for value."""
    if to == "mgf":
        return a.read_bytes() == b.read_bytes()
    if to == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
        return pq.read_table(a).equals(pq.read_table(b))
    pytest.importorskip("jsonschema")
    from mzpeak_check import check_archive

    first, second = check_archive(a), check_archive(b)
    return first["tables"].keys() == second["tables"].keys() and all(
        first["tables"][name].equals(second["tables"][name]) for name in first["tables"])


@pytest.mark.parametrize("to, options", [("mgf", ["--ms-level", "1"]), ("parquet", ["--rt", ":10"]),
                                         ("mzpeak", ["--strip-zero-runs"])])
def test_every_output_takes_a_batch_for_its_runs(tarnwick_command, incomplete, tmp_path, to, options):
    out = tmp_path / "out"
    out.mkdir()
    done = tarnwick_command("convert", "-q", "--to", to, *options, incomplete, "-o", out)
    if done.returncode == 6:
        pytest.skip(f"no Python with tarnwick beside the command: {done.stderr.decode()}")
    assert done.returncode == 3, done.stderr
    assert [line.partition('": ')[0] for line in done.stderr.decode().splitlines()] == [
        f'tarnwick: cannot open "{incomplete}/{run}' for run in ("2.d", "3.d", "4.d")]
    assert sorted(os.listdir(out)) == [f"1.{to}", f"5.{to}"]
    done = tarnwick_command("convert", "-q", "--to", to, *options, f"{incomplete}/1.d", "-o", tmp_path)
    assert done.returncode == 0, done.stderr
    assert same_output(out / f"1.{to}", tmp_path / f"1.{to}", to)


# ---- convert_many: a batch stands for its runs, and the study keeps their sample names ----------

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_a_parquet_study_of_batches_keeps_each_runs_sample_name(client, incomplete, magenta, tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    empty = tmp_path / "empty.b"
    empty.mkdir()
    out = tmp_path / "study"
    results = tarnwick.convert_many([incomplete, empty, magenta], out, to="parquet", client=client)
    with tarnwick.open_batch(incomplete) as batch:
        expected = [(e.path, "failed" if e.error else "ok", e.error) for e in batch]
    assert [(r["folder"], r["status"], r["error"]) for r in results] == [
        *expected, (str(empty), "failed", "the batch holds no runs"), (magenta, "ok", None)]
    table = ds.dataset(out, partitioning="hive").to_table()
    names = table.schema.names
    assert names[names.index("run") + 1] == "sample_name"
    assert sorted(set(zip(table["run"].to_pylist(), table["sample_name"].to_pylist()))) == [
        ("1", "Blank"), ("5", None), ("magenta", None)]
    # A study of plain folders has no such column.
    plain = tarnwick.convert_many([magenta], tmp_path / "plain", to="parquet", client=client)
    assert plain[0]["status"] == "ok"
    assert "sample_name" not in ds.dataset(tmp_path / "plain", partitioning="hive").schema.names


def test_a_study_of_the_real_batches(client, tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    results = tarnwick.convert_many([DATA / name for name in REAL], tmp_path, to="parquet", client=client)
    assert [r["status"] for r in results] == ["ok"] * 10
    # Read without hive partitioning: pyarrow would take run names such as "001" for numbers,
    # which clash with each file's own run column.
    table = ds.dataset(tmp_path, format="parquet").to_table(columns=["run", "sample_name"])
    assert sorted(set(zip(table["run"].to_pylist(), table["sample_name"].to_pylist()))) == sorted(
        (run[:-2], run[:-2]) for runs in REAL.values() for run in runs)


def test_convert_many_of_the_real_batches_writes_what_the_command_writes(client, tarnwick_command, tmp_path):
    batches = [DATA / name for name in REAL]
    results = tarnwick.convert_many(batches, tmp_path / "many", client=client)
    assert [(r["folder"], r["status"], r["scans"]) for r in results] == [
        (os.path.join(DATA / name, run), "ok", 5) for name, runs in REAL.items() for run in runs]
    for batch in batches:
        (tmp_path / batch.name).mkdir()
        done = tarnwick_command("convert", "-q", batch, "-o", tmp_path / batch.name)
        assert done.returncode == 0, done.stderr
    for r, (name, run) in zip(results, [(n, run) for n, runs in REAL.items() for run in runs]):
        assert pathlib.Path(r["output"]).read_bytes() == (tmp_path / name / f"{run[:-2]}.mzML").read_bytes()


def test_convert_many_of_a_batch_to_mzpeak_conforms_run_by_run(client, incomplete, tmp_path):
    pytest.importorskip("pyarrow")
    pytest.importorskip("jsonschema")
    from mzpeak_check import check_archive

    results = tarnwick.convert_many([DATA / "icp-8900.b", incomplete], tmp_path, to="mzpeak", client=client,
                                    strip_zero_runs=True)
    with tarnwick.open_batch(incomplete) as batch:
        failed = [(e.path, e.error) for e in batch if e.error]
    assert [(r["folder"], r["error"]) for r in results if r["status"] == "failed"] == failed
    written = [r for r in results if r["status"] == "ok"]
    assert [os.path.basename(r["output"]) for r in written] == [
        *(f"{run[:-2]}.mzpeak" for run in REAL["icp-8900.b"]), "1.mzpeak", "5.mzpeak"]
    # The sample is the one the batch log names (the run's name where it names none).
    samples = [*(run[:-2] for run in REAL["icp-8900.b"]), "Blank", "5"]
    for r, sample in zip(written, samples):
        archive = check_archive(r["output"])
        with tarnwick.open(r["folder"]) as run:
            assert archive["index"]["metadata"]["run"]["id"] == run.name
            assert archive["tables"]["spectra_metadata.parquet"].num_rows == r["scans"] == len(run)
        assert [s["name"] for s in archive["index"]["metadata"]["sample_list"]] == [sample]


def test_the_filters_apply_to_every_run_of_a_batch(client, tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    results = tarnwick.convert_many([DATA / "icp-7700.b"], tmp_path, to="parquet", client=client, rt=(1.0, 2.0))
    table = ds.dataset(tmp_path, format="parquet").to_table(columns=["run", "sample_name", "retention_time_sec"])
    for r, run in zip(results, REAL["icp-7700.b"]):
        with tarnwick.open(r["folder"]) as opened:
            times = [t for t in opened.scan_table()["retention_time_sec"] if 1.0 <= t <= 2.0]
        assert r["status"] == "ok" and r["scans"] == len(times) > 0
        rows = [row for row in table.to_pylist() if row["run"] == run[:-2]]
        assert [(row["sample_name"], row["retention_time_sec"]) for row in rows] == [(run[:-2], t) for t in times]
