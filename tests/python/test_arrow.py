"""Arrow export: a Run and its selections read by pyarrow, polars and DuckDB through the Arrow
PyCapsule interface, equal to the module's own values bit for bit; the schema; bounded batches;
failures, closed runs, and streams abandoned early, which leave no thread or memory behind."""

import concurrent.futures
import gc
import json
import os
import subprocess
import sys

import numpy
import pytest

from conftest import DAMAGED_FAILURE as FAILURE, DATA, TYPICAL, minutes_for_seconds, thread_count, threads_return_to
import tarnwick

pa = pytest.importorskip("pyarrow")

REAL = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]
SPECTRA_COLUMNS = [
    ("index", pa.int64(), False), ("scan_number", pa.uint32(), False), ("retention_time_sec", pa.float64(), False),
    ("ms_level", pa.uint32(), False), ("polarity", pa.string(), True), ("scan_mode", pa.string(), True),
    ("reported_total_ion_current", pa.float64(), True), ("reported_base_peak_mz", pa.float64(), True),
    ("reported_base_peak_intensity", pa.float64(), True), ("precursor_mz", pa.float64(), True),
    ("point_count", pa.uint64(), False), ("run", pa.string(), False),
    ("mz", pa.list_(pa.field("item", pa.float64(), nullable=False)), False),
    ("intensity", pa.list_(pa.field("item", pa.float32(), nullable=False)), False),
]
POINTS_COLUMNS = [
    ("index", pa.int64(), False), ("retention_time_sec", pa.float64(), False), ("ms_level", pa.uint32(), False),
    ("mz", pa.float64(), False), ("intensity", pa.float32(), False), ("run", pa.string(), False),
]
PROFILE = {"intensities": [0, 5, 9, 0, 3]}


def scan(i, **fields):
    return {"scan_id": 10 + i, "calibration_id": 2, "profile": PROFILE,
            "retention_time_min": minutes_for_seconds(1.5 * i), **fields}


@pytest.fixture(scope="module")
def folders(make_folder, make_realistic, damaged_folder):
    paths = {name: str(DATA / name) for name in REAL}
    paths["realistic"] = make_realistic(40, 3000)
    # MS1 and MS2, a centroid-only scan, a scan without blocks, an unknown polarity, negative.
    paths["mixed"] = make_folder({**TYPICAL, "scans": [
        scan(0), scan(1, ms_level=2, target_mz=400.5),
        {"scan_id": 12, "retention_time_min": minutes_for_seconds(3.0),
         "centroid": {"format": 3, "mz": [100.25, 200.5], "intensities": [1, 2]}},
        scan(3, ion_polarity=1), {"scan_id": 14, "retention_time_min": minutes_for_seconds(6.0)},
        scan(5, ion_polarity=7), scan(6, ms_level=2, target_mz=500.25),
    ]}, name="mixed.d")
    paths["failing"] = damaged_folder
    return paths


# ---- Reading back ----------------------------------------------------------------------------


def exact(value):
    """A value compared bit for bit: floats by their hex form, so -0.0 differs from 0.0."""
    return value.hex() if isinstance(value, float) else value


def lists(column):
    """Each row's values of a list column (list or large_list, any chunking) as bytes."""
    array = column.combine_chunks() if hasattr(column, "combine_chunks") else column
    offsets = array.offsets.to_numpy()
    values = array.values.to_numpy(zero_copy_only=False)
    return [values[offsets[i]:offsets[i + 1]].tobytes() for i in range(len(array))]


def rows_of(table):
    """The rows of a spectra-layout table, whatever reader made it, as comparable tuples."""
    scalars = [name for name, _, _ in SPECTRA_COLUMNS if name not in ("mz", "intensity")]
    columns = [table.column(name).to_pylist() for name in scalars]
    rows = [tuple(exact(v) for v in values) for values in zip(*columns)]
    return [row + (mz, intensity) for row, mz, intensity in
            zip(rows, lists(table.column("mz")), lists(table.column("intensity")))]


def expected_rows(run, spectra):
    out = []
    for s in spectra:
        target = s.precursor["target_mz"] if s.precursor else None
        out.append(tuple(exact(v) for v in (
            s.index, s.scan_number, s.retention_time_sec, s.ms_level, s.polarity, s.scan_mode,
            s.reported_total_ion_current, s.reported_base_peak_mz, s.reported_base_peak_intensity, target,
            len(s), run.name)) + (s.mz_array.tobytes(), s.intensity_array.tobytes()))
    return out


