"""tarnwick.to_parquet and `tarnwick convert --to parquet`: the file holds the run's Arrow data value
for value with the chosen encodings; it appears only once complete; a failure leaves nothing; a
missing extra or a missing Python is named."""

import os
import pty
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

import numpy
import pytest

from conftest import COMMAND, DAMAGED_FAILURE as FAILURE, DATA
import tarnwick

REAL = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]


@pytest.fixture(scope="module")
def folders(make_realistic, damaged_folder):
    paths = {name: str(DATA / name) for name in REAL}
    paths["realistic"] = make_realistic(12, 20000)
    paths["failing"] = damaged_folder
    return paths


def same_table(a, b):
    """Equal column by column, floats bit for bit (their bytes), nulls in the same places."""
    import pyarrow as pa
    import pyarrow.compute as pc

    assert a.schema.names == b.schema.names
    for name in a.schema.names:
        x, y = a.column(name).combine_chunks(), b.column(name).combine_chunks()
        if pa.types.is_list(x.type) or pa.types.is_large_list(x.type):
            assert x.offsets.to_pylist() == y.offsets.to_pylist(), name
            x, y = pc.list_flatten(x), pc.list_flatten(y)
        assert x.is_null().to_pylist() == y.is_null().to_pylist(), name
        if pa.types.is_floating(x.type):
            x, y = x.fill_null(0).to_numpy().tobytes(), y.fill_null(0).to_numpy().tobytes()
            assert x == y, name
        else:
            assert x.to_pylist() == y.to_pylist(), name


@pytest.mark.parametrize("layout", ["spectra", "points"])
@pytest.mark.parametrize("name", REAL + ["realistic"])
def test_the_file_holds_the_runs_arrow_data_value_for_value(folders, tmp_path, name, layout):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    with tarnwick.open(folders[name], threads=2) as run:
        written = tarnwick.to_parquet(run, tmp_path, layout=layout)
        expected = pa.table(run.arrow(layout=layout))
        assert written["output"] == str(tmp_path / (run.name + ".parquet"))
        assert (written["scans"], written["points"]) == (len(run), sum(len(s) for s in run))
    assert written["bytes"] == os.path.getsize(written["output"]) and written["seconds"] > 0
    table = pq.read_table(written["output"])
    same_table(table, expected)
    assert table.schema == expected.schema.with_metadata(table.schema.metadata)
    assert table.schema.metadata[b"tarnwick"] == expected.schema.metadata[b"tarnwick"]
    # Nothing else is left beside it but the tables of the folder's modules (yellow's FID trace).
    assert sorted(os.listdir(tmp_path)) == sorted(
        os.path.basename(p) for p in [written["output"], *written["tables"].values()])


@pytest.mark.parametrize("name,centroid", [("copper.D", "vendor"), ("magenta.D", "picked"), ("realistic", "auto")])
def test_a_file_of_centroids_holds_the_runs_centroid_spectra(folders, tmp_path, name, centroid):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    with tarnwick.open(folders[name], threads=2) as run:
        written = tarnwick.to_parquet(run, tmp_path, centroid=centroid)
        expected = pa.table(run.arrow(centroid=centroid))
        spectra = list(run.spectra(centroid=centroid))
    table = pq.read_table(written["output"])
    same_table(table, expected)
    assert written["points"] == sum(len(s) for s in spectra)
    assert table.column("scan_mode").to_pylist() == ["centroid"] * len(spectra)
    assert [numpy.asarray(v, dtype=numpy.float64).tobytes() for v in table.column("mz").to_pylist()] == [
        s.mz_array.tobytes() for s in spectra]


