"""Reader of Agilent MassHunter acquisition folders (<name>.d/AcqData/...)."""

import os
from collections.abc import Iterable, Iterator, Sequence
from types import TracebackType
from typing import Literal, TypedDict, final, overload

import numpy
import numpy.typing

__all__ = ["RawReader", "Spectrum", "SpectrumIter", "iter_spectra"]
__version__: str
"""The package's version, written once in project() of CMakeLists.txt."""

Analyzer = Literal["itms", "tqms", "sqms", "tofms", "ftms", "sector"]
"""A mass analyzer: ion trap, triple quadrupole, single quadrupole, time of flight, Fourier
transform, sector."""
Polarity = Literal["negative", "positive"]
"""The scan's ion polarity."""
ScanMode = Literal["centroid", "profile"]
"""How a spectrum's peaks are stored: one point per peak, or the sampled profile."""
Centroid = Literal["vendor", "picked", "auto"]
"""How Run.spectra, Run.spectrum and the writers make centroids: the instrument's own
("vendor"), the peak picker's over the profile ("picked"), or the instrument's where the scan has
them, else picked ("auto")."""
MsLevels = int | str | Iterable[int]
"""The converter's MS-level filter, as to_mgf, to_parquet, convert_many and Run.arrow take it: an
int, an iterable of ints or the command's text ("2", "1-2", "2-" for 2 and up, "1,3")."""
RetentionTimes = tuple[float | None, float | None] | str
"""The retention-time filter: a (start, end) pair of seconds (either None for no bound) or
"START:END"."""
PolarityFilter = Literal["+", "-", "positive", "negative"]
"""The polarity filter."""
ZeroSamples = Literal["remove", "keep-flanking"]
"""What to do with the zero-intensity points of profile spectra: drop them all, or all but those
beside a non-zero point, so that a profile still draws and integrates the same."""
Numpress = Literal["linear", "pic", "slof", "linear,pic", "linear,slof"] | Sequence[str]
"""MS-Numpress for an mzML's spectrum arrays (lossy): linear for m/z, pic or slof for
intensities, or linear with one of those ("linear,pic" or a sequence of the names)."""
Activation = Literal[
    "hcd", "mpid", "etd", "cid", "ecd", "irmpd", "pd", "pqd", "uvpd", "sid", "ethcd"
]
"""A precursor's activation (dissociation) method."""

class CvTermDict(TypedDict):
    """A controlled-vocabulary term of the PSI-MS ontology: accession ("MS:1000461") and name."""

    accession: str
    name: str

class PrecursorDict(TypedDict):
    """The precursor of an MSn spectrum (Spectrum.precursor); an absent value is None."""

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
    """Where a scan's block is in its data file, as the scan record gives it
    (ScanRecordDict.profile_params and centroid_params)."""

    format_id: int
    offset: int
    byte_count: int
    point_count: int
    uncompressed_byte_count: int | None

class ScanRecordDict(TypedDict):
    """One decoded MSScan.bin record (RawReader.scan_index()), with the source of the scan's mass
    calibration: its own MSMassCal.bin record, the default calibration, or None where the scan
    needs none."""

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
    """The decoded MSScan.bin header and scan records (RawReader.scan_index())."""

    global_header_size: int
    stride: int
    records: list[ScanRecordDict]
    # "schema": the records as the folder's MSScan.xsd describes them; "fixed": one of the five
    # fixed record layouts (no usable MSScan.xsd).
    record_layout: Literal["schema", "fixed"]

class DeviceInfoDict(TypedDict):
    """The instrument's name and model, from Devices.xml."""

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

class WorklistDict(TypedDict):
    """The worklist the run was acquired from (Worklist.xml), every value as its text."""

    # The file's Version.
    version: str | None
    # The worklist's settings (operator, paths, macros, ...) by their path below <WorklistInfo>:
    # "LockedRunMode", "Params/OperatorName", "Params/DataFileName/DefaultPath", ...
    parameters: dict[str, str]
    # Its columns, one dict each (AttributeID, SystemName, HeaderName, DataType,
    # DefaultDataValue, ...), in the file's order.
    attributes: list[dict[str, str]]
    # Its rows, one dict each: JobType, RunStatus and the sample's fields (Name, SamplePosition,
    # AcqMethod, DataFileName, SampleType, InjectionVolume, ...) by their element names.
    rows: list[dict[str, str]]