def read_with(reader, source):
    """The table a reader makes of an Arrow stream source, as a pyarrow table."""
    if reader == "pyarrow":
        return pa.table(source)
    if reader == "polars":
        pl = pytest.importorskip("polars")
        return pl.DataFrame(source).to_arrow()
    duckdb = pytest.importorskip("duckdb")
    return duckdb.connect().from_arrow(source).to_arrow_table()


# ---- Values ----------------------------------------------------------------------------------


@pytest.mark.parametrize("reader", ["pyarrow", "polars", "duckdb"])
@pytest.mark.parametrize("name", REAL + ["realistic", "mixed"])
def test_each_reader_gets_the_modules_values_bit_for_bit(folders, name, reader):
    with tarnwick.open(folders[name], threads=2) as run:
        expected = expected_rows(run, run)
        assert rows_of(read_with(reader, run)) == expected
        selected = run.arrow(ms_level=1, rt=(None, 1e9), indices=range(0, len(run), 2))
        assert rows_of(read_with(reader, selected)) == expected_rows(run, run.spectra(
            ms_level=1, indices=range(0, len(run), 2)))


def test_the_schema_names_types_nulls_and_the_runs_description(folders):
    for name in REAL + ["mixed"]:
        with tarnwick.open(folders[name]) as run:
            for layout, columns in (("spectra", SPECTRA_COLUMNS), ("points", POINTS_COLUMNS)):
                source = run.arrow(layout=layout)
                schema = pa.RecordBatchReader.from_stream(source).schema
                assert [(f.name, f.type, f.nullable) for f in schema] == columns
                assert pa.schema(source) == schema  # __arrow_c_schema__
                assert json.loads(schema.metadata[b"tarnwick"]) == {
                    "run": run.name, "layout": layout, "centroid": None, "run_info": run.run_info(),
                    "device_info": run.device_info()}
            assert pa.RecordBatchReader.from_stream(run).schema == pa.schema(run.arrow())
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    with tarnwick.open(folders["mixed"]) as run:
        assert pl.DataFrame(run).dtypes == [pl.Int64, pl.UInt32, pl.Float64, pl.UInt32, pl.String, pl.String,
                                            pl.Float64, pl.Float64, pl.Float64, pl.Float64, pl.UInt64,
                                            pl.String, pl.List(pl.Float64), pl.List(pl.Float32)]
        assert [str(t) for t in duckdb.connect().from_arrow(run).types] == [
            "BIGINT", "UINTEGER", "DOUBLE", "UINTEGER", "VARCHAR", "VARCHAR", "DOUBLE", "DOUBLE", "DOUBLE",
            "DOUBLE", "UBIGINT", "VARCHAR", "DOUBLE[]", "FLOAT[]"]


@pytest.mark.parametrize("name,centroid", [("copper.D", "vendor"), ("magenta.D", "picked"), ("mixed", "auto")])
def test_centroid_spectra_travel_as_the_module_gives_them(folders, name, centroid):
    with tarnwick.open(folders[name], threads=2) as run:
        source = run.arrow(centroid=centroid)
        table = pa.table(source)
        assert rows_of(table) == expected_rows(run, run.spectra(centroid=centroid))
        assert json.loads(table.schema.metadata[b"tarnwick"])["centroid"] == centroid
        points = pa.table(run.arrow(layout="points", centroid=centroid))
        spectra = list(run.spectra(centroid=centroid))
        assert points.column("mz").to_numpy().tobytes() == b"".join(s.mz_array.tobytes() for s in spectra)
        assert points.column("intensity").to_numpy().tobytes() == b"".join(
            s.intensity_array.tobytes() for s in spectra)


def test_vendor_centroids_of_a_folder_without_them_are_refused_at_once(folders):
    with tarnwick.open(folders["magenta.D"]) as run:
        with pytest.raises(RuntimeError, match="centroid block: parse error: the scan has no centroid block"):
            run.arrow(centroid="vendor")
        with pytest.raises(ValueError):
            run.arrow(centroid="centroids")


def test_absent_values_are_nulls_never_nan(folders):
    with tarnwick.open(folders["mixed"]) as run:
        table = pa.table(run)
    assert table.column("polarity").to_pylist() == ["positive", "positive", "positive", "negative", "positive",
                                                    None, "positive"]
    assert table.column("precursor_mz").to_pylist() == [None, 400.5, None, None, None, None, 500.25]
    assert table.column("point_count").to_pylist()[4] == 0 and table.column("mz").to_pylist()[4] == []
    for name in ("reported_total_ion_current", "reported_base_peak_mz", "precursor_mz"):
        values = table.column(name).to_numpy(zero_copy_only=False)
        assert not numpy.isnan(values[~numpy.isnan(values)]).any()
        assert table.column(name).null_count == numpy.isnan(values).sum()