def test_the_chosen_encodings_are_in_the_file(folders, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    written = tarnwick.to_parquet(folders["magenta.D"], tmp_path / "m.parquet", threads=1)
    metadata = pq.read_metadata(written["output"])
    columns = {metadata.row_group(0).column(c).path_in_schema: metadata.row_group(0).column(c)
               for c in range(metadata.num_columns)}
    assert {c.compression for c in columns.values()} == {"ZSTD"}
    for name in ("mz.list.element", "intensity.list.element", "retention_time_sec"):
        assert "BYTE_STREAM_SPLIT" in columns[name].encodings, name
    for name in ("run", "polarity", "scan_mode"):
        assert "RLE_DICTIONARY" in columns[name].encodings, name
    # One page per column chunk: m/z and intensity of a row group compress together.
    assert metadata.num_row_groups == 1
    plain = tarnwick.to_parquet(folders["magenta.D"], tmp_path / "p.parquet", compression=None)
    assert pq.read_metadata(plain["output"]).row_group(0).column(0).compression == "UNCOMPRESSED"


def test_a_failure_leaves_no_file(folders, tmp_path):
    pytest.importorskip("pyarrow")
    with pytest.raises(RuntimeError, match=f"^{FAILURE}$"):
        tarnwick.to_parquet(folders["failing"], tmp_path / "f.parquet")
    with pytest.raises(FileNotFoundError):
        tarnwick.to_parquet(folders["magenta.D"], tmp_path / "missing" / "m.parquet")
    with pytest.raises(RuntimeError, match="AcqData directory not found"):
        tarnwick.to_parquet(tmp_path, tmp_path / "x.parquet")

    def interrupt(done, total):
        raise KeyboardInterrupt

    from _tarnwick.parquet import write_run
    with tarnwick.open(folders["realistic"]) as run:
        with pytest.raises(KeyboardInterrupt):
            write_run(run, tmp_path / "r.parquet", "spectra", "zstd", None, interrupt)
        run.close()
        with pytest.raises(ValueError, match="^I/O operation on closed run$"):
            tarnwick.to_parquet(run, tmp_path / "r.parquet")
    assert os.listdir(tmp_path) == []


def test_row_groups_are_read_ahead_on_a_thread_of_their_own():
    import threading
    from _tarnwick.parquet import read_ahead

    def items(fail_at=None):
        for i in range(5):
            if i == fail_at:
                raise RuntimeError("scan 3 failed")
            yield i, threading.current_thread().name

    got = list(read_ahead(items()))
    assert [i for i, _ in got] == list(range(5))
    assert {name for _, name in got} == {"tarnwick-parquet-reader"}
    with pytest.raises(RuntimeError, match="^scan 3 failed$"):
        list(read_ahead(items(fail_at=3)))
    early = read_ahead(items())
    next(early)
    early.close()  # a consumer that stops: the thread ends with it
    assert not [t for t in threading.enumerate() if t.name == "tarnwick-parquet-reader"]


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"centroid": "bogus"}, ValueError, r"^centroid must be None, 'vendor', 'picked' or 'auto', not 'bogus'$"),
        ({"layout": "rows"}, ValueError, "^layout must be 'spectra' or 'points', not 'rows'$"),
        ({"threads": 0}, ValueError, "^threads must be from 1 to 1024, not 0$"),
    ],
)
def test_to_parquet_refuses_bad_arguments(folders, tmp_path, kwargs, exc_type, message):
    pytest.importorskip("pyarrow")
    with pytest.raises(exc_type, match=message):
        tarnwick.to_parquet(folders["magenta.D"], tmp_path / "x.parquet", **kwargs)
    with tarnwick.open(folders["magenta.D"]) as run:
        with pytest.raises(TypeError, match="threads applies to a folder's path"):
            tarnwick.to_parquet(run, tmp_path / "x.parquet", threads=2)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "blocked, call, message",
    [
        ("pyarrow", "tarnwick.to_parquet('.', 'x.parquet')",
         "tarnwick.to_parquet needs pyarrow: pip install 'tarnwick[parquet]'"),
        ("distributed", "tarnwick.convert_many(['.'], 'out')",
         "tarnwick.convert_many needs distributed: pip install 'tarnwick[dask]'"),
    ],
)
def test_a_missing_extra_is_named(tmp_path, blocked, call, message):
    code = (f"import sys; sys.modules[{blocked!r}] = None\nimport tarnwick\n"
            f"try:\n    {call}\nexcept ImportError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True, capture_output=True, text=True)
    assert out.stdout.strip() == message
    assert os.listdir(tmp_path) == []


# ---- The command -----------------------------------------------------------------------------


def python_beside(command):
    return os.access(os.path.join(os.path.dirname(os.path.realpath(command)), "python3"), os.X_OK)


@pytest.fixture(scope="module")
def parquet_command():
    pytest.importorskip("pyarrow")
    if not python_beside(COMMAND):
        pytest.skip(f"no Python with tarnwick beside {COMMAND}: the command is not installed in a venv here")
    return str(COMMAND)


@pytest.mark.parametrize("centroid", [None, "auto"])
def test_the_command_writes_what_to_parquet_writes(folders, parquet_command, tmp_path, centroid):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out"
    out.mkdir()
    options = ["--centroid", centroid] if centroid else []
    run = subprocess.run([parquet_command, "convert", "--to", "parquet", "-q", *options, folders["magenta.D"],
                          folders["realistic"], "-o", out], capture_output=True)
    assert (run.returncode, run.stderr) == (0, b"")
    assert sorted(os.listdir(out)) == sorted(["magenta.parquet", os.path.basename(folders["realistic"])[:-2] + ".parquet"])
    for name in ("magenta.D", "realistic"):
        expected = tarnwick.to_parquet(folders[name], tmp_path / "expected.parquet", centroid=centroid)
        got = out / (os.path.basename(folders[name])[:-2] + ".parquet")
        same_table(pq.read_table(got), pq.read_table(expected["output"]))


def test_the_command_reports_a_failing_scan_and_leaves_no_file(folders, parquet_command, tmp_path):
    run = subprocess.run([parquet_command, "convert", "--to", "parquet", "-q", folders["failing"], "-o", tmp_path],
                         capture_output=True, text=True)
    assert run.returncode == 5
    assert run.stderr == f'tarnwick: cannot convert "{folders["failing"]}": {FAILURE}\n'
    assert os.listdir(tmp_path) == []


def test_a_full_disk_leaves_no_file(make_realistic, parquet_command, tmp_path):
    folder = make_realistic(3, 20000)

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    run = subprocess.run([parquet_command, "convert", "--to", "parquet", "-q", folder, "-o", tmp_path],
                         capture_output=True, text=True, preexec_fn=small_files)
    assert run.returncode == 4, run.stderr
    assert re.fullmatch(r'tarnwick: cannot write ".*\.parquet": File too large\n', run.stderr), run.stderr
    assert os.listdir(tmp_path) == []


def test_an_interrupted_conversion_leaves_no_file(make_realistic, parquet_command, tmp_path):
    folder = make_realistic(120, 120000)
    process = subprocess.Popen([parquet_command, "convert", "--to", "parquet", "-q", "--threads", "1", folder,
                                "-o", tmp_path])
    deadline = time.monotonic() + 60
    while not os.listdir(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.005)
    (temporary,) = os.listdir(tmp_path)
    assert temporary.startswith(".") and ".parquet." in temporary
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=60) == -signal.SIGINT
    assert os.listdir(tmp_path) == []


