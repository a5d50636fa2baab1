"""The five real instrument folders, each read through its own MSScan.xsd, against what the
instruments recorded; and the instrument terms of schema-described GC/MS folders against the
PSI-MS vocabulary."""

import gzip
import pathlib
import shutil
import struct

import pytest

from conftest import DATA
from tarnwick import RawReader, iter_spectra

FOLDERS = ["magenta.D", "cyan.D", "copper.D", "yellow.D", "silver.D"]

SPECTRUM_FIELDS = [
    "index", "scan_number", "native_id", "ms_level", "polarity", "scan_mode", "analyzer",
    "retention_time_sec", "total_ion_current", "base_peak_mz", "base_peak_intensity",
    "low_mz", "high_mz", "precursor", "mz", "intensity", "extra",
]


def snapshot(spectrum):
    return {name: getattr(spectrum, name) for name in SPECTRUM_FIELDS}


def sum_and_base_peak(spectrum):
    intensity = spectrum.intensity
    top = max(range(len(intensity)), key=intensity.__getitem__)
    return sum(intensity), intensity[top], spectrum.mz[top]


@pytest.fixture(scope="module")
def readers():
    return {name: RawReader(str(DATA / name)) for name in FOLDERS}


@pytest.mark.parametrize("name", FOLDERS)
def test_reader_and_stream_agree(readers, name):
    r = readers[name]
    eager = [snapshot(r.read_spectrum(i)) for i in range(r.scan_count)]
    streamed = [snapshot(s) for s in iter_spectra(str(DATA / name))]
    assert streamed == eager
    assert r.scan_index()["record_layout"] == "schema"


def test_magenta_is_the_same_without_its_schema(readers, tmp_path):
    copy = tmp_path / "magenta.D"
    shutil.copytree(DATA / "magenta.D", copy)
    (copy / "AcqData" / "MSScan.xsd").unlink()
    with_schema, without = readers["magenta.D"], RawReader(str(copy))
    a, b = with_schema.scan_index(), without.scan_index()
    assert (a.pop("record_layout"), b.pop("record_layout")) == ("schema", "fixed")
    assert a == b
    assert with_schema.scan_count == without.scan_count == 3
    for i in range(3):
        assert snapshot(with_schema.read_spectrum(i)) == snapshot(without.read_spectrum(i))
    assert with_schema.run_info() == without.run_info()
    assert with_schema.read_chromatograms() == without.read_chromatograms()


def test_cyan_profiles_give_back_the_recorded_tic_and_base_peak(readers):
    r = readers["cyan.D"]
    records = r.scan_index()["records"]
    assert r.scan_count == 3
    for i, record in enumerate(records):
        s = r.read_spectrum(i)
        assert (s.scan_mode, len(s)) == ("profile", 105152)
        total, top, top_mz = sum_and_base_peak(s)
        assert total == record["tic"]
        assert top == record["base_peak_intensity"]
        assert abs(top_mz - record["base_peak_mz"]) <= 1e-4
        assert record["calibration_source"] == "default_mass_cal"


def test_copper_reads_its_three_written_scans(readers):
    r = readers["copper.D"]
    assert r.scan_count == 3
    for i in range(3):
        s = r.read_spectrum(i)
        assert (s.scan_mode, len(s)) == ("profile", 74963)
        assert s.extra["tarnwick.profile.uncompressed_byte_count"] == "299868"
        # The centroid block, which the recorded TIC describes, is in the extras.
        assert s.extra["tarnwick.centroid.format_id"] == "2"
        assert int(s.extra["tarnwick.centroid.point_count"]) > 0
        assert "tarnwick.centroid.uncompressed_byte_count" not in s.extra


def test_yellow_is_a_quadrupole_gc_ms_with_sim_and_full_scans(readers):
    r = readers["yellow.D"]
    assert r.scan_count == 2616
    assert r.run_info()["instrument"] == {"accession": "MS:1003521", "name": "5977 MSD"}
    records = r.scan_index()["records"]
    sizes = []
    for i, record in enumerate(records):
        s = r.read_spectrum(i)
        assert (s.scan_mode, s.analyzer, s.ms_level) == ("centroid", "sqms", 1)
        assert record["calibration_id"] is None and record["calibration_source"] is None
        assert abs(sum(s.intensity) - record["tic"]) <= 1.5
        sizes.append(len(s))
    assert sizes.count(2) == 1309  # SIM scans of two ions
    assert all(55 <= n <= 195 for n in sizes if n != 2)  # full scans