@pytest.mark.parametrize("reader", ["pyarrow", "polars", "duckdb"])
def test_the_points_layout_has_a_row_per_point(folders, reader):
    with tarnwick.open(folders["realistic"], threads=3) as run:
        table = read_with(reader, run.arrow(layout="points", indices=[1, 5, 6]))
        spectra = run[1], run[5], run[6]
        assert table.num_rows == sum(len(s) for s in spectra)
        assert table.column("mz").to_numpy().tobytes() == b"".join(s.mz_array.tobytes() for s in spectra)
        assert table.column("intensity").to_numpy().tobytes() == b"".join(
            s.intensity_array.tobytes() for s in spectra)
        for name, attribute in (("index", "index"), ("retention_time_sec", "retention_time_sec"),
                                ("ms_level", "ms_level")):
            assert table.column(name).to_pylist() == [getattr(s, attribute) for s in spectra for _ in range(len(s))]
        assert set(table.column("run").to_pylist()) == {run.name}


def test_duckdb_filters_points_with_sql(folders):
    duckdb = pytest.importorskip("duckdb")
    with tarnwick.open(folders["realistic"]) as run:
        points = run.arrow(layout="points")
        mz = numpy.concatenate([s.mz_array for s in run])
        intensity = numpy.concatenate([s.intensity_array for s in run])
        lo = float(numpy.median(mz))
        count, total = duckdb.connect().execute(
            "select count(*), sum(intensity::double) from points where mz between ? and ?", [lo, lo + 1]).fetchone()
        inside = (mz >= lo) & (mz <= lo + 1)
        assert count == inside.sum() > 0
        assert total == pytest.approx(intensity[inside].astype(numpy.float64).sum(), rel=1e-12)


# ---- Streams and batches ---------------------------------------------------------------------


def test_batches_are_bounded_and_every_call_starts_a_new_stream(folders, make_realistic):
    with tarnwick.open(make_realistic(30, 40000), threads=2) as run:
        for layout in ("spectra", "points"):
            source = run.arrow(layout=layout)
            first = pa.table(source)
            assert pa.table(source).equals(first)  # consumed again: a new stream
            batches = list(pa.RecordBatchReader.from_stream(source))
            assert len(batches) > 1
            for batch in batches:
                if layout == "points":
                    assert batch.num_rows <= 65536
                else:
                    points = sum(batch.column("point_count").to_pylist())
                    assert batch.num_rows <= 1024 and (points <= 65536 or batch.num_rows == 1)
    with tarnwick.open(folders["mixed"]) as run:
        source = run.arrow(ms_level=2)
        assert len(source) == 2 and source.layout == "spectra"
        assert repr(source) == "<tarnwick.ArrowSpectra of 'mixed': 2 spectra, spectra layout>"
        assert run.name == "mixed"


@pytest.mark.parametrize("points", [20000, 90000])  # several spectra a batch (copied), or one (shared)
def test_batches_kept_while_the_stream_reuses_memory_keep_their_values(make_realistic, points):
    path = make_realistic(24, points, seed=5)
    with tarnwick.open(path, threads=1) as run:
        expected = {layout: list(pa.RecordBatchReader.from_stream(run.arrow(layout=layout)))
                    for layout in ("spectra", "points")}
    kept = []
    with tarnwick.open(path, threads=3) as run:
        for _ in range(2):  # the second time round takes the memory the first gave back
            for layout in ("spectra", "points"):
                for k, batch in enumerate(pa.RecordBatchReader.from_stream(run.arrow(layout=layout))):
                    if k % 3 == 0:
                        kept.append((layout, k, batch))
                del batch
    del run
    gc.collect()
    junk = [pa.table(tarnwick.open(path, threads=2)) for _ in range(2)]
    assert len(kept) > 4
    for layout, k, batch in kept:
        assert batch.equals(expected[layout][k]), (layout, k)
    del junk


@pytest.mark.parametrize(
    "kwargs, exc_type, message",
    [
        ({"layout": "rows"}, ValueError, "^layout must be 'spectra' or 'points', not 'rows'$"),
        ({"layout": 1}, TypeError, "^layout must be 'spectra' or 'points', not int$"),
        ({"indices": [99]}, IndexError, "^run index out of range\nwhile processing 'indices'$"),
        ({"rt": 5}, TypeError, r"^rt must be a \(start, end\) pair of seconds"),
        ({"level": 1}, TypeError, "'level'"),  # the interpreter's wording differs from 3.11 to 3.12
    ],
)
def test_arrow_refuses_bad_arguments(folders, kwargs, exc_type, message):
    with tarnwick.open(folders["mixed"]) as run:
        with pytest.raises(exc_type, match=message):
            run.arrow(**kwargs)


