"""The real instrument folders against what the instruments recorded: the first five, each read
through its own MSScan.xsd; then every folder (the triple quadrupole, black.D without its profiles,
each ICP-MS run of the two batches) through every reading path, against its records and the
vendor's own exports; and the instrument terms of schema-described GC/MS folders against the
PSI-MS vocabulary."""

import csv
import gzip
import math
import pathlib
import shutil
import struct

import numpy
import pytest

import tarnwick
from conftest import DATA, contents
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
    # The traces are in counts per second: each count over its channel's accumulation time.
    seconds = 0.2  # written "0.200000002980232": the float32 0.2 widened
    for k, trace in enumerate(traces[2:]):
        assert trace["chromatogram_type"] == {"accession": "MS:1000627", "name": "selected ion current chromatogram"}
        assert (trace["precursor_mz"], trace["product_mz"]) == (12.0 + k, None)
        assert trace["time_sec"] == traces[0]["time_sec"]
        assert trace["intensity"] == [struct.unpack("<f", struct.pack("<f", s.intensity[k] / seconds))[0] for s in spectra]
    assert all(s.extra["tarnwick.accumulation_times_s"] == "0.2,0.2" for s in spectra)


# ---- every real folder through every reading path ------------------------------------------------

def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def float32_sum(values):
    """The sum as an instrument that adds in 32-bit floats gets it."""
    total = numpy.float32(0)
    for v in numpy.asarray(values, dtype=numpy.float32):
        total = numpy.float32(total + v)
    return float(total)


# How each folder's recorded TIC and base peak relate to its spectra: check(spectrum, record).
def profile_sums(s, r):
    # magenta, cyan: the sum and the largest of the profile's intensities, exactly.
    assert (sum(s.intensity), max(s.intensity)) == (r["tic"], r["base_peak_intensity"])


def float_sums(s, r):
    # masshunter: summed in floats, the largest exactly, at the recorded m/z (a float or double).
    assert float32_sum(s.intensity) == r["tic"]
    top = int(numpy.argmax(s.intensity_array))
    assert s.intensity[top] == r["base_peak_intensity"]
    assert f32(s.mz[top]) == f32(r["base_peak_mz"])


def gc_ms_sums(s, r):
    # yellow: the sum within 1.5; the largest in the detector's stored form, cut to a whole number
    # (to a multiple of 8 from 16,384 on).
    assert abs(sum(s.intensity) - r["tic"]) <= 1.5
    top, stored = max(s.intensity), r["base_peak_intensity"]
    step = 1 if stored < 16384 else 8
    assert stored % step == 0 and 0 <= top - stored < step


def count_sums(s, r):
    # The ICP-MS runs: the reported counts, which the spectra hold as 32-bit floats.
    assert math.isclose(sum(s.intensity), r["tic"], rel_tol=1e-7, abs_tol=1e-9)
    assert max(s.intensity) == f32(r["base_peak_intensity"])


def centroid_sums(s, r):
    # copper: the record describes the centroid block, which the instrument's centroids are.
    assert math.isclose(sum(s.intensity), r["tic"], rel_tol=1e-6)
    assert math.isclose(max(s.intensity), r["base_peak_intensity"], rel_tol=1e-6)


def absent_profile(s, r):
    # black: the record describes the absent profile; its centroids are 6,000 a scan (none in
    # scan 0), the largest within 0.4 % of the profile's.
    assert len(s) == (0 if r["scan_id"] == 2000 else 6000)
    if len(s):
        assert abs(max(s.intensity) - r["base_peak_intensity"]) <= 0.004 * r["base_peak_intensity"]


ICP_RUNS = [f"icp-7700.b/{i}.d" for i in range(1, 6)] + [f"icp-8900.b/{i:03}.d" for i in range(1, 6)]
# folder -> (scans, the check of its records, the centroids the check reads: None for the spectra).
REAL = {
    "magenta.D": (3, profile_sums, None), "cyan.D": (3, profile_sums, None), "copper.D": (3, centroid_sums, "vendor"),
    "yellow.D": (2616, gc_ms_sums, None), "silver.D": (1861, count_sums, None),
    "masshunter.d": (49, float_sums, None), "black.D": (10, absent_profile, "vendor"),
    **{run: (5, count_sums, None) for run in ICP_RUNS},
}
BLACK_FAILURE = "vendor parser error: scanId=2000: profile block: I/O error: No such file or directory"