class AcquisitionInfoDict(TypedDict):
    """What the folder says of its acquisition: Contents.xml's facts, decoded (None where it does
    not record them, or has no Contents.xml), the file's own texts, and the worklist."""

    # As recorded, the same text as run_info()["start_timestamp"].
    acquired_time: str | None
    # AcqStatus: 0 "initialised", 1 "started", 2 "ended"; status is None for another code.
    status: Literal["initialised", "started", "ended"] | None
    status_code: int | None
    # The name the instrument was given in the acquisition software ("Instrument 1").
    instrument_name: str | None
    # MeasurementType: 0 "unknown", 1 "infusion", 2 "chromatographic".
    measurement_type: Literal["unknown", "infusion", "chromatographic"] | None
    measurement_type_code: int | None
    # SeparationTechnique: 0 "unspecified", 1 "none", 2 "GC", 3 "LC", 4 "CE".
    separation_technique: Literal["unspecified", "none", "GC", "LC", "CE"] | None
    separation_technique_code: int | None
    # TotalRunDuration, in seconds.
    total_run_duration_sec: float | None
    # AcqSoftwareVersion, as recorded ("6200 series TOF/6500 series Q-TOF (11.0.230.2)").
    acquisition_software_version: str | None
    # Every element of Contents.xml's root by name, with its text as recorded, in the file's order.
    contents: dict[str, str]
    # None without Worklist.xml.
    worklist: WorklistDict | None

class RunInfoDict(TypedDict):
    """The run's metadata (RawReader.run_info(), Run.run_info()): the source file and its format,
    the instrument as a PSI-MS term, the software that read it, and what the folder records of its
    acquisition; extra holds the rest as text."""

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
    """One chromatogram (RawReader.read_chromatograms(), Run.chromatograms()): the TIC and BPC
    of the MS1 scans, in detector counts, and for ICP-MS one selected-ion trace per channel
    (precursor_mz the selected mass, product_mz the detected one for MS/MS) in counts per second:
    each count over its channel's accumulation time, as MassHunter's export gives them (in counts
    for a channel that has none)."""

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

    def __new__(cls, path: str) -> RawReader:
        """Open the folder at path (the one that holds AcqData) and decode every spectrum; a
        folder that cannot be opened, or a scan that fails to decode, raises RuntimeError."""
    @property
    def scan_count(self) -> int:
        """The number of spectra."""
    def read_spectrum(self, scan_index: int) -> Spectrum:
        """The spectrum at a position in the scan index, from 0 (RuntimeError outside)."""
    def run_info(self) -> RunInfoDict:
        """The run's metadata."""
    def device_info(self) -> DeviceInfoDict | None:
        """Instrument name and model decoded from Devices.xml, when available."""
    def read_chromatograms(self) -> list[ChromatogramDict]:
        """The TIC and BPC of the MS1 scans, then for ICP-MS one selected-ion trace per channel."""
    def scan_index(self) -> ScanIndexDict:
        """The decoded MSScan.bin header and scan records."""

