"""Reader of Agilent MassHunter acquisition folders (<name>.d/AcqData/...)."""

import os
from collections.abc import Iterable, Iterator, Sequence
from types import TracebackType
from typing import Literal, TypedDict, final, overload

import numpy
import numpy.typing

__all__ = ["RawReader", "Spectrum", "SpectrumIter", "iter_spectra"]
__version__: str

Analyzer = Literal["itms", "tqms", "sqms", "tofms", "ftms", "sector"]
Polarity = Literal["negative", "positive"]
ScanMode = Literal["centroid", "profile"]
# How Run.spectra and Run.spectrum make centroids: the instrument's own, the peak picker's over
# the profile, or the instrument's where the scan has them, else picked.
Centroid = Literal["vendor", "picked", "auto"]
Activation = Literal[
    "hcd", "mpid", "etd", "cid", "ecd", "irmpd", "pd", "pqd", "uvpd", "sid", "ethcd"
]

class CvTermDict(TypedDict):
    accession: str
    name: str

class PrecursorDict(TypedDict):
    target_mz: float | None
    selected_mz: float | None
    isolation_width: float | None
    charge: int | None
    intensity: float | None
    collision_energy: float | None
    ce_is_nce: bool
    precursor_native_id: str | None
    activation: Activation | None
    analyzer: Analyzer | None
    ccs: float | None

class SpectrumParamsDict(TypedDict):
    format_id: int
    offset: int
    byte_count: int
    point_count: int
    uncompressed_byte_count: int | None

class ScanRecordDict(TypedDict):
    scan_id: int
    retention_time_min: float
    ms_level: int
    min_x: float | None
    max_x: float | None
    tic: float | None
    base_peak_mz: float | None
    base_peak_intensity: float | None
    calibration_id: int | None
    ion_polarity: int
    calibration_source: Literal["mass_cal_record", "default_mass_cal"] | None
    mrm_channel_id: int | None
    target_mz: float | None
    collision_energy: float | None
    profile_params: SpectrumParamsDict | None
    centroid_params: SpectrumParamsDict | None

class ScanIndexDict(TypedDict):
    global_header_size: int
    stride: int
    records: list[ScanRecordDict]
    # "schema": the records as the folder's MSScan.xsd describes them; "fixed": one of the five
    # fixed record layouts (no usable MSScan.xsd).
    record_layout: Literal["schema", "fixed"]

class DeviceInfoDict(TypedDict):
    name: str
    model: str

class SignalDict(TypedDict):
    """One signal of an LC or GC module (a detector channel, a pump's pressure, a temperature)."""

    # The module's files' stem: its name and ordinal in Devices.xml ("DAD1", "QuatPump1").
    device: str
    name: str
    # As the module writes it ("bar", "mL/min", "°C", "%"); empty when it names none.
    unit: str
    time_sec: numpy.typing.NDArray[numpy.float64]
    values: numpy.typing.NDArray[numpy.float64]

class WavelengthSpectraDict(TypedDict):
    """The spectra of a diode-array detector on one wavelength axis: n spectra of m wavelengths."""

    device: str
    # Of the values ("mAU").
    unit: str
    time_sec: numpy.typing.NDArray[numpy.float64]
    wavelength_nm: numpy.typing.NDArray[numpy.float64]
    # n x m, a spectrum per row.
    values: numpy.typing.NDArray[numpy.float64]

class ActualDict(TypedDict):
    """One actual of the MS instrument, a point each time it changed."""

    unit: str
    time_sec: numpy.typing.NDArray[numpy.float64]
    # int64 for an actual that MSActualDefs.xml declares a 64-bit integer, else float64.
    values: numpy.typing.NDArray[numpy.float64] | numpy.typing.NDArray[numpy.int64]

class DeviceDict(TypedDict):
    """One module of Devices.xml."""

    name: str
    model: str
    serial_number: str
    # The module's type code and ordinal as Devices.xml gives them; None when not a whole number.
    type: int | None
    ordinal: int | None

