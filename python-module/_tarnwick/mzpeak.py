"""tarnwick.to_mzpeak: one run as an mzPeak archive (HUPO-PSI, working draft 0.9): Parquet members
in the point layout with their array indexes, the spectrum, scan, precursor and selected-ion
tables, the chromatograms, and the index file mzpeak_index.json with the file-level metadata
and the SHA-512 of every other member. A ZIP of uncompressed members, or the same members in a
folder (unpacked=True).

The rows of the spectra come from the C++ side (Run._mzpeak_stream: mzpeak/ in the source tree),
already in the archive's units and terms, with zero runs stripped from the profiles; here they
are split into the members, each written by its own ParquetWriter, so that memory holds about
one row group of points whatever the run's length. The members are written into a temporary
folder beside the destination, then stored in the ZIP (or the folder renamed into place).

Encodings, chosen by measurement (bench/bench_mzpeak.py, a generated run of 200 profile scans
of 120,000 points, whose mzML is 250 MB and whose to_parquet file 47.0 MB):
- byte-stream-split for the floating-point columns and delta encoding for the entity index
  columns, as the standard recommends;
- row groups of 8 Mi points, each column chunk one page: consecutive scans share most of their
  m/z grid, and zstd sees that only within a page (pyarrow's pages of 20,000 rows: 161 MB;
  4 MiB pages: 131 MB; 64 MiB: 71 MB with stripped zeros; one page a chunk: 46.7 MB);
- zstd at level 4 (levels 2, 3, 5, 6 and 7: 48.4, 47.3, 48.8, 47.3 and 46.8 MB, 7 at twice the
  time);
- zero-run stripping off unless asked for: it drops 6.5 % of that run's points, but the stripped
  scans no longer line up and the archive grows to 65-71 MB;
- a page index on every column, as the standard requires.
"""

import concurrent.futures
import contextlib
import hashlib
import json
import os
import re
import shutil
import tempfile
import time
import zipfile

from . import filters, require, stopping
from .atomic import atomic_path, create_temporary, sync_folder
from .names import run_name_bytes
from .parquet import check_centroid, next_batch, page_rows

FEATURE = "tarnwick.to_mzpeak"
INDEX = "mzpeak_index.json"
EXTENSION = ".mzpeak"

ROW_GROUP_POINTS = 1 << 23
ROW_GROUP_SPECTRA = 1 << 16
# One page per column chunk (see the module's docstring).
DATA_PAGE_BYTES = 1 << 27
COMPRESSION = "zstd"
COMPRESSION_LEVEL = 4

# Data kinds and entity types as the standard's tables spell them.
SPECTRUM, CHROMATOGRAM, WAVELENGTH_SPECTRUM = "spectrum", "chromatogram", "wavelength spectrum"
DATA_ARRAYS, PEAKS, METADATA = "data arrays", "peaks", "metadata"
SCANS, PRECURSORS, SELECTED_IONS, PRODUCTS = "scans", "precursors", "selected_ions", "products"

MEMBERS = {
    "spectra_metadata": ("spectra_metadata.parquet", SPECTRUM, METADATA),
    "spectra_scans": ("spectra_metadata_scans.parquet", SPECTRUM, SCANS),
    "spectra_precursors": ("spectra_metadata_precursors.parquet", SPECTRUM, PRECURSORS),
    "spectra_selected_ions": ("spectra_metadata_selected_ions.parquet", SPECTRUM, SELECTED_IONS),
    "spectra_data": ("spectra_data.parquet", SPECTRUM, DATA_ARRAYS),
    "spectra_peaks": ("spectra_peaks.parquet", SPECTRUM, PEAKS),
    "chromatograms_metadata": ("chromatograms_metadata.parquet", CHROMATOGRAM, METADATA),
    "chromatograms_precursors": ("chromatograms_metadata_precursors.parquet", CHROMATOGRAM, PRECURSORS),
    "chromatograms_products": ("chromatograms_metadata_products.parquet", CHROMATOGRAM, PRODUCTS),
    "chromatograms_data": ("chromatograms_data.parquet", CHROMATOGRAM, DATA_ARRAYS),
    "wavelength_metadata": ("wavelength_spectra_metadata.parquet", WAVELENGTH_SPECTRUM, METADATA),
    "wavelength_scans": ("wavelength_spectra_metadata_scans.parquet", WAVELENGTH_SPECTRUM, SCANS),
    "wavelength_data": ("wavelength_spectra_data.parquet", WAVELENGTH_SPECTRUM, DATA_ARRAYS),
}
# Members that are always written, rows or not; the others only when they have rows.
ALWAYS = ("spectra_metadata", "spectra_scans")

PROFILE, CENTROID = "MS:1000128", "MS:1000127"
ABSORPTION_SPECTRUM = "MS:1000806"
UNIT_MZ, UNIT_COUNTS, UNIT_MINUTE, UNIT_MS = "MS:1000040", "MS:1000131", "UO:0000031", "UO:0000028"
UNIT_NM = "UO:0000018"
UNIT_EV, UNIT_PERCENT = "UO:0000266", "UO:0000187"
# Processing ids of mzpeak/include/mzpeak/metadata.hpp.
STRIPPED, VENDOR, PICKED = "tarnwick_zero_run_stripping", "instrument_centroids", "tarnwick_peak_picking"
WRITTEN_KEY = "tarnwick.written"


def mapping(path, accession, name, unit=None):
    entry = {"name": name, "path": path, "accession": accession}
    if unit:
        entry["unit"] = unit
    return entry