@final
class Spectrum:
    """A complete vendor-neutral spectrum record. Peak arrays remain Python lists
    for compatibility with the original native binding."""

    @property
    def index(self) -> int:
        """The spectrum's position in the run, from 0."""
    @property
    def scan_number(self) -> int:
        """The scan's number, from its record's scan id."""
    @property
    def native_id(self) -> str:
        """The scan's identifier in the PSI-MS Agilent nativeID format, "scanId=<number>"."""
    @property
    def ms_level(self) -> int:
        """The MS level: 1, 2 for MS/MS, ..."""
    @property
    def polarity(self) -> Polarity | None:
        """The ion polarity, or None where the record does not say."""
    @property
    def scan_mode(self) -> ScanMode | None:
        """How the peaks are stored: "profile" or "centroid"; None where unknown."""
    @property
    def analyzer(self) -> Analyzer | None:
        """The mass analyzer, or None where unknown."""
    @property
    def acquisition_event_id(self) -> int | None:
        """The acquisition event, where the instrument records one."""
    @property
    def filter(self) -> str | None:
        """The scan's filter text, where the instrument records one."""
    @property
    def retention_time_sec(self) -> float:
        """The retention time, in seconds."""
    @property
    def total_ion_current(self) -> float:
        """The recorded total ion current, else the sum of the intensities (widened to 64 bits, in
        order; -0.0 with no peaks)."""
    @property
    def reported_total_ion_current(self) -> float | None:
        """The total ion current that the scan record holds, or None."""
    @property
    def base_peak_mz(self) -> float | None:
        """The recorded base peak's m/z (when the record holds both its m/z and intensity), else
        that of the first most intense peak; None without either."""
    @property
    def reported_base_peak_mz(self) -> float | None:
        """The base-peak m/z that the scan record holds, or None."""
    @property
    def base_peak_intensity(self) -> float | None:
        """The base peak's intensity, chosen as base_peak_mz is."""
    @property
    def reported_base_peak_intensity(self) -> float | None:
        """The base-peak intensity that the scan record holds, or None."""
    @property
    def low_mz(self) -> float | None:
        """The lower end of the scan's m/z range, where recorded."""
    @property
    def high_mz(self) -> float | None:
        """The upper end of the scan's m/z range, where recorded."""
    @property
    def ion_injection_time_ms(self) -> float | None:
        """The ion injection time in milliseconds, where recorded."""
    @property
    def inv_mobility(self) -> float | None:
        """The ion mobility (1/K0 or drift time, as RunInfoDict.mobility_array_kind says), where
        recorded."""
    @property
    def faims_cv(self) -> float | None:
        """The FAIMS compensation voltage, where recorded."""
    @property
    def precursor(self) -> PrecursorDict | None:
        """The precursor of an MSn scan, or None."""
    @property
    def mz(self) -> list[float]:
        """The m/z values, a new list on every access (mz_array gives them without a copy)."""
    @property
    def intensity(self) -> list[float]:
        """The intensities (32-bit values widened exactly), a new list on every access."""
    @property
    def inv_mobility_per_peak(self) -> list[float] | None:
        """One mobility value per peak, where recorded."""
    @property
    def extra(self) -> dict[str, str]:
        """What the vendor-neutral properties do not hold, as text, keys sorted: where the scan's
        blocks are, its calibration record, how centroids were made ("tarnwick.centroid"); in an
        ICP-MS folder "tarnwick.accumulation_times_s", each point's accumulation (dwell) time in
        seconds, in the order of the points, comma-separated ("nan" where the channel has none): a
        time the folder writes as a 32-bit float widened ("0.159999996423721") is that float's
        shortest decimal (0.16)."""
    @property
    def mz_array(self) -> numpy.typing.NDArray[numpy.float64]:
        """The m/z values as a read-only float64 NumPy array over the spectrum's own memory."""
    @property
    def intensity_array(self) -> numpy.typing.NDArray[numpy.float32]:
        """The intensities as a read-only float32 NumPy array over the spectrum's own memory."""
    def __len__(self) -> int:
        """The number of peaks."""