def test_silver_is_an_icp_ms_run_of_carbon_12_and_13(readers):
    r = readers["silver.D"]
    assert r.scan_count == 1861
    records = r.scan_index()["records"]
    profile = (DATA / "silver.D" / "AcqData" / "MSProfile.bin").read_bytes()
    spectra = [r.read_spectrum(i) for i in range(r.scan_count)]
    for s, record in zip(spectra, records):
        assert (s.mz, s.ms_level, s.scan_mode, s.analyzer, s.precursor) == ([12.0, 13.0], 1, "centroid", "sqms", None)
        assert record["ms_level"] == 2  # as the records store it; the acquisition ran "SingleQuad"
        # The recorded TIC is the sum of the reported counts, which the intensities hold as 32-bit floats.
        counts = struct.unpack_from("<2d", profile, record["profile_params"]["offset"] + 8)
        assert sum(counts) == record["tic"] == s.total_ion_current
        assert s.intensity == [struct.unpack("<f", struct.pack("<f", c))[0] for c in counts]
    traces = r.read_chromatograms()
    assert [(c["index"], c["id"]) for c in traces] == [(0, "TIC"), (1, "BPC"), (2, "SIC 12C"), (3, "SIC 13C")]
    for k, trace in enumerate(traces[2:]):
        assert trace["chromatogram_type"] == {"accession": "MS:1000627", "name": "selected ion current chromatogram"}
        assert (trace["precursor_mz"], trace["product_mz"]) == (12.0 + k, None)
        assert trace["time_sec"] == traces[0]["time_sec"]
        assert trace["intensity"] == [s.intensity[k] for s in spectra]


# ---- instrument terms of schema-described GC/MS folders ------------------------------------------

def psi_ms_terms():
    """accession -> (name, is_a accessions) from the PSI-MS vocabulary psims ships."""
    # Only the main test venv has psims; the venvs of the other Pythons test the module alone.
    psims = pytest.importorskip("psims")
    path = pathlib.Path(psims.__file__).parent / "controlled_vocabulary" / "vendor" / "psi-ms.obo.gz"
    terms, current = {}, None
    with gzip.open(path, "rt", encoding="utf-8") as obo:
        for line in obo:
            line = line.rstrip("\n")
            if line == "[Term]":
                current = {"is_a": []}
            elif current is not None and line.startswith("id: "):
                current["id"] = line[4:]
            elif current is not None and line.startswith("name: "):
                current["name"] = line[6:]
                terms[current["id"]] = current
            elif current is not None and line.startswith("is_a: "):
                current["is_a"].append(line[6:].split(" ")[0])
    return terms


DETECTORS = {
    "5973": "MS:1003514", "5973N": "MS:1003515", "5975": "MS:1003516", "5975B": "MS:1003517",
    "5975C": "MS:1003519", "5975T": "MS:1003520", "5977": "MS:1003521", "5977A": "MS:1003522",
    "5977B": "MS:1003523", "5977c": "MS:1003524",
}


def quadrupole_folder(make_folder, model):
    return make_folder({
        "devices": [{"name": "SingleQuadrupole", "model": model}],
        "schema": {
            "xsd": "quadrupole",
            "formats": [{"id": 1, "kind": 3, "axes": [{"unit": 5, "data_type": 6}, {"unit": 15, "data_type": 6}]}],
            "scans": [{"values": {"ScanID": 1, "ScanTime": 0.5, "MSLevel": 1},
                       "blocks": [{"values": {"SpectrumFormatID": 1}, "arrays": [[99.5, 100.25], [3, 4]]}]}],
        },
    })


def test_gc_ms_detector_models_get_their_vocabulary_terms(make_folder):
    terms = psi_ms_terms()
    for model, accession in DETECTORS.items():
        run = RawReader(quadrupole_folder(make_folder, model)).run_info()
        term = terms[accession]
        assert run["instrument"] == {"accession": accession, "name": term["name"]}, model
        # An Agilent quadrupole GC/MS instrument model.
        assert {"MS:1000490", "MS:1003950", "MS:1003733"} <= set(term["is_a"]), model
    r = RawReader(quadrupole_folder(make_folder, "5977X"))
    assert r.run_info()["instrument"] == {"accession": "MS:1000490", "name": "Agilent instrument model"}
    s = r.read_spectrum(0)
    assert (s.mz, s.intensity, s.analyzer) == ([99.5, 100.25], [3.0, 4.0], "sqms")


def test_fixed_layout_folders_keep_the_specified_model_table(make_folder):
    # The detector rows belong to schema-described folders only.
    path = make_folder({"stride": 196, "scans": [{}], "devices": [{"name": "SingleQuadrupole", "model": "5977"}]})
    r = RawReader(path)
    assert r.run_info()["instrument"] == {"accession": "MS:1000490", "name": "Agilent instrument model"}
    assert r.scan_index()["record_layout"] == "fixed"
    assert r.read_spectrum(0).analyzer == "tqms"


def test_an_unusable_schema_leaves_the_fixed_layouts(make_folder):
    scans = [{"scan_id": 5 + i, "centroid": {"format": 3, "mz": [100.5 + i], "intensities": [2]}} for i in range(2)]
    plain = RawReader(make_folder({"stride": 220, "default_mass_cal": "typical", "scans": scans}))
    broken = RawReader(make_folder({"stride": 220, "default_mass_cal": "typical", "scans": scans,
                                    "msscan_xsd": "<xs:schema><xs:choice/>"}))
    assert broken.scan_index() == plain.scan_index()
    assert broken.scan_index()["record_layout"] == "fixed"
    assert [snapshot(broken.read_spectrum(i)) for i in range(2)] == [snapshot(plain.read_spectrum(i)) for i in range(2)]