COLUMN_MAPPING = {
    "spectra_metadata": [
        mapping("ms_level", "MS:1000511", "ms level"),
        mapping("scan_polarity", "MS:1000465", "scan polarity"),
        mapping("spectrum_representation", "MS:1000525", "spectrum representation"),
        mapping("spectrum_type", "MS:1000559", "spectrum type"),
        mapping("number_of_data_points", "MS:1003060", "number of data points"),
        mapping("number_of_peaks", "MS:1003059", "number of peaks"),
        mapping("total_ion_current", "MS:1000285", "total ion current", UNIT_COUNTS),
        mapping("base_peak_mz", "MS:1000504", "base peak m/z", UNIT_MZ),
        mapping("base_peak_intensity", "MS:1000505", "base peak intensity", UNIT_COUNTS),
        mapping("lowest_observed_mz", "MS:1000528", "lowest observed m/z", UNIT_MZ),
        mapping("highest_observed_mz", "MS:1000527", "highest observed m/z", UNIT_MZ),
    ],
    "spectra_scans": [
        mapping("scan_start_time", "MS:1000016", "scan start time", UNIT_MINUTE),
        mapping("filter_string", "MS:1000512", "filter string"),
        mapping("ion_injection_time", "MS:1000927", "ion injection time", UNIT_MS),
        mapping("scan_windows.scan_window_lower_limit", "MS:1000501", "scan window lower limit", UNIT_MZ),
        mapping("scan_windows.scan_window_upper_limit", "MS:1000500", "scan window upper limit", UNIT_MZ),
    ],
    "spectra_precursors": [
        mapping("isolation_window.isolation_window_target", "MS:1000827", "isolation window target m/z", UNIT_MZ),
        mapping("isolation_window.isolation_window_lower_offset", "MS:1000828", "isolation window lower offset",
                UNIT_MZ),
        mapping("isolation_window.isolation_window_upper_offset", "MS:1000829", "isolation window upper offset",
                UNIT_MZ),
        mapping("activation.collision_energy", "MS:1000045", "collision energy", UNIT_EV),
        mapping("activation.normalized_collision_energy", "MS:1000138", "normalized collision energy",
                UNIT_PERCENT),
    ],
    "spectra_selected_ions": [
        mapping("selected_ion_mz", "MS:1000744", "selected ion m/z", UNIT_MZ),
        mapping("charge_state", "MS:1000041", "charge state"),
        mapping("peak_intensity", "MS:1000042", "peak intensity", UNIT_COUNTS),
    ],
    "wavelength_metadata": [
        mapping("spectrum_type", "MS:1000559", "spectrum type"),
        mapping("spectrum_representation", "MS:1000525", "spectrum representation"),
        mapping("number_of_data_points", "MS:1003060", "number of data points"),
        mapping("lowest_observed_wavelength", "MS:1000619", "lowest observed wavelength", UNIT_NM),
        mapping("highest_observed_wavelength", "MS:1000618", "highest observed wavelength", UNIT_NM),
    ],
    "wavelength_scans": [
        mapping("scan_start_time", "MS:1000016", "scan start time", UNIT_MINUTE),
    ],
    "chromatograms_metadata": [
        mapping("scan_polarity", "MS:1000465", "scan polarity"),
        mapping("chromatogram_type", "MS:1000626", "chromatogram type"),
        mapping("number_of_data_points", "MS:1003060", "number of data points"),
    ],
    "chromatograms_precursors": [
        mapping("isolation_window.isolation_window_target", "MS:1000827", "isolation window target m/z", UNIT_MZ),
    ],
    "chromatograms_products": [
        mapping("isolation_window.isolation_window_target", "MS:1000827", "isolation window target m/z", UNIT_MZ),
    ],
}


def to_mzpeak(path_or_run, destination, *, threads=None, centroid=None, strip_zero_runs=False, unpacked=False,
              compression=COMPRESSION, compression_level=None, ms_level=None, rt=None, polarity=None,
              zero_samples=None, _progress=None):
    """Write a run (a folder's path, or an open tarnwick.Run) as an mzPeak archive.

    `destination` is the archive, or an existing folder (or a path ending in a separator) for
    "<name>.mzpeak" in it. `unpacked=True` writes the members into a folder of that name instead
    of a ZIP. `centroid` is None (the spectra as stored: profiles in spectra_data.parquet,
    centroids in spectra_peaks.parquet), "vendor", "picked" or "auto" (every spectrum as
    centroids, as Run.spectra). `strip_zero_runs` keeps, of every run of three or more zero
    intensities in a profile, only its first and last point. The filters (`ms_level`, `rt`,
    `polarity`, `zero_samples`) as tarnwick.to_mgf takes them select and thin the MS spectra; the
    folder's modules (signals, DAD spectra, sample, devices) are written whole. Returns {"output",
    "scans", "points", "bytes", "seconds"}. A scan that fails to decode raises RuntimeError with
    the reader's message and leaves nothing behind.
    """
    require("pyarrow.parquet", FEATURE, "parquet")
    import tarnwick

    check_centroid(centroid)
    if not isinstance(strip_zero_runs, bool):
        raise TypeError(f"strip_zero_runs must be True or False, not {strip_zero_runs!r}")
    options = {"centroid": centroid, "strip_zero_runs": strip_zero_runs, "unpacked": bool(unpacked),
               "compression": compression, "compression_level": compression_level,
               "filters": filters.given(ms_level, rt, polarity, zero_samples)}
    if isinstance(path_or_run, tarnwick.Run):
        if threads is not None:
            raise TypeError("threads applies to a folder's path: an open Run decodes on its own threads")
        return write_run(path_or_run, output_path(destination, path_or_run.path), options, _progress)
    with tarnwick.open(path_or_run, threads=threads) as run:
        return write_run(run, output_path(destination, path_or_run), options, _progress)