@final
class SpectrumIter:
    """The spectra of a folder, decoded one at a time on a background thread (made by
    iter_spectra); a scan that fails to decode raises RuntimeError and ends the iteration."""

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
    def closed(self) -> bool:
        """Whether close() has been called."""
    @property
    def threads(self) -> int:
        """The threads of the run's passes."""
    @property
    def path(self) -> str:
        """The folder's path as given to open()."""
    @property
    def name(self) -> str:
        """The folder's own name without ".d": the run column of its Arrow data."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> Spectrum: ...
    @overload
    def __getitem__(self, index: slice, /) -> list[Spectrum]: ...
    def __iter__(self) -> SpectrumStream:
        """run.spectra(): every spectrum, in scan order."""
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
    def chromatograms(self) -> list[ChromatogramDict]:
        """The TIC and BPC of the MS1 scans (and ICP-MS traces), as RawReader.read_chromatograms()
        gives them."""
    def run_info(self) -> RunInfoDict:
        """Run metadata, as RawReader.run_info()."""
    def device_info(self) -> DeviceInfoDict | None:
        """Instrument name and model decoded from Devices.xml, when available."""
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
    def acquisition_info(self) -> AcquisitionInfoDict:
        """What the folder says of its acquisition: Contents.xml's facts (acquisition status,
        instrument name, measurement type, separation technique, total run duration, acquisition
        software version), decoded beside their codes, with every element of the file as recorded,
        and the worklist of Worklist.xml (its settings, columns and rows), where present.

        Read from the files at each call, nothing at open; run_info() is unchanged. A missing file
        gives None values (an empty "contents", no "worklist") silently; a damaged one the same,
        with one warning on the "tarnwick.reader" logger, and costs nothing of the other file."""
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
        polarity: PolarityFilter | None = None,
        zero_samples: ZeroSamples | None = None,
    ) -> ArrowSpectra:
        """The selected spectra for Arrow consumers (pyarrow, polars, DuckDB): a row per spectrum, or
        with layout="points" a row per point; as centroids with centroid= (see spectra). ms_level,
        rt, polarity and zero_samples are the converter's filters (see to_mgf); the schema's
        description then names them under "filters"."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow C stream of every spectrum, a row each, in an "arrow_array_stream" capsule."""
    def refresh(self) -> int:
        """Take in the scans appended to a folder that is still being acquired since it was opened or
        last refreshed, and return how many there are; len(run), scan_table(), selections and passes
        grow with them, and a scan already read never changes. A scan counts once its record in
        MSScan.bin is whole and its blocks (and its own MSMassCal.bin record) lie inside the files as
        they now are; one still being written is neither an error nor a warning. Contents.xml is read
        first, so that once `acquiring` is False every scan of the run has been taken in. A run that
        does not grow is left as it is (0). While a pass over the run is open, on this thread or
        another, the scans stay as they are for it: RuntimeError when there are new ones to take
        in. A SpectrumStream holds the run from its making (spectra(), iter(run)) until it has run
        out, is closed (close()) or is deleted; a RunFollow while it hands out the spectra it has
        found; an Arrow stream until it has run out or is released (a pyarrow reader closed or
        deleted). A call that reads the run (run[i], scan_table(), xic(), to_parquet(), ...) holds
        it only while it runs."""
    @property
    def acquiring(self) -> bool:
        """Whether Contents.xml said, when the run was opened or last refreshed, that the acquisition
        has not ended (AcqStatus 0, initialised, or 1, started)."""
    def follow(
        self,
        *,
        poll: float = 1.0,
        timeout: float | None = None,
        ms_level: int | None = None,
        centroid: Centroid | None = None,
    ) -> RunFollow:
        """The run's spectra in scan order, each as soon as it is complete: those the run has, then
        the new ones as the instrument writes them, looking every `poll` seconds (refresh()). Waits
        without the interpreter lock and without spinning. Ends when the acquisition has ended and
        every recorded scan has been given, or at `timeout`: seconds from this call, after which it
        looks for new scans once more, gives what that look finds, and ends (the spectra complete by
        then are given, as concurrent.futures.as_completed gives the futures done by its timeout);
        timeout=0 gives what is complete now. `ms_level` and `centroid` select and shape the spectra
        as in spectra(); a scan that fails to decode raises RuntimeError in its place and the
        follow goes on."""
    def close(self) -> None:
        """Closes the run's data files; using the run afterwards raises ValueError."""
    def __enter__(self) -> Run: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...

@final
class SpectrumStream:
    """The spectra of a pass over a Run, in scan order. Until it has run out, is closed or is
    deleted, it keeps the run's scans as they are: Run.refresh() cannot take in new ones."""

    def __iter__(self) -> SpectrumStream: ...
    def __next__(self) -> Spectrum: ...
    def __length_hint__(self) -> int: ...
    def close(self) -> None:
        """End the stream: its decoding stops, the run may take in new scans at once (refresh()),
        and next() raises StopIteration. Closing it again does nothing."""

@final
class RunFollow:
    """The spectra of a run being acquired, each as soon as it is complete (made by Run.follow).
    While it hands out the spectra it has found, it keeps the run's scans as they are, as a
    SpectrumStream does; it takes in the new ones itself. A stream over the run left open elsewhere
    holds its new scans back too."""

    def __iter__(self) -> RunFollow: ...
    def __next__(self) -> Spectrum: ...
    def close(self) -> None:
        """End the follow: its decoding stops, the run may take in new scans at once (refresh()),
        and next() raises StopIteration. Closing it again does nothing."""

@final
class ArrowSpectra:
    """Selected spectra of a Run for Arrow consumers (made by Run.arrow); every __arrow_c_stream__
    call starts a new stream, decoded on the run's threads in batches of at most 1,024 spectra and
    65,536 points (or one larger spectrum; per point: 65,536 rows)."""

    @property
    def layout(self) -> Literal["spectra", "points"]:
        """'spectra' (a row per spectrum) or 'points' (a row per point)."""
    def __len__(self) -> int:
        """The number of spectra selected."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow C stream of the selected spectra, in a capsule (the Arrow PyCapsule interface)."""
    def __arrow_c_schema__(self) -> object:
        """The streams' schema, in a capsule."""