class RunInfoDict(TypedDict):
    source_file_name: str
    source_file_format: CvTermDict
    native_id_format: CvTermDict
    instrument: CvTermDict
    instrument_serial_number: str | None
    software_name: str
    software_version: str
    acquisition_software_name: str | None
    acquisition_software_version: str | None
    start_timestamp: str | None
    mobility_array_kind: Literal["inverse_reduced_k0", "drift_time_ms"] | None
    analyzers: list[Analyzer]
    extra: dict[str, str]

class ChromatogramDict(TypedDict):
    """A chromatogram: the TIC and BPC of the MS1 scans (in detector counts), then an ICP-MS
    folder's channel traces ("SIC 31P", ...), in counts per second (each count over its channel's
    accumulation time, as MassHunter's export gives them; in counts for a channel that has none)."""

    index: int
    id: str
    chromatogram_type: CvTermDict | None
    precursor_mz: float | None
    product_mz: float | None
    time_sec: list[float]
    intensity: list[float]

@final
class RawReader:
    """Opens an acquisition folder and decodes every spectrum into memory."""

    def __new__(cls, path: str) -> RawReader: ...
    @property
    def scan_count(self) -> int: ...
    def read_spectrum(self, scan_index: int) -> Spectrum: ...
    def run_info(self) -> RunInfoDict: ...
    def device_info(self) -> DeviceInfoDict | None: ...
    def read_chromatograms(self) -> list[ChromatogramDict]: ...
    def scan_index(self) -> ScanIndexDict: ...

@final
class Spectrum:
    """A complete vendor-neutral spectrum record. Peak arrays remain Python lists
    for compatibility with the original native binding."""

    @property
    def index(self) -> int: ...
    @property
    def scan_number(self) -> int: ...
    @property
    def native_id(self) -> str: ...
    @property
    def ms_level(self) -> int: ...
    @property
    def polarity(self) -> Polarity | None: ...
    @property
    def scan_mode(self) -> ScanMode | None: ...
    @property
    def analyzer(self) -> Analyzer | None: ...
    @property
    def acquisition_event_id(self) -> int | None: ...
    @property
    def filter(self) -> str | None: ...
    @property
    def retention_time_sec(self) -> float: ...
    @property
    def total_ion_current(self) -> float: ...
    @property
    def reported_total_ion_current(self) -> float | None: ...
    @property
    def base_peak_mz(self) -> float | None: ...
    @property
    def reported_base_peak_mz(self) -> float | None: ...
    @property
    def base_peak_intensity(self) -> float | None: ...
    @property
    def reported_base_peak_intensity(self) -> float | None: ...
    @property
    def low_mz(self) -> float | None: ...
    @property
    def high_mz(self) -> float | None: ...
    @property
    def ion_injection_time_ms(self) -> float | None: ...
    @property
    def inv_mobility(self) -> float | None: ...
    @property
    def faims_cv(self) -> float | None: ...
    @property
    def precursor(self) -> PrecursorDict | None: ...
    @property
    def mz(self) -> list[float]: ...
    @property
    def intensity(self) -> list[float]: ...
    @property
    def inv_mobility_per_peak(self) -> list[float] | None: ...
    @property
    def extra(self) -> dict[str, str]:
        """Vendor-specific values as text: the scan's blocks ("tarnwick.profile.offset", ...) and,
        in an ICP-MS folder, "tarnwick.accumulation_times_s": each point's accumulation (dwell) time
        in seconds, in the order of the points, comma-separated ("nan" where the channel has none);
        the intensities stay counts."""
    @property
    def mz_array(self) -> numpy.typing.NDArray[numpy.float64]:
        """The m/z values as a read-only float64 NumPy array over the spectrum's own memory."""
    @property
    def intensity_array(self) -> numpy.typing.NDArray[numpy.float32]:
        """The intensities as a read-only float32 NumPy array over the spectrum's own memory."""
    def __len__(self) -> int: ...

@final
class SpectrumIter:
    def __iter__(self) -> SpectrumIter: ...
    def __next__(self) -> Spectrum: ...

def iter_spectra(path: str) -> SpectrumIter:
    """Decode spectra one at a time without buffering the whole acquisition."""

# ---- The lazy run: module attributes beside __all__ --------------------------------------------

