"""tarnwick.to_parquet: one run as a Parquet file, streamed from the run's Arrow stream through
pyarrow's ParquetWriter, so that memory holds a few row groups whatever the run's length, and
written atomically. The next row group is read from the stream (decoded on the run's threads) on a
thread of its own while pyarrow compresses the one before.

The encodings were chosen by measurement (bench/bench_parquet.py) on a generated run of 200
profile scans of 120,000 points, whose mzML is 250 MB:
- zstd at level 3: level 1 keeps too short a window to see the previous scan, levels 5 and up
  gain 1 % for half the speed again; snappy and lz4 leave the floats as they are.
- byte-stream-split for the floating-point columns: the bytes of each position of the values go
  together, so that zstd finds the slowly changing high bytes of neighbouring m/z values and of
  the scans before (m/z from 214 to 148 MB at 1 MiB pages).
- row groups of about 8 Mi points, each column chunk one page (pyarrow otherwise closes a page at
  1 MiB or 20,000 rows, which in the per-point layout are points): consecutive scans share most of
  their m/z grid, and zstd sees that only within one page (1 MiB pages: 141 MB; pages of 32
  scans: 61 MB; of 64 scans: 50 MB; the whole run: 47 MB). A row group then holds about 100 MB
  of values before compression, the bound of the memory this takes.
- dictionary encoding for the text columns (run, polarity, scan_mode), whose few values repeat.
"""

import contextlib
import inspect
import json
import os
import queue
import threading
import time

from . import filters, require
from .atomic import atomic_path
from .names import run_name_bytes

ROW_GROUP_POINTS = 1 << 23
# A spectra-layout row group also closes after this many spectra (centroid runs of few points).
ROW_GROUP_SPECTRA = 1 << 16
DATA_PAGE_BYTES = 1 << 27
COMPRESSION = "zstd"
COMPRESSION_LEVEL = 3
TEXT_COLUMNS = ("polarity", "scan_mode", "run")
FLOAT_COLUMNS = {
    "spectra": ("retention_time_sec", "reported_total_ion_current", "reported_base_peak_mz",
                "reported_base_peak_intensity", "precursor_mz", "mz.list.element", "intensity.list.element"),
    "points": ("retention_time_sec", "mz", "intensity"),
}
# The file's key-value metadata entry written last: what the file holds. A file that has it is a
# complete output of to_parquet (see written_summary).
WRITTEN_KEY = b"tarnwick.written"
FEATURE = "tarnwick.to_parquet"


def to_parquet(path_or_run, destination, *, layout="spectra", threads=None, compression=COMPRESSION,
               compression_level=None, centroid=None, ms_level=None, rt=None, polarity=None, zero_samples=None,
               _progress=None):
    """Write the spectra of a run (a folder's path, or an open tarnwick.Run) as one Parquet file.

    `destination` is the file, or an existing folder (or a path ending in a separator) for
    "<name>.parquet" in it. `layout` is "spectra" (a row per spectrum, m/z and intensity as
    lists) or "points" (a row per point). `threads` (for a path) are the decoding threads.
    `centroid` is None (the spectra as stored), "vendor", "picked" or "auto" (as Run.spectra).
    `ms_level`, `rt`, `polarity` and `zero_samples` select the spectra and drop the zero samples
    of profiles, as tarnwick.to_mgf takes them; the file's description names them (the module
    tables below are the run's whole).
    The folder's module data goes beside the spectra, each table that has rows in a file of its
    own named after the spectra's: "<name>.signals.parquet" and "<name>.wavelength_spectra.parquet"
    (Run.device_arrow's tables).
    Returns {"output", "scans", "points", "bytes", "seconds", "tables"}, "tables" mapping each
    table written to its file. A scan that fails to decode raises RuntimeError with the reader's
    message and leaves no file.
    """
    require("pyarrow.parquet", FEATURE, "parquet")
    import tarnwick

    check_centroid(centroid)
    chosen = filters.given(ms_level, rt, polarity, zero_samples)
    if isinstance(path_or_run, tarnwick.Run):
        if threads is not None:
            raise TypeError("threads applies to a folder's path: an open Run decodes on its own threads")
        return write_with_tables(path_or_run, output_path(destination, path_or_run.path), layout, compression,
                                 compression_level, _progress, centroid, chosen)
    with tarnwick.open(path_or_run, threads=threads) as run:
        return write_with_tables(run, output_path(destination, path_or_run), layout, compression,
                                 compression_level, _progress, centroid, chosen)