@final
class DeviceTable:
    """A folder's signals or DAD spectra for Arrow consumers, read when Run.device_arrow made it
    (not importable: made by Run.device_arrow only). Every __arrow_c_stream__ call hands out its
    batches anew (at most 65,536 signal points or 1,024 spectra each), also after the run is
    closed. The schema's metadata holds {"run": name, "table": table} under "tarnwick"."""

    @property
    def table(self) -> Literal["signals", "wavelength_spectra"]:
        """'signals' or 'wavelength_spectra'."""
    def __len__(self) -> int:
        """The number of rows."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """A new Arrow C stream of the table, in a capsule (the Arrow PyCapsule interface)."""
    def __arrow_c_schema__(self) -> object:
        """The table's schema, in a capsule."""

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
    def sample_name(self) -> str | None:
        """The sample's name, as the batch log records it."""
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
    def closed(self) -> bool:
        """Whether close() has been called."""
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
    """What tarnwick.to_parquet wrote: the file, its scans and points, its size, and the seconds taken."""

    output: str
    scans: int
    points: int
    bytes: int
    seconds: float
    # The tables of the folder's modules written beside the spectra, each to
    # "<name>.<table>.parquet" (Run.device_arrow's tables, those that have rows).
    tables: dict[Literal["signals", "wavelength_spectra"], str]

class MgfResult(TypedDict):
    """What tarnwick.to_mgf wrote: the file, its spectra and peaks, its size, and the seconds taken."""

    output: str
    scans: int
    points: int
    bytes: int
    seconds: float

class MzpeakResult(TypedDict):
    """What tarnwick.to_mzpeak wrote: the archive, its spectra and points, its size, and the
    seconds taken."""

    output: str
    scans: int
    # The points of the signal members: profile points and centroids together.
    points: int
    # The archive's size (an unpacked archive: its members' sizes together).
    bytes: int
    seconds: float

class ConversionResult(TypedDict):
    """One folder's outcome in tarnwick.convert_many: "ok", "failed" (error says why) or
    "skipped" (its output was already complete)."""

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
    ms_level: MsLevels | None = None,
    rt: RetentionTimes | None = None,
    polarity: PolarityFilter | None = None,
    zero_samples: ZeroSamples | None = None,
) -> ParquetResult:
    """Write one run as a Parquet file, streamed and written atomically (needs pyarrow:
    pip install 'tarnwick[parquet]'); the filters as to_mgf takes them. The folder's signals and DAD
    spectra go beside it, each table in a file of its own (see ParquetResult.tables)."""

def to_mgf(
    path_or_run: str | os.PathLike[str] | Run,
    destination: str | os.PathLike[str],
    *,
    threads: int | None = None,
    centroid: Centroid | None = "auto",
    ms_level: MsLevels | None = None,
    rt: RetentionTimes | None = None,
    polarity: PolarityFilter | None = None,
    zero_samples: ZeroSamples | None = None,
) -> MgfResult:
    """Write the spectra of a run (a folder's path, or an open tarnwick.Run) as an MGF file (Mascot
    generic format), one BEGIN IONS block per spectrum: TITLE ("<run>.<scan>.<scan>.<charge, 0 when
    unknown> File:"<source>", NativeID:"<native id>""), PEPMASS (the precursor's m/z and its
    intensity when known), CHARGE when known, RTINSECONDS, SCANS (the scan number),
    COLLISION_ENERGY (eV) when known, MSLEVEL, then one "m/z intensity" line a peak, every number
    the shortest decimal that reads back to the same value.

    The MS/MS spectra (MS levels 2 and up) unless ms_level says otherwise; as centroids made as
    centroid= says (by default the instrument's where a scan keeps them, else picked), or with
    centroid=None as stored. rt, polarity and zero_samples select and thin them as the command's
    --rt, --polarity and --zero-samples do. `destination` is the file, or an existing folder (or a
    path ending in a separator) for "<name>.mgf" in it; `threads` (for a path) are the decoding
    threads. Written on the run's threads without the interpreter lock, to a temporary file renamed
    once whole. A scan that fails to decode raises RuntimeError with the reader's message and
    leaves no file. Returns {"output", "scans", "points", "bytes", "seconds"}."""