class ScanTableDict(TypedDict):
    """One NumPy array per column, one entry per scan, read from the scan index alone."""

    index: numpy.typing.NDArray[numpy.int64]
    scan_number: numpy.typing.NDArray[numpy.uint32]
    retention_time_sec: numpy.typing.NDArray[numpy.float64]
    ms_level: numpy.typing.NDArray[numpy.uint32]
    # "positive", "negative", or "" where the scan does not say.
    polarity: numpy.typing.NDArray[numpy.str_]
    # "profile" or "centroid": the block the spectrum is assembled from.
    scan_mode: numpy.typing.NDArray[numpy.str_]
    # NaN where the scan index records no value.
    reported_total_ion_current: numpy.typing.NDArray[numpy.float64]
    reported_base_peak_mz: numpy.typing.NDArray[numpy.float64]
    reported_base_peak_intensity: numpy.typing.NDArray[numpy.float64]
    # The precursor's target m/z; NaN for MS1 and MRM scans.
    precursor_mz: numpy.typing.NDArray[numpy.float64]
    point_count: numpy.typing.NDArray[numpy.uint64]

@final
class Run:
    """An acquisition folder opened for random access and parallel passes (made by open)."""

    @property
    def closed(self) -> bool: ...
    @property
    def threads(self) -> int: ...
    @property
    def path(self) -> str: ...
    @property
    def name(self) -> str:
        """The folder's own name without ".d": the run column of its Arrow data."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> Spectrum: ...
    @overload
    def __getitem__(self, index: slice, /) -> list[Spectrum]: ...
    def __iter__(self) -> SpectrumStream: ...
    def spectra(
        self,
        *,
        ms_level: int | None = None,
        rt: tuple[float | None, float | None] | None = None,
        indices: Iterable[int] | None = None,
        centroid: Centroid | None = None,
    ) -> SpectrumStream:
        """The selected spectra in scan order, decoded on the run's threads; as centroids with
        centroid='vendor' (the instrument's; RuntimeError at once when a selected scan has none),
        'picked' (the peak picker's) or 'auto' (the instrument's where the scan has them, else
        picked)."""
    def spectrum(self, index: int, /, *, centroid: Centroid | None = None) -> Spectrum:
        """The spectrum at a position (negative from the end), as run[index] gives it, or as
        centroids (see spectra)."""
    def scan_table(self) -> ScanTableDict:
        """The per-scan columns of the scan index as NumPy arrays, without decoding any spectrum."""
    @overload
    def xic(
        self,
        mz: float,
        *,
        ppm: float | None = None,
        tolerance: float | None = None,
        rt: tuple[float | None, float | None] | None = None,
        ms_level: int | None = 1,
    ) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]: ...
    @overload
    def xic(
        self,
        mz: Sequence[float] | numpy.typing.NDArray[numpy.floating],
        *,
        ppm: float | None = None,
        tolerance: float | None = None,
        rt: tuple[float | None, float | None] | None = None,
        ms_level: int | None = 1,
    ) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        """Ion chromatograms: (times, intensities), the summed intensity inside each m/z window in
        every selected scan (2-D, one row per target, for a sequence of targets)."""
    def chromatograms(self) -> list[ChromatogramDict]: ...
    def run_info(self) -> RunInfoDict: ...
    def device_info(self) -> DeviceInfoDict | None: ...
    def signals(self) -> list[SignalDict]:
        """The signals of the folder's LC and GC modules (<device><n>.cd and .cg): detector
        channels, pump pressure, flow and solvent ratios, thermostat temperatures, a flame-ionisation
        detector's trace. One dict per signal, in the folder's order (the modules as Devices.xml
        lists them, then any others by name; within a module, as its files list them).

        Read from the files at each call, nothing at open. A missing or damaged file costs only its
        own signals, with one warning on the "tarnwick.reader" logger; a folder without signal
        files gives an empty list."""
    def wavelength_spectra(self) -> list[WavelengthSpectraDict]:
        """The spectra of the folder's diode-array detectors (<device><n>.sd and .sp), one dict per
        detector. A detector whose wavelength axis changes during the run gives one dict per stretch
        of consecutive spectra on one axis, in time order, each with its own "wavelength_nm".
        Read at each call; a missing or damaged file costs only its own spectra, with one warning."""
    def actuals(self) -> dict[str, ActualDict]:
        """The MS instrument's actual values over the run (MSActualDefs.xml and
        MSPeriodicActuals.bin): gas temperatures and flows, vacuum gauges, voltages, by their
        display name, in the definitions' order, each with the points at which it was recorded
        (it is recorded when it changes). A name that two definitions share gets
        " (ActualID n)" after it the second time. Empty without the files; a damaged one costs the
        actuals, with one warning."""
    def sample_info(self) -> dict[str, str]:
        """The sample's fields as sample_info.xml records them (sample name, ID, position, method,
        data file, operator, ...), name to text, in the file's order; a field without a value is the
        empty text. Empty without the file."""
    def devices(self) -> list[DeviceDict]:
        """Every module of Devices.xml (the mass spectrometer, pumps, detectors, thermostats), in
        its order. Empty without the file."""
    def device_arrow(self, table: Literal["signals", "wavelength_spectra"], /) -> DeviceTable:
        """The folder's module data as an Arrow table of its own, beside the spectra of arrow():
        "signals", a row per point (device, signal, unit, time_sec, value, run), or
        "wavelength_spectra", a row per DAD spectrum (device, unit, time_sec, wavelength_nm and
        values as lists, run); the values as signals() and wavelength_spectra() give them. Read
        now, with the same warnings; a folder without such data gives an empty table."""
    def arrow(
        self,
        *,
        ms_level: int | None = None,
        rt: tuple[float | None, float | None] | None = None,
        indices: Iterable[int] | None = None,
        layout: Literal["spectra", "points"] = "spectra",
        centroid: Centroid | None = None,
    ) -> ArrowSpectra:
        """The selected spectra for Arrow consumers (pyarrow, polars, DuckDB): a row per spectrum, or
        with layout="points" a row per point; as centroids with centroid= (see spectra)."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow C stream of every spectrum, a row each, in an "arrow_array_stream" capsule."""
    def close(self) -> None: ...
    def __enter__(self) -> Run: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