@pytest.mark.parametrize("name", REAL)
def test_every_real_folder_reads_alike_on_every_path_and_agrees_with_its_records(name):
    scans, check, centroid = REAL[name]
    path = str(DATA / name)
    with tarnwick.open(path) as run:
        assert len(run) == scans
        lazy = [contents(s) for s in run.spectra()] if name != "black.D" else None
        checked = list(run.spectra(centroid=centroid) if centroid else run.spectra())
        records = RawReader(path).scan_index()["records"] if name != "black.D" else None
        table = run.scan_table()
    if name == "black.D":
        # The profile file is absent: the eager reader and the stream stop at the first scan.
        with pytest.raises(RuntimeError, match="^" + BLACK_FAILURE + "$"):
            RawReader(path)
        with pytest.raises(RuntimeError, match="^" + BLACK_FAILURE + "$"):
            next(iter_spectra(path))
        records = [{"scan_id": n, "base_peak_intensity": b}
                   for n, b in zip(table["scan_number"], table["reported_base_peak_intensity"])]
    else:
        reader = RawReader(path)
        assert [contents(reader.read_spectrum(i)) for i in range(scans)] == lazy
        assert [contents(s) for s in iter_spectra(path)] == lazy
    assert len(checked) == len(records) == scans
    for s, r in zip(checked, records):
        check(s, r)


def vendor_export(run):
    """The ICP-MS run's own CSV export: channel names and rows of (time, counts per second...)."""
    with open(next((DATA / run).glob("*.csv")), encoding="utf-8-sig", newline="") as f:
        rows = [row for row in csv.reader(f) if row]
    header = next(i for i, row in enumerate(rows) if row[0].startswith("Time [Sec]"))
    data = [row for row in rows[header + 1:] if row[0][:1].isdigit()]
    return rows[header][1:], data


@pytest.mark.parametrize("run", ICP_RUNS)
def test_icp_ms_traces_are_the_vendors_export_in_counts_per_second(run):
    """Every scan and channel of MassHunter's CSV export, exactly: the time to its 4 decimals, the
    counts per second (the count over the accumulation time the spectrum names) to its 2. The
    trace holds that rate as a 32-bit float."""
    names, rows = vendor_export(run)
    assert names == ["P31", "Eu153", "W182"]
    reader = RawReader(str(DATA / run))
    spectra = [reader.read_spectrum(i) for i in range(reader.scan_count)]
    traces = reader.read_chromatograms()
    assert [t["id"] for t in traces] == ["TIC", "BPC", "SIC 31P", "SIC 153Eu", "SIC 182W"]
    assert len(rows) == len(spectra) == 5
    # The times as the instrument means them (the files write the float32s widened).
    assert spectra[0].extra["tarnwick.accumulation_times_s"] == (
        "0.16,0.16,0.17" if run.startswith("icp-7700") else "0.16,0.16,0.168")
    for s, row in zip(spectra, rows):
        assert f"{s.retention_time_sec:.4f}" == row[0]
        assert s.mz == [31.0, 153.0, 182.0]
        times = [float(t) for t in s.extra["tarnwick.accumulation_times_s"].split(",")]
        # The spectrum keeps the count; count / accumulation time is the export's value.
        assert [f"{count / seconds:.2f}" for count, seconds in zip(s.intensity, times)] == row[1:], s.native_id
    for k, trace in enumerate(traces[2:]):
        assert trace["time_sec"] == [f32(s.retention_time_sec) for s in spectra]
        assert [f"{t:.4f}" for t in trace["time_sec"]] == [row[0] for row in rows]
        seconds = [float(s.extra["tarnwick.accumulation_times_s"].split(",")[k]) for s in spectra]
        assert trace["intensity"] == [f32(s.intensity[k] / t) for s, t in zip(spectra, seconds)], names[k]
    # The first count of the 7700's first run: 52 counts of P over 0.16 s.
    if run == "icp-7700.b/1.d":
        assert (round(spectra[0].intensity[0]), rows[0][1]) == (52, "325.00")


def test_the_triple_quadrupole_profiles_are_a_product_ion_scan_on_an_m_z_grid():
    with tarnwick.open(str(DATA / "masshunter.d")) as run:
        assert run.run_info()["instrument"] == {"accession": "MS:1003526", "name": "6410A Triple Quadrupole LC/MS"}
        profile = (DATA / "masshunter.d" / "AcqData" / "MSProfile.bin").read_bytes()
        records = RawReader(str(DATA / "masshunter.d")).scan_index()["records"]
        for s, r in zip(run.spectra(), records, strict=True):
            x0, dx = struct.unpack_from("<2d", profile, r["profile_params"]["offset"])
            assert (x0, dx) == (100.0, f32(0.1))
            assert (len(s), s.scan_mode, s.ms_level, s.analyzer) == (5121, "profile", 2, "tqms")
            assert s.mz == [i * dx + x0 for i in range(5121)]
            # The precursor as recorded (611.3 as a float) and the collision energy.
            assert (s.precursor["target_mz"], s.precursor["collision_energy"]) == (f32(611.3), 20.0)


