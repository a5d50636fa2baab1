"""Reader of Agilent MassHunter acquisition folders (<name>.d/AcqData/...)."""

from typing import Literal, TypedDict, final

import numpy
import numpy.typing

__all__ = ["RawReader", "Spectrum", "SpectrumIter", "iter_spectra"]
__version__: str

Analyzer = Literal["itms", "tqms", "sqms", "tofms", "ftms", "sector"]
Polarity = Literal["negative", "positive"]
ScanMode = Literal["centroid", "profile"]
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
    def extra(self) -> dict[str, str]: ...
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