def output_path(destination, folder):
    destination = os.fspath(destination)
    if (os.path.isdir(destination) and not os.path.exists(os.path.join(destination, INDEX))) \
            or destination.endswith(os.sep):
        return os.path.join(destination, os.fsdecode(run_name_bytes(folder)) + EXTENSION)
    return destination


# ---- Arrow types -----------------------------------------------------------------------------


def types():
    pa = require("pyarrow", FEATURE, "parquet")
    value = pa.struct([("integer", pa.int64()), ("float", pa.float64()), ("string", pa.large_string()),
                       ("boolean", pa.bool_())])
    param = pa.struct([("value", value), ("accession", pa.large_string()), ("name", pa.large_string()),
                       ("unit", pa.large_string())])
    parameters = pa.large_list(param)
    auxiliary = pa.large_list(pa.struct([
        ("data", pa.large_list(pa.uint8())), ("name", param), ("data_type", pa.large_string()),
        ("compression", pa.large_string()), ("unit", pa.large_string()), ("parameters", parameters),
        ("data_processing_ref", pa.large_string())]))
    window = pa.large_list(pa.struct([("scan_window_lower_limit", pa.float32()),
                                      ("scan_window_upper_limit", pa.float32())]))
    isolation = pa.struct([("isolation_window_target", pa.float64()),
                           ("isolation_window_lower_offset", pa.float64()),
                           ("isolation_window_upper_offset", pa.float64()), ("parameters", parameters)])
    activation = pa.struct([("collision_energy", pa.float64()), ("normalized_collision_energy", pa.float64()),
                            ("parameters", parameters)])
    text, u64 = pa.large_string(), pa.uint64()

    def point(index_name, axis, axis_type):
        return pa.schema([("point", pa.struct([
            pa.field(index_name, u64, nullable=False), pa.field(axis, axis_type, nullable=False),
            pa.field("intensity", pa.float32(), nullable=False)]), False)])

    return {
        "parameters": parameters, "auxiliary": auxiliary,
        "spectra_metadata": pa.schema([
            pa.field("index", u64, nullable=False), ("id", text), ("time", pa.float64()), ("ms_level", pa.int32()),
            ("data_processing_id", text), ("parameters", parameters), ("number_of_auxiliary_arrays", pa.int32()),
            ("auxiliary_arrays", auxiliary), ("mz_delta_model", pa.large_list(pa.float64())),
            ("spectrum_representation", text), ("scan_polarity", pa.int32()), ("spectrum_type", text),
            ("number_of_data_points", pa.int64()), ("number_of_peaks", pa.int64()),
            ("total_ion_current", pa.float64()), ("base_peak_mz", pa.float64()),
            ("base_peak_intensity", pa.float64()), ("lowest_observed_mz", pa.float64()),
            ("highest_observed_mz", pa.float64())]),
        "spectra_scans": pa.schema([
            pa.field("source_index", u64, nullable=False), ("scan_index", u64), ("scan_start_time", pa.float64()),
            ("filter_string", text), ("ion_injection_time", pa.float64()),
            ("instrument_configuration_id", pa.uint32()), ("ion_mobility_value", pa.float64()),
            ("ion_mobility_type", text), ("parameters", parameters), ("scan_windows", window)]),
        "spectra_precursors": pa.schema([
            pa.field("source_index", u64, nullable=False), ("precursor_index", u64), ("precursor_id", text),
            ("isolation_window", isolation), ("activation", activation)]),
        "spectra_selected_ions": pa.schema([
            pa.field("source_index", u64, nullable=False), ("precursor_index", u64),
            ("selected_ion_mz", pa.float64()), ("charge_state", pa.int32()), ("peak_intensity", pa.float64()),
            ("ion_mobility_value", pa.float64()), ("ion_mobility_type", text), ("parameters", parameters)]),
        "spectra_data": point("spectrum_index", "mz", pa.float64()),
        "spectra_peaks": point("spectrum_index", "mz", pa.float64()),
        "chromatograms_metadata": pa.schema([
            pa.field("index", u64, nullable=False), ("id", text), ("scan_polarity", pa.int32()),
            ("chromatogram_type", text), ("data_processing_id", text), ("parameters", parameters),
            ("number_of_auxiliary_arrays", pa.int32()), ("auxiliary_arrays", auxiliary),
            ("number_of_data_points", pa.int64())]),
        "chromatograms_precursors": pa.schema([
            pa.field("source_index", u64, nullable=False), ("precursor_index", u64), ("precursor_id", text),
            ("isolation_window", isolation), ("activation", activation)]),
        "chromatograms_products": pa.schema([
            pa.field("source_index", u64, nullable=False), ("product_index", u64),
            ("isolation_window", isolation), ("parameters", parameters)]),
        "wavelength_metadata": pa.schema([
            pa.field("index", u64, nullable=False), ("id", text), ("time", pa.float64()),
            ("data_processing_id", text), ("parameters", parameters), ("number_of_auxiliary_arrays", pa.int32()),
            ("auxiliary_arrays", auxiliary), ("spectrum_type", text), ("spectrum_representation", text),
            ("number_of_data_points", pa.int64()), ("lowest_observed_wavelength", pa.float64()),
            ("highest_observed_wavelength", pa.float64())]),
        "wavelength_scans": pa.schema([
            pa.field("source_index", u64, nullable=False), ("scan_start_time", pa.float64()),
            ("instrument_configuration_id", pa.uint32()), ("parameters", parameters), ("scan_windows", window)]),
    }