CENTROIDS = (None, "vendor", "picked", "auto")


def check_centroid(centroid):
    # Told before any folder is opened (and, in convert_many, before any task is sent).
    if not any(centroid is c or (isinstance(centroid, str) and centroid == c) for c in CENTROIDS):
        raise ValueError(f"centroid must be None, 'vendor', 'picked' or 'auto', not {centroid!r}")


def output_path(destination, folder):
    destination = os.fspath(destination)
    if os.path.isdir(destination) or destination.endswith(os.sep):
        return os.path.join(destination, os.fsdecode(run_name_bytes(folder)) + ".parquet")
    return destination


def writer_options(layout, compression, compression_level):
    if compression in (None, "none"):
        compression = "none"
    elif compression_level is None and compression == COMPRESSION:
        compression_level = COMPRESSION_LEVEL
    return dict(
        compression=compression,
        compression_level=compression_level,
        use_dictionary=[c for c in TEXT_COLUMNS if layout == "spectra" or c == "run"],
        column_encoding={c: "BYTE_STREAM_SPLIT" for c in FLOAT_COLUMNS[layout]},
        data_page_size=DATA_PAGE_BYTES,
        **page_rows(),
    )


def page_rows():
    # The per-point layout counts its points as rows; pyarrow versions with a row limit per page
    # must not cut its pages at it.
    pq = require("pyarrow.parquet", FEATURE, "parquet")
    if "max_rows_per_page" in inspect.signature(pq.ParquetWriter.__init__).parameters:
        return {"max_rows_per_page": ROW_GROUP_POINTS}
    return {}


def row_groups(reader, layout, on_batch=None):
    """Tables of consecutive batches, each about a row group: ROW_GROUP_POINTS points (or
    ROW_GROUP_SPECTRA spectra). Yields (table, spectra, points) with the table's counts (spectra
    counted in the spectra layout only); on_batch(spectra) follows every batch read."""
    pa = require("pyarrow", FEATURE, "parquet")
    pc = require("pyarrow.compute", FEATURE, "parquet")
    batches, spectra, points = [], 0, 0
    while True:
        batch = next_batch(reader)
        if batch is None:
            break
        if layout == "spectra":
            batch_points = pc.sum(batch.column("point_count")).as_py() or 0
            spectra += batch.num_rows
            if on_batch:
                on_batch(batch.num_rows)
        else:
            batch_points = batch.num_rows
        batches.append(batch)
        points += batch_points
        if points >= ROW_GROUP_POINTS or spectra >= ROW_GROUP_SPECTRA:
            yield pa.Table.from_batches(batches, reader.schema), spectra, points
            batches, spectra, points = [], 0, 0
    if batches:
        yield pa.Table.from_batches(batches, reader.schema), spectra, points


def read_ahead(items):
    """The items of the iterator, each made on a thread of its own while the caller uses the one
    before: the next row group is decoded while pyarrow compresses this one (both release the
    interpreter lock). The iterator's exception is raised in the item's place. Closing the
    generator early stops the thread after the item in hand."""
    handed = queue.Queue(maxsize=1)
    stop = threading.Event()

    def produce():
        try:
            for item in items:
                if stop.is_set():
                    return
                handed.put((item, None))
        except BaseException as error:  # raised on the consumer's side, in the item's place
            handed.put((None, error))
            return
        handed.put((None, None))

    thread = threading.Thread(target=produce, name="tarnwick-parquet-reader", daemon=True)
    thread.start()
    try:
        while True:
            item, error = handed.get()
            if error is not None:
                raise error
            if item is None:
                return
            yield item
    finally:
        stop.set()
        while thread.is_alive():  # a put waiting for room: make some
            with contextlib.suppress(queue.Empty):
                handed.get(timeout=0.05)
        thread.join()