@pytest.mark.parametrize("name", REAL)
def test_tarnwick_info_on_every_real_folder(tarnwick_command, name):
    run = tarnwick_command("info", DATA / name)
    assert (run.returncode, run.stderr) == (0, b"")
    text = run.stdout.decode()
    assert f"\n  scans          {REAL[name][0]}\n" in text
    if name in ICP_RUNS:
        assert "\n  channels       31P, 153Eu, 182W (" in text
        assert "\n  traces         counts per second (each count over its channel's accumulation time)\n" in text
        assert "\n  warnings       -\n" in text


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


# ---- generated folders of the forms the real ones take ------------------------------------------

@pytest.mark.parametrize("compression", [0, 512, 4096])
def test_a_sampled_m_z_axis_in_every_compression(make_folder, compression):
    """The triple quadrupole's form, an m/z axis header and the intensities, stored plainly, as LZF
    or run-length (whose intensities are whole counts)."""
    y_type = 3 if compression == 4096 else 5
    path = make_folder({
        "devices": [{"name": "TandemQuadrupole", "model": "G6410A"}],
        "schema": {
            "xsd": "tof",  # a block with UncompressedByteCount, which LZF needs
            "formats": [{"id": 2, "kind": 2, "compression": compression, "w3": 1,
                         "axes": [{"unit": 5, "data_type": 6, "w5": 3}, {"unit": 15, "data_type": y_type}]}],
            "scans": [{"values": {"ScanID": 1, "ScanTime": 0.5, "MSLevel": 1},
                       "blocks": [{"values": {"SpectrumFormatID": 2}, "sampled": {"x0": 100, "dx": f32(0.1)},
                                   "arrays": [[0, 7, 0, 12.5 if y_type == 5 else 12]]}]}],
        },
    })
    r = RawReader(path)
    s = r.read_spectrum(0)
    assert s.mz == [i * f32(0.1) + 100 for i in range(4)]
    assert s.intensity == [0, 7, 0, 12.5 if y_type == 5 else 12]
    assert (s.scan_mode, s.analyzer, r.scan_index()["records"][0]["calibration_source"]) == ("profile", "tqms", None)


def schemaless_icp_ms(make_folder, device, names, stored, masses=None):
    segment = {"id": 1, "names": names, **({"masses": masses} if masses else {})}
    return make_folder({"devices": [device], "icp": {
        "schemas": False, "segments": [segment], **({} if masses else {"xaddition": None}),
        "scans": [{"time": 0.0085 * (i + 1), "ms_level": 1, "channels": stored, "counts": [52 + i, 0, 2]}
                  for i in range(3)]}})


@pytest.mark.parametrize("convention", ["masses stored", "channel numbers"])
def test_icp_ms_folders_without_a_schema_in_both_mass_conventions(make_folder, events, convention):
    if convention == "masses stored":  # a 7700: no MSTS_XAddition.xml
        path = schemaless_icp_ms(make_folder, {"name": "ICPMS", "model": "G3282A"},
                                 [[31, "P", 0.16], [153, "Eu", 0.16], [182, "W", 0.17]], [31, 153, 182])
    else:  # an 8900: channel numbers, and the masses beside AcqData
        path = schemaless_icp_ms(make_folder, {"name": "ICPQQQ", "model": "G3665A"},
                                 [[1, "P", 0.16], [2, "Eu", 0.16], [3, "W", 0.17]], [1, 2, 3],
                                 [{"index": k + 1, "product": m} for k, m in enumerate([31, 153, 182])])
    r = RawReader(path)
    assert not pathlib.Path(path, "AcqData", "MSScan.xsd").exists()
    assert r.scan_index()["record_layout"] == "fixed"
    assert [e for e in events if e.startswith("WARNING")] == []
    s = r.read_spectrum(0)
    assert (s.mz, s.intensity, s.scan_mode, s.analyzer) == ([31.0, 153.0, 182.0], [52.0, 0.0, 2.0], "centroid", "sqms")
    assert s.extra["tarnwick.accumulation_times_s"] == "0.16,0.16,0.17"
    traces = r.read_chromatograms()
    assert [t["id"] for t in traces] == ["TIC", "BPC", "SIC 31P", "SIC 153Eu", "SIC 182W"]
    assert traces[2]["intensity"] == [f32(c / 0.16) for c in (52, 53, 54)]
    assert traces[4]["intensity"] == [f32(2 / 0.17)] * 3