def array_index(processing):
    """The array index of a spectrum signal member: m/z (sorting rank 0), then intensity."""
    common = {"context": SPECTRUM, "buffer_format": "point", "transform": None, "data_processing_id": processing,
              "buffer_priority": "primary"}
    return {"prefix": "point", "entries": [
        {**common, "path": "point.mz", "data_type": "MS:1000523", "array_name": "m/z array",
         "array_type": "MS:1000514", "unit": UNIT_MZ, "sorting_rank": 0},
        {**common, "path": "point.intensity", "data_type": "MS:1000521", "array_name": "intensity array",
         "array_type": "MS:1000515", "unit": UNIT_COUNTS, "sorting_rank": None},
    ]}


# ---- Members ---------------------------------------------------------------------------------


class Member:
    """One Parquet member, written as rows come: tables are kept until a row group's worth. A
    signal member encodes its row groups on a thread of its own (pyarrow releases the interpreter
    lock meanwhile), so that encoding the points overlaps with decoding and splitting the next
    ones; at most one row group waits while another is written."""

    def __init__(self, key, folder, schema, options, metadata, signal):
        pq = require("pyarrow.parquet", FEATURE, "parquet")
        self.key, self.name = key, MEMBERS[key][0]
        self.path = os.path.join(folder, self.name)
        self.schema, self.signal = schema, signal
        self.tables, self.pending, self.rows = [], 0, 0
        self.limit = ROW_GROUP_POINTS if signal else ROW_GROUP_SPECTRA
        compression, level = options["compression"], options["compression_level"]
        if compression in (None, "none"):
            compression = "none"
        elif level is None and compression == COMPRESSION:
            level = COMPRESSION_LEVEL
        settings = dict(compression=compression, compression_level=level, write_page_index=True,
                        data_page_size=DATA_PAGE_BYTES, write_statistics=True, **page_rows())
        if signal:
            pa = require("pyarrow", FEATURE, "parquet")
            point = schema.field("point").type
            encodings = {f"point.{point[0].name}": "DELTA_BINARY_PACKED"}
            encodings.update({f"point.{f.name}": "BYTE_STREAM_SPLIT" for f in point if pa.types.is_floating(f.type)})
            settings.update(use_dictionary=False, column_encoding=encodings)
        self.writer = pq.ParquetWriter(self.path, schema.with_metadata(metadata), **settings)
        self.thread = concurrent.futures.ThreadPoolExecutor(1, "tarnwick-mzpeak") if signal else None
        self.writing = None

    def add(self, table, weight):
        if table.num_rows == 0:
            return
        if not self.signal:
            # A copy: columns taken from an imported batch keep every buffer of that batch alive
            # (its points too) for as long as they live, and these tables wait for many batches.
            table = table.take(numpy_arange(table.num_rows))
        self.tables.append(table)
        self.pending += weight
        self.rows += table.num_rows
        if self.pending >= self.limit:
            self.flush()

    def flush(self):
        pa = require("pyarrow", FEATURE, "parquet")
        if not self.tables:
            return
        table = pa.concat_tables(self.tables)
        self.tables, self.pending = [], 0
        if self.thread is None:
            self.write(table)
            return
        self.wait()
        self.writing = self.thread.submit(self.write, table)

    def write(self, table):
        self.writer.write_table(table, row_group_size=table.num_rows)

    def wait(self):
        if self.writing is not None:
            writing, self.writing = self.writing, None
            writing.result()

    def close(self, complete=True):
        try:
            if complete:
                self.flush()
            self.wait()
        finally:
            if self.thread is not None:
                self.thread.shutdown(wait=True)
            self.writer.close()


def numpy_arange(n):
    np = require("numpy", FEATURE, "parquet")
    return np.arange(n)


def struct_table(pa, schema, arrays):
    """A point-layout table: its one struct column from the child arrays."""
    field = schema.field("point")
    return pa.table({"point": pa.StructArray.from_arrays(arrays, fields=list(field.type))}, schema=schema)


def user_params(extra_texts):
    """The parameters column: a spectrum's extras as uncontrolled parameters, from their JSON."""
    rows = []
    for text in extra_texts:
        if text is None:
            rows.append([])
            continue
        rows.append([{"value": {"string": value}, "accession": None, "name": key, "unit": None}
                     for key, value in json.loads(text).items()])
    return rows


def param(accession, name, value=None, unit=None):
    return {"value": value, "accession": accession, "name": name, "unit": unit}