def test_a_requested_schema_must_name_the_same_columns(folders):
    with tarnwick.open(folders["mixed"]) as run:
        same = pa.schema([(name, pa.large_string() if t == pa.string() else t) for name, t, _ in SPECTRA_COLUMNS])
        # A preference only: the stream keeps its own types, for the consumer to cast.
        assert pa.RecordBatchReader.from_stream(run, schema=same).schema == pa.schema(run.arrow())
        with pytest.raises(ValueError, match="^requested_schema does not have the columns of the stream$"):
            run.__arrow_c_stream__(pa.schema([("index", pa.int64())]).__arrow_c_schema__())
        with pytest.raises(TypeError, match="requested_schema must be an 'arrow_schema' capsule or None"):
            run.arrow().__arrow_c_stream__(3)


def test_a_failing_scan_ends_the_stream_with_the_readers_message(folders):
    for threads in (1, 2, 4):
        with tarnwick.open(folders["failing"], threads=threads) as run:
            reader = pa.RecordBatchReader.from_stream(run)
            indexes = []
            with pytest.raises(OSError, match=f"^{FAILURE}$"):
                for batch in reader:
                    indexes += batch.column("index").to_pylist()
            assert indexes == [0, 1, 2]
    with tarnwick.open(folders["failing"]) as run:
        for reader in ("polars", "duckdb"):
            with pytest.raises(Exception, match=FAILURE):
                read_with(reader, run.arrow(layout="points"))
        assert rows_of(pa.table(run.arrow(indices=[4, 5]))) == expected_rows(run, run[4:6])


def test_a_closed_run_refuses_new_streams_and_fails_the_ones_going(folders):
    run = tarnwick.open(folders["realistic"], threads=2)
    source = run.arrow()
    reader = pa.RecordBatchReader.from_stream(source)
    reader.read_next_batch()
    run.close()
    with pytest.raises(OSError, match="^I/O operation on closed run$"):
        while True:
            reader.read_next_batch()
    for use in (lambda: run.arrow(), lambda: run.__arrow_c_stream__(), lambda: source.__arrow_c_stream__(),
                lambda: pa.table(run)):
        with pytest.raises(ValueError, match="^I/O operation on closed run$"):
            use()


def test_a_stream_may_be_read_on_another_thread(folders):
    with tarnwick.open(folders["realistic"], threads=2) as run:
        reader = pa.RecordBatchReader.from_stream(run)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            table = pool.submit(reader.read_all).result()
        assert rows_of(table) == expected_rows(run, run)


# ---- Release ---------------------------------------------------------------------------------


def test_streams_stopped_early_or_by_a_raising_consumer_leave_no_thread(make_realistic):
    path = make_realistic(60, 20000)
    before = thread_count()
    with tarnwick.open(path, threads=3) as run:
        reader = pa.RecordBatchReader.from_stream(run)
        reader.read_next_batch()
        assert thread_count() > before  # the workers run ahead
        del reader
        assert threads_return_to(before)

        def consume():
            for batch in pa.RecordBatchReader.from_stream(run.arrow(layout="points")):
                raise KeyError("consumer")

        with pytest.raises(KeyError):
            consume()
        gc.collect()
        assert threads_return_to(before)
        capsule = run.__arrow_c_stream__()  # never consumed: the capsule releases it
        del capsule
        assert thread_count() == before


def test_many_abandoned_streams_hold_no_memory(make_realistic):
    # In a child interpreter, so that its resident memory is its own.
    path = make_realistic(30, 40000)
    code = f"""
import gc, os, pyarrow as pa, tarnwick
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
run = tarnwick.open({path!r}, threads=2)
def abandon(n):
    for _ in range(n):
        reader = pa.RecordBatchReader.from_stream(run.arrow(layout="points"))
        reader.read_next_batch(); reader.read_next_batch()
        del reader
        gc.collect()
abandon(10)
base = rss()
abandon(60)
print(rss() - base)
"""
    grown = int(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)
    # 60 streams that each held a few MB in flight: a leak would show tens of MB.
    assert grown < 8 * 2**20, grown


def test_importing_tarnwick_imports_no_optional_library():
    code = ("import sys, tarnwick; print(sorted(m for m in ('pyarrow', 'polars', 'duckdb', 'dask', "
            "'distributed', '_tarnwick') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"