@final
class SpectrumStream:
    """The spectra of a pass over a Run, in scan order."""

    def __iter__(self) -> SpectrumStream: ...
    def __next__(self) -> Spectrum: ...
    def __length_hint__(self) -> int: ...

@final
class ArrowSpectra:
    """Selected spectra of a Run for Arrow consumers (made by Run.arrow); every __arrow_c_stream__
    call starts a new stream, decoded on the run's threads in batches of at most 1,024 spectra and
    65,536 points (or one larger spectrum; per point: 65,536 rows)."""

    @property
    def layout(self) -> Literal["spectra", "points"]: ...
    def __len__(self) -> int:
        """The number of spectra selected."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...

@final
class DeviceTable:
    """A folder's signals or DAD spectra for Arrow consumers, read when Run.device_arrow made it
    (not importable: made by Run.device_arrow only). Every __arrow_c_stream__ call hands out its
    batches anew (at most 65,536 signal points or 1,024 spectra each), also after the run is
    closed. The schema's metadata holds {"run": name, "table": table} under "tarnwick"."""

    @property
    def table(self) -> Literal["signals", "wavelength_spectra"]: ...
    def __len__(self) -> int:
        """The number of rows."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...

def open(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, threads: int | None = None) -> Run:
    """Open an acquisition folder for random access and parallel passes; threads=None uses the
    machine's cores."""

# ---- Batch folders: module attributes beside __all__ --------------------------------------------