class SpectrumSplitter:
    """The rows of the C++ stream, split into the spectrum members."""

    def __init__(self, members, kinds):
        self.members, self.kinds = members, kinds
        self.spectra = self.points = self.peaks = 0

    def add(self, batch):
        pa = require("pyarrow", FEATURE, "parquet")
        pc = require("pyarrow.compute", FEATURE, "parquet")
        np = require("numpy", FEATURE, "parquet")
        kinds = self.kinds
        n = batch.num_rows
        # The archive's own index, 0, 1, 2, ... in the order written (a filtered run leaves scans
        # out; the native id keeps each spectrum's scan).
        index = pa.array(np.arange(self.spectra, self.spectra + n, dtype=np.uint64))
        batch = batch.set_column(0, "index", index)
        col = batch.column
        lengths = pc.list_value_length(col("mz")).cast(pa.int64())
        profile = pc.fill_null(pc.equal(col("spectrum_representation"), PROFILE), False)
        extras = col("extra").to_pylist()
        made = [json.loads(e).get("tarnwick.centroid") if e else None for e in extras]
        processing = pa.array([VENDOR if m == "vendor" else PICKED if m == "picked" else None for m in made],
                              pa.large_string())
        nulls = pa.nulls(n)
        self.members["spectra_metadata"].add(pa.table({
            "index": index, "id": col("id"), "time": col("time"), "ms_level": col("ms_level"),
            "data_processing_id": processing, "parameters": pa.array(user_params(extras), kinds["parameters"]),
            "number_of_auxiliary_arrays": pa.array(np.zeros(n, np.int32)),
            "auxiliary_arrays": pa.array([[]] * n, kinds["auxiliary"]),
            "mz_delta_model": nulls,
            "spectrum_representation": col("spectrum_representation"), "scan_polarity": col("scan_polarity"),
            "spectrum_type": col("spectrum_type"),
            "number_of_data_points": pc.if_else(profile, lengths, pa.scalar(None, pa.int64())),
            "number_of_peaks": pc.if_else(profile, pa.scalar(None, pa.int64()), lengths),
            "total_ion_current": col("total_ion_current"), "base_peak_mz": col("base_peak_mz"),
            "base_peak_intensity": col("base_peak_intensity"), "lowest_observed_mz": col("lowest_observed_mz"),
            "highest_observed_mz": col("highest_observed_mz"),
        }, schema=kinds["spectra_metadata"].remove_metadata()), n)

        low, high = col("scan_window_lower_limit"), col("scan_window_upper_limit")
        windows = [[] if lo is None else [{"scan_window_lower_limit": lo, "scan_window_upper_limit": hi}]
                   for lo, hi in zip(low.to_pylist(), high.to_pylist())]
        self.members["spectra_scans"].add(pa.table({
            "source_index": index, "scan_index": index, "scan_start_time": col("time"),
            "filter_string": col("filter_string"), "ion_injection_time": col("ion_injection_time"),
            "instrument_configuration_id": pa.array(np.zeros(n, np.uint32)),
            "ion_mobility_value": col("ion_mobility_value"), "ion_mobility_type": col("ion_mobility_type"),
            "parameters": pa.array([[]] * n, kinds["parameters"]),
            "scan_windows": pa.array(windows, kinds["spectra_scans"].field("scan_windows").type),
        }, schema=kinds["spectra_scans"].remove_metadata()), n)

        has = pc.equal(col("has_precursor"), 1)
        if pc.any(has).as_py():
            self.add_precursors(batch.filter(has))

        self.spectra += n
        profiles = pc.sum(profile.cast(pa.int64())).as_py() or 0
        for key, mask, count in (("spectra_data", profile, profiles), ("spectra_peaks", pc.invert(profile), n - profiles)):
            if count == 0:
                continue
            part = batch if count == n else batch.filter(mask)
            counts = pc.list_value_length(part.column("mz")).to_numpy(zero_copy_only=False)
            points = int(counts.sum())
            spectrum_index = pa.array(np.repeat(part.column("index").to_numpy(), counts))
            arrays = [spectrum_index, pc.list_flatten(part.column("mz")), pc.list_flatten(part.column("intensity"))]
            self.members[key].add(struct_table(pa, kinds[key], arrays), points)
            if key == "spectra_data":
                self.points += points
            else:
                self.peaks += points

    def add_precursors(self, rows):
        pa = require("pyarrow", FEATURE, "parquet")
        pc = require("pyarrow.compute", FEATURE, "parquet")
        kinds = self.kinds
        n = rows.num_rows
        col = rows.column
        nothing = pa.nulls(n, pa.uint64())
        activation_params = [[param(accession, name)] for accession, name in
                             zip(col("dissociation_method").to_pylist(), col("dissociation_method_name").to_pylist())]
        isolation = pa.StructArray.from_arrays(
            [col("isolation_window_target"), col("isolation_window_lower_offset"),
             col("isolation_window_upper_offset"), pa.array([[]] * n, kinds["parameters"])],
            fields=list(kinds["spectra_precursors"].field("isolation_window").type))
        activation = pa.StructArray.from_arrays(
            [col("collision_energy"), col("normalized_collision_energy"),
             pa.array(activation_params, kinds["parameters"])],
            fields=list(kinds["spectra_precursors"].field("activation").type))
        self.members["spectra_precursors"].add(pa.table({
            "source_index": col("index"), "precursor_index": nothing, "precursor_id": pa.nulls(n, pa.large_string()),
            "isolation_window": isolation, "activation": activation,
        }, schema=kinds["spectra_precursors"].remove_metadata()), n)
        selected = rows.filter(pc.is_valid(col("selected_ion_mz")))
        m = selected.num_rows
        if m:
            self.members["spectra_selected_ions"].add(pa.table({
                "source_index": selected.column("index"), "precursor_index": pa.nulls(m, pa.uint64()),
                "selected_ion_mz": selected.column("selected_ion_mz"),
                "charge_state": selected.column("charge_state"), "peak_intensity": selected.column("peak_intensity"),
                "ion_mobility_value": pa.nulls(m, pa.float64()), "ion_mobility_type": pa.nulls(m, pa.large_string()),
                "parameters": pa.array([[]] * m, kinds["parameters"]),
            }, schema=kinds["spectra_selected_ions"].remove_metadata()), m)


# ---- Chromatograms and wavelength spectra ---------------------------------------------------

# The short column names of the arrays: the standard's, and the device arrays'.
SHORT_NAMES = {"MS:1000514": "mz", "MS:1000515": "intensity", "MS:1000595": "time", "MS:1000617": "wavelength",
               "MS:1000820": "flow_rate", "MS:1000821": "pressure", "MS:1000822": "temperature"}
TIME_ARRAY = {"accession": "MS:1000595", "name": "time array"}
WAVELENGTH_ARRAY = {"accession": "MS:1000617", "name": "wavelength array"}
INTENSITY_ARRAY = {"accession": "MS:1000515", "name": "intensity array"}
MINUTE = {"accession": UNIT_MINUTE, "name": "minute"}
NANOMETER = {"accession": UNIT_NM, "name": "nanometer"}
COUNTS = {"accession": UNIT_COUNTS, "name": "number of detector counts"}


def slug(text):
    return re.sub(r"[^A-Za-z0-9]+", "_", text).strip("_").lower() or "values"