def to_mzpeak(
    path_or_run: str | os.PathLike[str] | Run,
    destination: str | os.PathLike[str],
    *,
    threads: int | None = None,
    centroid: Centroid | None = None,
    strip_zero_runs: bool = False,
    unpacked: bool = False,
    compression: str | None = "zstd",
    compression_level: int | None = None,
    ms_level: MsLevels | None = None,
    rt: RetentionTimes | None = None,
    polarity: PolarityFilter | None = None,
    zero_samples: ZeroSamples | None = None,
) -> MzpeakResult:
    """Write one run as an mzPeak archive (HUPO-PSI, working draft 0.9), streamed and written
    atomically (needs pyarrow: pip install 'tarnwick[parquet]').

    `destination` is the archive, or an existing folder (or a path ending in a separator) for
    "<name>.mzpeak" in it; `unpacked=True` writes the members into a folder of that name instead
    of a ZIP of uncompressed members. Profile spectra go to spectra_data.parquet, centroids to
    spectra_peaks.parquet (with `centroid=`, every spectrum as centroids, as Run.spectra makes
    them), both in the point layout; the spectrum, scan, precursor and selected-ion tables, the
    chromatograms and the index file with the file-level metadata and each member's SHA-512 go
    beside them. `strip_zero_runs=True` keeps, of every run of three or more zero intensities in
    a profile, only its first and last point. The filters select and thin the MS spectra as
    to_mgf's do.

    The folder's modules go in too: each signal (Run.signals) a chromatogram after the run's own,
    of its PSI-MS type where it has one (pressure in Pa, flow rate in µL/min, temperature,
    absorbance in AU, a flame-ionisation detector's current), else a trace without a type whose
    values, as recorded, are in a non-standard array named after the signal; the DAD spectra
    (Run.wavelength_spectra) as wavelength spectra in absorbance units; the sample's fields
    (Run.sample_info) in the sample list; each module (Run.devices) with its model and serial
    number in an instrument configuration. A damaged module file costs its own data, with one
    warning. A scan that fails to decode raises RuntimeError with the reader's message and leaves
    nothing behind."""

def convert_many(
    folders: Iterable[str | os.PathLike[str]],
    destination: str | os.PathLike[str],
    *,
    to: Literal["mzml", "parquet", "mzpeak"] = "mzml",
    client: object | None = None,
    threads: int | None = None,
    layout: Literal["spectra", "points"] = "spectra",
    compression: str | None = "zstd",
    compression_level: int | None = None,
    centroid: Centroid | None = None,
    ms_level: MsLevels | None = None,
    rt: RetentionTimes | None = None,
    polarity: PolarityFilter | None = None,
    zero_samples: ZeroSamples | None = None,
    numpress: Numpress | None = None,
    unpacked: bool = False,
    strip_zero_runs: bool = False,
) -> list[ConversionResult]:
    """Convert many folders on a Dask cluster (a distributed.Client), one task per folder (needs dask
    and distributed: pip install 'tarnwick[dask]'). Without a client, a cluster inside this process
    converts them on this machine's cores, one folder a thread, and starts no process: it works
    from any script, notebook or interactive session, with or without an
    ``if __name__ == "__main__":`` guard. A batch folder (<name>.b) stands for its runs, in its
    order; a Parquet study with batch runs keeps each run's sample name in a column sample_name
    after run, in every file of the call. The filters as
    to_mgf takes them (a value the filters cannot take fails each task with its message); numpress
    (to="mzml" only) as the command's --numpress. A filtered mzML reports its points as None."""

class ReportResult(TypedDict):
    """What report() wrote: the file, its runs (those that could not be read among them), its size
    in bytes and the seconds it took."""

    output: str
    runs: int
    # Runs that could not be opened (a row of the table says why).
    failed: int
    bytes: int
    seconds: float

def report(
    inputs: str | os.PathLike[str] | Run | Batch | Iterable[str | os.PathLike[str] | Run | BatchEntry],
    output: str | os.PathLike[str],
    *,
    mz: float | Iterable[float] = (),
    ppm: float = 10.0,
    threads: int | None = None,
    title: str | None = None,
) -> ReportResult:
    """Write the quality-control report of runs, batches (NAME.b, a Batch or its entries) or folders
    of runs as one HTML file that opens offline, written atomically: a table of the runs (name,
    sample, acquisition time and duration, scans, MS levels, the TIC's maximum and area, warnings),
    their TICs and BPCs laid over one another, each target's ion chromatogram within `ppm` with its
    apex retention time, height and area per run and their spread (RT shift, area CV in %), and the
    devices' traces where the folders hold them (pressure, a UV signal). The plots zoom and show
    values on hover; traces are reduced to screen resolution keeping every apex. `threads`: those
    that read the runs (None: the machine's cores). A run that cannot be read gets a row saying why.
    A batch's runs come in its order, those that do not open among them; a run of a batch, also one
    given by itself, takes its sample name from the batch log (else from the run's sample_info),
    and its acquisition time from the run (else from the log); a batch log that cannot be used is
    listed under the table."""