@final
class BatchEntry:
    """One run of a batch (made by open_batch): what the batch log records about it, each value
    as recorded (text) or None where the log records none, and the run itself, opened on first
    access of run or error."""

    @property
    def name(self) -> str:
        """The run folder's name in the batch, e.g. "1.d"."""
    @property
    def path(self) -> str:
        """The run folder's path: the batch's path as given, joined with name."""
    @property
    def sample_name(self) -> str | None: ...
    @property
    def sample_type(self) -> str | None:
        """E.g. "Sample", "Blank", as recorded."""
    @property
    def vial(self) -> str | None:
        """E.g. "<Manual>" or "P1-A4", as BatchLog.csv records it (BatchLog.xml has no vials)."""
    @property
    def acquired(self) -> str | None:
        """The acquisition time as the log records it: ISO 8601 with its UTC offset from
        BatchLog.xml ("2020-11-18T14:24:29+11:00", which datetime.fromisoformat reads), else in
        the acquiring computer's own date format from BatchLog.csv."""
    @property
    def result(self) -> str | None:
        """The acquisition result, e.g. "Pass"."""
    @property
    def run(self) -> Run | None:
        """The run, opened on first access with the batch's threads (the same Run every time);
        None when it does not open (see error). ValueError once the batch is closed, if it was
        never opened."""
    @property
    def error(self) -> str | None:
        """The message that opening the run gives (the RuntimeError of tarnwick.open), or None
        when it opens."""

@final
class Batch:
    """A batch folder's runs in acquisition order (made by open_batch): the order of
    Method/BatchLog.xml, else of BatchLog.csv, else of the run folders' names (2.d before 10.d);
    run folders that no log names follow the logged ones. A context manager that closes the runs
    its entries opened."""

    @property
    def path(self) -> str:
        """The batch folder's path as given to open_batch."""
    @property
    def name(self) -> str:
        """The batch folder's own name without ".b"."""
    @property
    def log(self) -> Literal["Method/BatchLog.xml", "BatchLog.csv"] | None:
        """The log that gave the order; None when the folders' names did."""
    @property
    def threads(self) -> int:
        """The threads of each run's passes."""
    @property
    def closed(self) -> bool: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> BatchEntry: ...
    @overload
    def __getitem__(self, index: slice, /) -> list[BatchEntry]: ...
    def __iter__(self) -> Iterator[BatchEntry]: ...
    def close(self) -> None:
        """Closes the runs that the batch's entries opened."""
    def __enter__(self) -> Batch: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

def open_batch(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, threads: int | None = None) -> Batch:
    """Open a batch folder (<name>.b): its runs in acquisition order, each opened on first use
    with threads (None: the machine's cores). A log that cannot be used, or a row of it that
    names no run folder, is a warning on the logger tarnwick.raw.metadata; RuntimeError only
    when the path is no folder ("batch folder not found")."""

# ---- Columnar outputs and many runs (the Python helpers in _tarnwick) ---------------------------

class ParquetResult(TypedDict):
    output: str
    scans: int
    points: int
    bytes: int
    seconds: float
    # The tables of the folder's modules written beside the spectra, each to
    # "<name>.<table>.parquet" (Run.device_arrow's tables, those that have rows).
    tables: dict[Literal["signals", "wavelength_spectra"], str]

class ConversionResult(TypedDict):
    folder: str
    status: Literal["ok", "failed", "skipped"]
    scans: int | None
    points: int | None
    seconds: float
    output: str
    bytes: int | None
    error: str | None

def to_parquet(
    path_or_run: str | os.PathLike[str] | Run,
    destination: str | os.PathLike[str],
    *,
    layout: Literal["spectra", "points"] = "spectra",
    threads: int | None = None,
    compression: str | None = "zstd",
    compression_level: int | None = None,
    centroid: Centroid | None = None,
) -> ParquetResult:
    """Write one run as a Parquet file, streamed and written atomically (needs pyarrow:
    pip install 'tarnwick[parquet]'); the folder's signals and DAD spectra go beside it, each
    table in a file of its own (see ParquetResult.tables)."""

def convert_many(
    folders: Iterable[str | os.PathLike[str]],
    destination: str | os.PathLike[str],
    *,
    to: Literal["mzml", "parquet"] = "mzml",
    client: object | None = None,
    threads: int | None = None,
    layout: Literal["spectra", "points"] = "spectra",
    compression: str | None = "zstd",
    compression_level: int | None = None,
    centroid: Centroid | None = None,
) -> list[ConversionResult]:
    """Convert many folders on a Dask cluster (a distributed.Client; a LocalCluster when None), one
    task per folder (needs dask and distributed: pip install 'tarnwick[dask]'). A batch folder
    (<name>.b) stands for its runs, in its order; a Parquet study with batch runs keeps each run's
    sample name in a column sample_name after run, in every file of the call."""