def array_key(array, array_name, unit):
    return array["accession"], array_name, unit["accession"]


class SignalLayout:
    """A point-layout member whose entities have different kinds of values along one axis (a
    chromatogram of detector counts, a pump's pressure, a column's temperature): the entity index,
    the axis (sorting rank 0) and a float64 column per kind of values (array term, array name and
    unit), each in the array index; an entity's points fill its own column and leave the others
    null. The first column of an array type has its short name and is primary."""

    def __init__(self, context, axis, kinds):
        pa = require("pyarrow", FEATURE, "parquet")
        index_name = context.replace(" ", "_") + "_index"
        self.columns = {}  # array_key -> column name
        names, types_seen = {index_name}, set()
        fields = [pa.field(index_name, pa.uint64(), nullable=False)]
        entries = []
        for position, (array, array_name, unit) in enumerate([axis] + kinds):
            key = array_key(array, array_name, unit)
            if key in self.columns:
                continue
            base = SHORT_NAMES.get(array["accession"]) or slug(array_name)
            name, n = base, 2
            if name in names:
                name = f"{base}_{slug(unit['name'])}"
            while name in names:
                name, n = f"{base}_{n}", n + 1
            names.add(name)
            self.columns[key] = name
            fields.append(pa.field(name, pa.float64(), nullable=position != 0))
            entries.append({
                "context": context, "path": f"point.{name}", "data_type": "MS:1000523",
                "array_type": array["accession"], "array_name": array_name, "unit": unit["accession"],
                "buffer_format": "point", "transform": None, "data_processing_id": None,
                "buffer_priority": "secondary" if array["accession"] in types_seen else "primary",
                "sorting_rank": 0 if position == 0 else None})
            types_seen.add(array["accession"])
        self.axis = self.columns[array_key(*axis)]
        self.schema = pa.schema([pa.field("point", pa.struct(fields), nullable=False)])
        self.array_index = {"prefix": "point", "entries": entries}

    def table(self, owners, axis, key, values):
        """Points of one kind: their entity indexes, axis values and values (of `key`'s column)."""
        pa = require("pyarrow", FEATURE, "parquet")
        n = len(owners)
        column = self.columns[key]
        arrays = []
        for field in self.schema.field("point").type:
            if field.name == self.axis:
                arrays.append(pa.array(axis, pa.float64()))
            elif field.name == column:
                arrays.append(pa.array(values, pa.float64()))
            elif arrays:
                arrays.append(pa.nulls(n, pa.float64()))
            else:
                arrays.append(pa.array(owners, pa.uint64()))
        return struct_table(pa, self.schema, arrays)


MS_CHROMATOGRAM_KIND = (INTENSITY_ARRAY, "intensity array", COUNTS)


def chromatogram_layout(traces):
    kinds = [MS_CHROMATOGRAM_KIND] + [(t["array"], t["array_name"], t["unit"]) for t in traces]
    return SignalLayout(CHROMATOGRAM, (TIME_ARRAY, "time array", MINUTE), kinds)


def wavelength_layout(stretches):
    kinds = [(INTENSITY_ARRAY, "intensity array", s["unit"]) for s in stretches] \
        or [(INTENSITY_ARRAY, "intensity array", {"accession": "UO:0000269", "name": "absorbance unit"})]
    return SignalLayout(WAVELENGTH_SPECTRUM, (WAVELENGTH_ARRAY, "wavelength array", NANOMETER), kinds)


def user_parameters(pairs):
    """[[name, value], ...] as uncontrolled parameters."""
    return [param(None, name, {"string": value}) for name, value in pairs]


def write_chromatograms(chromatograms, traces, members, kinds, layout):
    """The run's chromatograms (TIC, BPC, ICP-MS channel traces), then the modules' traces: time in
    minutes, ascending. Returns the points written."""
    pa = require("pyarrow", FEATURE, "parquet")
    np = require("numpy", FEATURE, "parquet")
    entries = [(c, c["chromatogram_type"], np.asarray(c["time_sec"], np.float32).astype(np.float64) / 60.0,
                np.asarray(c["intensity"], np.float64), array_key(*MS_CHROMATOGRAM_KIND), [])
               for c in chromatograms]
    entries += [(t, t["chromatogram_type"], t["time_sec"] / 60.0, t["values"],
                 array_key(t["array"], t["array_name"], t["unit"]), user_parameters(t["parameters"]))
                for t in traces]
    empty = pa.array([[]], kinds["parameters"])
    points = 0
    for position, (c, kind, time_min, values, key, parameters) in enumerate(entries):
        if np.any(np.diff(time_min) < 0):  # the sorting-rank-0 axis must ascend
            order = np.argsort(time_min, kind="stable")
            time_min, values = time_min[order], values[order]
        n = len(time_min)
        points += n
        members["chromatograms_metadata"].add(pa.table({
            "index": pa.array([position], pa.uint64()), "id": pa.array([c["id"]], pa.large_string()),
            "scan_polarity": pa.nulls(1, pa.int32()),
            "chromatogram_type": pa.array([kind["accession"] if kind else None], pa.large_string()),
            "data_processing_id": pa.nulls(1, pa.large_string()),
            "parameters": pa.array([parameters], kinds["parameters"]),
            "number_of_auxiliary_arrays": pa.array([0], pa.int32()),
            "auxiliary_arrays": pa.array([[]], kinds["auxiliary"]),
            "number_of_data_points": pa.array([n], pa.int64()),
        }, schema=kinds["chromatograms_metadata"].remove_metadata()), 1)
        members["chromatograms_data"].add(layout.table(np.full(n, position, np.uint64), time_min, key, values), n)
        for target, value in (("chromatograms_precursors", c.get("precursor_mz")),
                              ("chromatograms_products", c.get("product_mz"))):
            if value is None:
                continue
            schema = kinds[target].remove_metadata()
            isolation = pa.StructArray.from_arrays(
                [pa.array([value], pa.float64()), pa.nulls(1, pa.float64()), pa.nulls(1, pa.float64()), empty],
                fields=list(schema.field("isolation_window").type))
            columns = {"source_index": pa.array([position], pa.uint64())}
            if target == "chromatograms_precursors":
                activation = pa.StructArray.from_arrays(
                    [pa.nulls(1, pa.float64()), pa.nulls(1, pa.float64()), empty],
                    fields=list(schema.field("activation").type))
                columns.update(precursor_index=pa.nulls(1, pa.uint64()), precursor_id=pa.nulls(1, pa.large_string()),
                               isolation_window=isolation, activation=activation)
            else:
                columns.update(product_index=pa.array([members[target].rows], pa.uint64()),
                               isolation_window=isolation, parameters=empty)
            members[target].add(pa.table(columns, schema=schema), 1)
    return points