def test_progress_on_a_terminal(folders, parquet_command, tmp_path):
    controller, terminal = pty.openpty()
    process = subprocess.Popen([parquet_command, "convert", "--to", "parquet", folders["realistic"], "-o",
                                tmp_path / "r.parquet"], stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    assert process.wait() == 0
    text = shown.decode()
    assert re.search(r"\r\w+\.d \[#{24}\] 12/12 scans", text), text
    assert re.search(r'".*r\.parquet": 12 spectra, \d+\.\d MB in \d+\.\d s', text), text


def test_without_a_python_beside_it_the_command_says_so(tmp_path):
    # A copy of the command in a folder with no Python: one on PATH is not taken instead.
    shutil.copy(COMMAND, tmp_path / "tarnwick")
    decoy = tmp_path / "elsewhere"
    decoy.mkdir()
    (decoy / "python3").write_text("#!/bin/sh\ntouch ran\n")
    (decoy / "python3").chmod(0o755)
    env = {**os.environ, "PATH": f"{decoy}:{os.environ['PATH']}"}
    run = subprocess.run([tmp_path / "tarnwick", "convert", "--to", "parquet", DATA / "magenta.D", "-o", tmp_path],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 6
    assert run.stderr == (
        "tarnwick: converting to Parquet needs the Python that tarnwick is installed in, beside the command, "
        f"with pyarrow (pip install 'tarnwick[parquet]'): no \"{tmp_path}/python3\"\n")
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "tarnwick"]