def next_batch(reader):
    """The next batch, None at the end; the stream's own failure (a scan that cannot be decoded,
    the run closed) raised as the module raises it elsewhere."""
    try:
        return reader.read_next_batch()
    except StopIteration:
        return None
    except OSError as error:
        message = str(error)
        if message == "I/O operation on closed run":
            raise ValueError(message) from None
        raise RuntimeError(message) from None


def write_run(run, destination, layout, compression, compression_level, progress=None, centroid=None,
              chosen=None):
    """`chosen`: the filter keywords given (filters.given)."""
    pa = require("pyarrow", FEATURE, "parquet")
    pq = require("pyarrow.parquet", FEATURE, "parquet")
    start = time.perf_counter()
    source = run.arrow(layout=layout, centroid=centroid, **(chosen or {}))
    reader = pa.RecordBatchReader.from_stream(source)
    options = writer_options(layout, compression, compression_level)
    total = len(source)
    done = 0

    def on_batch(spectra):
        nonlocal done
        done += spectra
        progress(done, total)

    points = 0
    with atomic_path(destination) as temporary:
        with pq.ParquetWriter(temporary, reader.schema, **options) as writer:
            groups = read_ahead(row_groups(reader, layout, on_batch if progress else None))
            with contextlib.closing(groups):
                for table, _, group_points in groups:
                    writer.write_table(table, row_group_size=table.num_rows)
                    points += group_points
                    del table
            summary = {"scans": len(source), "points": points}
            writer.add_key_value_metadata({WRITTEN_KEY: json.dumps(summary).encode()})
    return {"output": destination, "scans": summary["scans"], "points": points,
            "bytes": os.path.getsize(destination), "seconds": time.perf_counter() - start}


DEVICE_TABLES = ("signals", "wavelength_spectra")
DEVICE_FLOAT_COLUMNS = {"signals": ("time_sec", "value"),
                        "wavelength_spectra": ("time_sec", "wavelength_nm.list.element", "values.list.element")}


def write_with_tables(run, destination, layout, compression, compression_level, progress, centroid, chosen=None):
    written = write_run(run, destination, layout, compression, compression_level, progress, centroid, chosen)
    written["tables"] = write_device_tables(run, destination, compression, compression_level)
    return written


def device_table_path(destination, table):
    base = destination[:-len(".parquet")] if destination.endswith(".parquet") else destination
    return f"{base}.{table}.parquet"


def write_device_tables(run, destination, compression, compression_level):
    """The run's signals and DAD spectra beside its spectra file, each table that has rows;
    {table: path}."""
    pa = require("pyarrow", FEATURE, "parquet")
    pq = require("pyarrow.parquet", FEATURE, "parquet")
    if compression in (None, "none"):
        compression = "none"
    elif compression_level is None and compression == COMPRESSION:
        compression_level = COMPRESSION_LEVEL
    written = {}
    for table in DEVICE_TABLES:
        data = pa.table(run.device_arrow(table))
        if data.num_rows == 0:
            continue
        path = device_table_path(os.fspath(destination), table)
        with atomic_path(path) as temporary:
            pq.write_table(data, temporary, compression=compression, compression_level=compression_level,
                           use_dictionary=["device", "signal", "unit", "run"] if table == "signals"
                           else ["device", "unit", "run"],
                           column_encoding={c: "BYTE_STREAM_SPLIT" for c in DEVICE_FLOAT_COLUMNS[table]})
        written[table] = path
    return written


def written_summary(path):
    """{"scans", "points"} of a complete file that to_parquet wrote, else None (no file, not
    Parquet, cut short, or written by something else)."""
    pq = require("pyarrow.parquet", FEATURE, "parquet")
    pa = require("pyarrow", FEATURE, "parquet")
    try:
        metadata = pq.read_metadata(path).metadata or {}
    except (OSError, pa.ArrowException):
        return None
    try:
        summary = json.loads(metadata[WRITTEN_KEY])
        return {"scans": int(summary["scans"]), "points": int(summary["points"])}
    except (KeyError, ValueError, TypeError):
        return None