def wavelength_order(stretches):
    """The spectra in time order (stable) as runs of consecutive spectra of one stretch, each of
    about a row group's points at the most: [(stretch, first, end), ...]."""
    items = sorted(((float(t), i, k) for i, s in enumerate(stretches) for k, t in enumerate(s["time_sec"])),
                   key=lambda item: item[0])
    runs = []
    for _, i, k in items:
        most = max(1, ROW_GROUP_POINTS // max(1, len(stretches[i]["wavelength_nm"])))
        if runs and runs[-1][0] == i and runs[-1][2] == k and k - runs[-1][1] < most:
            runs[-1][2] = k + 1
        else:
            runs.append([i, k, k + 1])
    return runs


def write_wavelength_spectra(stretches, members, kinds, layout):
    """The DAD spectra in time order: a row each in the metadata and scans tables, their points in
    the data table. Returns the points written."""
    pa = require("pyarrow", FEATURE, "parquet")
    np = require("numpy", FEATURE, "parquet")
    # The reader's wavelength axes ascend (it refuses others), as the sorting-rank-0 axis must.
    index, points = 0, 0
    for i, first, end in wavelength_order(stretches):
        s = stretches[i]
        n, width = end - first, len(s["wavelength_nm"])
        rows = np.arange(index, index + n, dtype=np.uint64)
        time_min = s["time_sec"][first:end] / 60.0
        wavelengths = s["wavelength_nm"]
        low, high = (pa.array(np.full(n, wavelengths[0])), pa.array(np.full(n, wavelengths[-1]))) if width \
            else (pa.nulls(n, pa.float64()), pa.nulls(n, pa.float64()))
        parameters = user_parameters(s["parameters"])
        members["wavelength_metadata"].add(pa.table({
            "index": pa.array(rows), "id": pa.array(
                [f"detector={s['device']} spectrum={s['first_number'] + k}" for k in range(first, end)],
                pa.large_string()),
            "time": pa.array(time_min), "data_processing_id": pa.nulls(n, pa.large_string()),
            "parameters": pa.array([parameters] * n, kinds["parameters"]),
            "number_of_auxiliary_arrays": pa.array(np.zeros(n, np.int32)),
            "auxiliary_arrays": pa.array([[]] * n, kinds["auxiliary"]),
            "spectrum_type": pa.array([ABSORPTION_SPECTRUM] * n, pa.large_string()),
            "spectrum_representation": pa.array([PROFILE] * n, pa.large_string()),
            "number_of_data_points": pa.array(np.full(n, width, np.int64)),
            "lowest_observed_wavelength": low, "highest_observed_wavelength": high,
        }, schema=kinds["wavelength_metadata"].remove_metadata()), n)
        members["wavelength_scans"].add(pa.table({
            "source_index": pa.array(rows), "scan_start_time": pa.array(time_min),
            "instrument_configuration_id": pa.array(np.full(n, s["instrument_configuration"], np.uint32)),
            "parameters": pa.array([[]] * n, kinds["parameters"]),
            "scan_windows": pa.array([[]] * n, kinds["wavelength_scans"].field("scan_windows").type),
        }, schema=kinds["wavelength_scans"].remove_metadata()), n)
        key = array_key(INTENSITY_ARRAY, "intensity array", s["unit"])
        members["wavelength_data"].add(layout.table(
            np.repeat(rows, width), np.tile(wavelengths, n), key, s["values"][first:end].ravel()), n * width)
        index += n
        points += n * width
    return points


def chromatogram_contents(chromatograms):
    """The chromatogram types in the file, as file content terms."""
    seen = {}
    for c in chromatograms:
        kind = c["chromatogram_type"]
        if kind:
            seen.setdefault(kind["accession"], kind["name"])
    return [{"accession": accession, "name": name} for accession, name in seen.items()]


# ---- The archive -----------------------------------------------------------------------------


class Stream:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def sha512(path):
    digest = hashlib.sha512()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def write_members(run, folder, options, progress):
    """Writes the Parquet members into `folder`; returns (index JSON, summary)."""
    pa = require("pyarrow", FEATURE, "parquet")
    capsule, devices = run._mzpeak_stream(centroid=options["centroid"], strip_zero_runs=options["strip_zero_runs"],
                                          **options.get("filters", {}))
    reader = pa.RecordBatchReader.from_stream(Stream(capsule))
    metadata = json.loads(reader.schema.metadata[b"mzpeak.metadata"])
    chromatograms, traces, stretches = run.chromatograms(), devices["traces"], devices["wavelength_spectra"]
    metadata["file_description"]["contents"] += chromatogram_contents(chromatograms + traces)
    layouts = {"chromatograms_data": chromatogram_layout(traces), "wavelength_data": wavelength_layout(stretches)}
    # Centroids of one kind say so in the peaks' array index (the rows say it too).
    kinds_made = [p["id"] for p in metadata["data_processing_method_list"] if p["id"] in (VENDOR, PICKED)]
    peak_processing = kinds_made[0] if len(kinds_made) == 1 else None
    kinds = types()
    kinds.update({key: layout.schema for key, layout in layouts.items()})
    stripped = options["strip_zero_runs"] and not options["centroid"]
    key_values = {key: json.dumps(metadata[key]) for key in metadata if key not in ("version",)}
    members = {}
    total, done = len(run), 0
    try:
        for key, (name, entity, kind) in MEMBERS.items():
            signal = kind in (DATA_ARRAYS, PEAKS)
            extra = dict(key_values) if kind == METADATA else {}
            if signal and entity == SPECTRUM:
                processing = (STRIPPED if stripped and key == "spectra_data"
                              else peak_processing if key == "spectra_peaks" else None)
                extra["spectrum_array_index"] = json.dumps(array_index(processing))
            elif signal:
                extra[entity.replace(" ", "_") + "_array_index"] = json.dumps(layouts[key].array_index)
            members[key] = Member(key, folder, kinds[key], options, extra, signal)
        splitter = SpectrumSplitter(members, kinds)
        while (batch := next_batch(reader)) is not None:
            splitter.add(batch)
            done += batch.num_rows
            if progress:
                progress(done, total)
        chromatogram_points = write_chromatograms(chromatograms, traces, members, kinds,
                                                  layouts["chromatograms_data"])
        wavelength_points = write_wavelength_spectra(stretches, members, kinds, layouts["wavelength_data"])
    except BaseException:
        for member in members.values():
            with contextlib.suppress(Exception):
                member.close(complete=False)
        raise
    for member in members.values():
        member.close()
    files = []
    for key, member in members.items():
        name, entity, kind = MEMBERS[key]
        if member.rows == 0 and key not in ALWAYS:
            os.unlink(member.path)
            continue
        files.append({"name": name, "entity_type": entity, "data_kind": kind,
                      "column_mapping": COLUMN_MAPPING.get(key, []),
                      "parameters": [{"accession": None, "name": "SHA-512", "value": sha512(member.path)}]})
    summary = {"scans": splitter.spectra, "points": splitter.points + splitter.peaks,
               "chromatogram_points": chromatogram_points, "wavelength_points": wavelength_points}
    metadata[WRITTEN_KEY] = summary
    return {"files": files, "metadata": metadata}, summary


def write_run(run, destination, options, progress=None):
    start = time.perf_counter()
    destination = os.fspath(destination)
    parent = os.path.dirname(destination) or "."
    work = None
    try:
        with stopping.held():  # no stop between the folder and its removal below
            work = tempfile.mkdtemp(prefix=f".{os.path.basename(destination)}.", suffix=".tmp", dir=parent)
        index, summary = write_members(run, work, options, progress)
        index_bytes = json.dumps(index, indent=2).encode("utf-8")
        if options["unpacked"]:
            with open(os.path.join(work, INDEX), "wb") as f:
                f.write(index_bytes)
                os.fsync(f.fileno())
            os.chmod(work, 0o777 & ~current_umask())
            replace_folder(work, destination)
            work = None
            size = sum(os.path.getsize(os.path.join(destination, f["name"])) for f in index["files"]) + len(index_bytes)
        else:
            with atomic_path(destination) as temporary:
                with zipfile.ZipFile(temporary, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
                    for entry in index["files"]:
                        archive.write(os.path.join(work, entry["name"]), entry["name"])
                    # The index last, as readers expect; its members are found through it.
                    archive.writestr(zipfile.ZipInfo(INDEX, date_time=time.localtime()[:6]), index_bytes)
            size = os.path.getsize(destination)
    finally:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
    return {"output": destination, "scans": summary["scans"], "points": summary["points"], "bytes": size,
            "seconds": time.perf_counter() - start}


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def replace_folder(folder, destination):
    """Renames the complete folder to `destination`; an archive folder already there (one that
    has an index file) is replaced, anything else refused. A stop waits until the old one is gone:
    no stray folder, and the destination never left missing."""
    if os.path.lexists(destination):
        if not (os.path.isdir(destination) and not os.path.islink(destination)
                and os.path.exists(os.path.join(destination, INDEX))):
            raise FileExistsError(f"{destination} exists and is no unpacked mzPeak archive")
        with stopping.held():
            old = create_temporary(os.path.dirname(destination) or ".", os.path.basename(destination))
            os.unlink(old)
            os.rename(destination, old)
            os.rename(folder, destination)
            shutil.rmtree(old, ignore_errors=True)
    else:
        os.rename(folder, destination)
    sync_folder(os.path.dirname(destination) or ".")


def written_summary(path):
    """{"scans", "points"} of a complete archive that to_mzpeak wrote (a ZIP or a folder), else
    None."""
    try:
        if os.path.isdir(path):
            with open(os.path.join(path, INDEX), "rb") as f:
                index = json.load(f)
            names = {f["name"] for f in index["files"]}
            if not all(os.path.isfile(os.path.join(path, name)) for name in names):
                return None
        else:
            with zipfile.ZipFile(path) as archive:
                index = json.loads(archive.read(INDEX))
                present = set(archive.namelist())
                if not all(f["name"] in present for f in index["files"]):
                    return None
        summary = index["metadata"][WRITTEN_KEY]
        return {"scans": int(summary["scans"]), "points": int(summary["points"])}
    except (OSError, KeyError, ValueError, TypeError, zipfile.BadZipFile):
        return None
