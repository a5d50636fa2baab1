"""mzPeak archives with the folder's modules: each signal of a PSI-MS chromatogram type a
chromatogram (the others left out and named, as in the mzML), the DAD spectra as wavelength
spectra, the sample in the sample list, each module in an instrument configuration, and the
acquisition software's version and the separation from Contents.xml. Every archive passes
the standard's checks (mzpeak_check) and reads back with pyarrow and DuckDB value for value
against Run.signals(), wavelength_spectra(), sample_info() and devices()."""

import json
import os
import pathlib

import numpy
import pytest

from conftest import DATA, TYPICAL
import tarnwick

pytest.importorskip("pyarrow")
pytest.importorskip("jsonschema")
import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from mzpeak_check import check_archive, sha512_of, signal_by_entity  # noqa: E402


def same(values):
    return values


# How a signal of each recorded unit is written: its chromatogram type, its array, the unit of the
# values and the conversion to it (the mzML writer's choice). A signal of any other unit (a lamp
# voltage, a solvent ratio, no unit at all) has no chromatogram type: it is left out and named.
WRITTEN = {
    "bar": ("MS:1003019", "MS:1000821", "UO:0000110", lambda v: v * 1e5),
    "mL/min": ("MS:1003020", "MS:1000820", "UO:0000271", lambda v: v * 1e3),
    "°C": ("MS:1002715", "MS:1000822", "UO:0000027", same),
    "K": ("MS:1002715", "MS:1000822", "UO:0000012", same),
    "mAU": ("MS:1000812", "MS:1000515", "UO:0000269", lambda v: v / 1e3),
}
FID = ("MS:1000810", "MS:1000515", "MS:1000131", same)  # a flame-ionisation detector's current


def written_as(s):
    """How the archive writes a signal: (type, array, unit, conversion), or None when left out."""
    return FID if s["device"].startswith("FID") else WRITTEN.get(s["unit"])

# The modules' files of the real folders, put beside generated MS scans (the real scans of these
# two folders may not decode).
MODULE_FILES = {
    "masshunter.d": ["DAD1.cd", "DAD1.cg", "DAD1.sd", "DAD1.sp", "QuatPump1.cd", "QuatPump1.cg", "TCC1.cd",
                     "TCC1.cg", "sample_info.xml", "Devices.xml"],
    "black.D": ["BinPump1.cd", "BinPump1.cg", "TCC1.cd", "TCC1.cg", "sample_info.xml", "Devices.xml"],
}


def signal(letter, name, unit, values, step_min=0.01):
    return {"letter": letter, "name": name, "unit": unit, "step_min": step_min, "values": values}


def ms_scans(n=4):
    return [{"scan_id": 1 + i, "retention_time_min": 0.05 * i, "calibration_id": 2,
             "profile": {"intensities": [0, 5 + i, 9, 0]}} for i in range(n)]


@pytest.fixture(scope="module")
def folders(make_folder):
    paths = {"yellow.D": str(DATA / "yellow.D")}
    # Every kind of signal, two temperature units, a unit without a term; a detector whose axis
    # changes (two stretches) and a second detector between its spectra.
    paths["lc"] = make_folder({
        **TYPICAL, "scans": ms_scans(),
        "devices": [{"name": "QTOF", "model": "G6546A", "serial_number": "SG01"},
                    {"name": "DAD", "model": "G1315D", "serial_number": "DE02"},
                    {"name": "QuatPump", "model": "G4204A", "serial_number": "DE03", "type": "32"},
                    {"name": "TCC", "model": "G1316C"}],
        "device_files": {
            "DAD1": {"signals": [signal("A", "Sig=254,4 Ref=360,100", "mAU", [1.5, 2.25, 3.0]),
                                 signal("B", "Board Temperature", "°C", [30.0, 31.5]),
                                 signal("C", "UV Lamp Anode Voltage", "V", [78.5, 78.25]),
                                 signal("D", "Tuning", "", [-2.0, -2.0, -1.0])],
                     "spectra": [{"time_min": 0.01 * (i + 1), "values": [0.5 * i, -1.25, 7.0]} for i in range(3)]
                                + [{"time_min": 0.05, "first_nm": 200.0, "step_nm": 4.0, "values": [9.0, 8.0]}]},
            "DAD2": {"spectra": [{"time_min": 0.015, "values": [1.0, 2.0, 3.0]},
                                 {"time_min": 0.06, "values": [4.0, 5.0, 6.0]}]},
            "QuatPump1": {"signals": [signal("A", "Pressure", "bar", [356.19, 356.24]),
                                      signal("B", "Flow", "mL/min", [0.45, 0.5]),
                                      signal("C", "Solvent Ratio A", "%", [30.0, 35.0]),
                                      signal("D", "Odometer", "furlong", [1.0])]},
            "TCC1": {"signals": [signal("A", "Left Temperature", "°C", [29.99, 30.0], step_min=1),
                                 signal("B", "Right Temperature", "K", [303.15, 303.16], step_min=1)]},
        },
        "sample_info": [["Sample Name", 'Shoreline <TLE> & "B"'], ["Sample ID", "7"], ["Comment", ""]],
    }, name="lc modules for mzpeak.d")
    for name, files in MODULE_FILES.items():
        acq = DATA / name / "AcqData"
        paths[name] = make_folder({**TYPICAL, "scans": ms_scans(), "files": {
            f: {"hex": (acq / f).read_bytes().hex()} for f in files}}, name=f"modules of {name}")
    return paths


def param_values(params):
    """{name: value} of parameters of the index (JSON) or of a table (a value struct)."""
    values = {}
    for p in params:
        value = p.get("value")
        values[p["name"]] = value["string"] if isinstance(value, dict) else value
    return values


def check_modules(archive, run):
    """The archive's chromatograms after the run's own, its wavelength spectra, sample and
    instrument configurations against what the module reads from the folder."""
    index, tables = archive["index"], archive["tables"]
    metadata = index["metadata"]
    conversion = metadata["data_processing_method_list"][0]["methods"][0]["parameters"]
    without_type = [p["value"] for p in conversion if p["name"] == "tarnwick.signal_without_chromatogram_type"]

    # Signals: a chromatogram each, after the run's chromatograms, in the folder's order; those of
    # no chromatogram type named as the mzML names them.
    first = len(run.chromatograms())
    written = [s for s in run.signals() if written_as(s)]
    assert without_type == [f"{s['device']}: {s['name']}" + (f" ({s['unit']})" if s["unit"] else "")
                            for s in run.signals() if not written_as(s)]
    if written:
        rows = tables["chromatograms_metadata.parquet"].to_pylist()[first:]
        data = signal_by_entity(tables["chromatograms_data.parquet"], archive["array_indexes"]["chromatograms_data.parquet"])
        assert len(rows) == len(written)
        for row, s in zip(rows, written):
            kind, array, unit, convert = written_as(s)
            assert row["id"] == f"{s['device']}: {s['name']}" and row["chromatogram_type"] == kind
            assert param_values(row["parameters"])["tarnwick.signal"] == row["id"]
            time_min, values, entries = data[row["index"]]
            (column, entry), = entries.items()
            assert (entry["array_type"], entry["unit"]) == (array, unit)
            assert row["number_of_data_points"] == len(s["values"])
            assert time_min.tobytes() == (s["time_sec"] / 60).tobytes()
            assert values[column].tobytes() == convert(s["values"]).tobytes()
    contents = {p["accession"] for p in metadata["file_description"]["contents"]}
    assert {written_as(s)[0] for s in written} <= contents

    # DAD spectra: a wavelength spectrum each, in time order, in AU.
    expected = []
    for group in run.wavelength_spectra():
        number = sum(1 for e in expected if e[1] == group["device"])
        for k, (t, row) in enumerate(zip(group["time_sec"], group["values"])):
            expected.append((t, group["device"], number + k + 1, group["wavelength_nm"], row / 1000))
    expected.sort(key=lambda e: e[0])
    assert ("MS:1000806" in contents) == bool(expected)
    if not expected:
        assert "wavelength_spectra_data.parquet" not in tables
        return
    spectra = tables["wavelength_spectra_metadata.parquet"].to_pylist()
    scans = tables["wavelength_spectra_metadata_scans.parquet"].to_pylist()
    points = signal_by_entity(tables["wavelength_spectra_data.parquet"],
                              archive["array_indexes"]["wavelength_spectra_data.parquet"])
    configurations = {c["id"]: c for c in metadata["instrument_configuration_list"]}
    assert len(spectra) == len(scans) == len(expected)
    for row, scan, (t, device, number, wavelengths, values) in zip(spectra, scans, expected):
        assert row["id"] == f"detector={device} spectrum={number}"
        assert row["time"] == t / 60 == scan["scan_start_time"]
        assert (row["spectrum_type"], row["number_of_data_points"]) == ("MS:1000806", len(values))
        assert (row["lowest_observed_wavelength"], row["highest_observed_wavelength"]) == \
            (wavelengths.min(), wavelengths.max())
        configuration = configurations[scan["instrument_configuration_id"]]
        assert param_values(configuration["parameters"])["tarnwick.device"] == device
        assert [p["accession"] for c in configuration["components"] for p in c["parameters"]] == ["MS:1000621"]
        got_wavelengths, got, entries = points[row["index"]]
        (column, entry), = entries.items()
        assert (entry["array_type"], entry["unit"]) == ("MS:1000515", "UO:0000269")
        assert got_wavelengths.tobytes() == wavelengths.tobytes()
        assert got[column].tobytes() == values.tobytes()


SEPARATIONS = {"GC": "MS:1002272", "LC": "MS:1002271", "CE": "MS:1003787"}


def check_acquisition(archive, run):
    """Contents.xml's software version for the acquisition software, its separation a run attribute."""
    metadata = archive["index"]["metadata"]
    facts = run.acquisition_info()
    (software,) = [s for s in metadata["software_list"] if s["id"] == "MassHunter_Data_Acquisition"]
    assert software["version"] == (facts["acquisition_software_version"] or "unknown")
    attributes = [p["accession"] for p in metadata["run"]["parameters"] if p["accession"]]
    expected = SEPARATIONS.get(facts["separation_technique"])
    assert attributes == ([expected] if expected else [])


def check_sample_and_modules(archive, run):
    metadata = archive["index"]["metadata"]
    fields = run.sample_info()
    (sample,) = metadata["sample_list"]
    assert sample["name"] == (fields.get("Sample Name") or run.name)
    recorded = {k: v for k, v in fields.items() if v and k != "Sample Name"}
    assert param_values(p for p in sample["parameters"] if p["accession"] is None) == recorded
    named = [p["value"] for p in sample["parameters"] if p["accession"] == "MS:1000002"]
    assert named == ([fields["Sample Name"]] if fields.get("Sample Name") else [])
    # The mass spectrometer's serial number in the first configuration, each other module's model
    # and serial number in one of its own.
    configurations = metadata["instrument_configuration_list"]
    modules = run.devices()
    if modules:
        serials = [p.get("value") for p in configurations[0]["parameters"] if p["accession"] == "MS:1000529"]
        assert serials == [modules[0]["serial_number"]]
    by_device = {param_values(c["parameters"]).get("tarnwick.device"): c for c in configurations[1:]}
    for module in modules[1:]:
        stem = module["name"] + ("" if module["ordinal"] is None else str(module["ordinal"]))
        params = {p["accession"]: p.get("value") for p in by_device[stem]["parameters"] if p["accession"]}
        assert params["MS:1000031"] == module["model"]
        assert params.get("MS:1000529") == (module["serial_number"] or None)


@pytest.mark.parametrize("name", ["lc", "masshunter.d", "black.D", "yellow.D"])
def test_the_archive_holds_the_modules_value_for_value(folders, tmp_path, name):
    with tarnwick.open(folders[name]) as run:
        written = tarnwick.to_mzpeak(run, tmp_path)
        archive = check_archive(written["output"])
        check_modules(archive, run)
        check_sample_and_modules(archive, run)
        check_acquisition(archive, run)


def test_duckdb_reads_uv_and_pump_traces(folders, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    with tarnwick.open(folders["masshunter.d"]) as run:
        out = tarnwick.to_mzpeak(run, tmp_path / "m.mzpeak", unpacked=True)["output"]
        (dad,) = run.wavelength_spectra()
        pressure = next(s for s in run.signals() if s["unit"] == "bar")
    db = duckdb.connect()
    # The absorbance at 254 nm over the run, as a lab reads it beside the MS data.
    uv = db.execute(f"""
        select m.time, d.point.intensity from '{out}/wavelength_spectra_data.parquet' d
        join '{out}/wavelength_spectra_metadata.parquet' m on d.point.wavelength_spectrum_index = m.index
        where d.point.wavelength = 254 order by m.time""").fetchall()
    column = list(dad["wavelength_nm"]).index(254.0)
    assert [t for t, _ in uv] == (dad["time_sec"] / 60).tolist()
    assert [v for _, v in uv] == (dad["values"][:, column] / 1000).tolist()
    trace = db.execute(f"""
        select d.point.time, d.point.pressure from '{out}/chromatograms_data.parquet' d
        join '{out}/chromatograms_metadata.parquet' m on d.point.chromatogram_index = m.index
        where m.chromatogram_type = 'MS:1003019' order by d.point.time""").fetchall()
    assert [v for _, v in trace] == (pressure["values"] * 1e5).tolist()


@pytest.mark.parametrize("name", ["masshunter.d", "black.D"])
def test_a_real_lc_folder_converts_whole_or_leaves_nothing(tmp_path, name):
    """The MS scans of these folders may not decode yet: the conversion then fails as any other
    does; once they do, the archive holds them and the modules."""
    try:
        written = tarnwick.to_mzpeak(DATA / name, tmp_path)
    except RuntimeError as error:
        assert "scanId=" in str(error)
        assert os.listdir(tmp_path) == []
        return
    with tarnwick.open(DATA / name) as run:
        archive = check_archive(written["output"])
        check_modules(archive, run)
        check_sample_and_modules(archive, run)
        check_acquisition(archive, run)


def test_the_command_warns_of_a_damaged_module_file(make_folder, tarnwick_command, tmp_path):
    folder = make_folder({**TYPICAL, "scans": ms_scans(), "device_files": {
        "DAD1": {"signals": [signal("A", "Sig", "mAU", [1.0, 2.0])], "write": ["cd"]},
        "TCC1": {"signals": [signal("A", "Left Temperature", "°C", [30.0, 31.0])]}}}, name="damaged modules.d")
    done = tarnwick_command("convert", "--to", "mzpeak", folder, "-o", tmp_path / "a.mzpeak")
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode().count("warning") == 1
    assert "DAD1.cd: DAD1.cg not found; its signals are left out" in done.stderr.decode()
    rows = check_archive(tmp_path / "a.mzpeak")["tables"]["chromatograms_metadata.parquet"].to_pylist()
    assert [r["id"] for r in rows] == ["TIC", "BPC", "TCC1: Left Temperature"]
    quiet = tarnwick_command("convert", "--to", "mzpeak", "-q", folder, "-o", tmp_path / "b.mzpeak")
    assert quiet.returncode == 0 and quiet.stderr == b""


def test_the_checker_refuses_a_chromatogram_without_its_type(folders, tmp_path):
    """Every chromatogram has its type (the standard's chromatogram_must rule, to the letter)."""
    out = pathlib.Path(tarnwick.to_mzpeak(folders["lc"], tmp_path / "a.mzpeak", unpacked=True)["output"])
    member = out / "chromatograms_metadata.parquet"
    table = pq.read_table(member)
    types = table.column("chromatogram_type").to_pylist()
    types[types.index("MS:1003019")] = None  # the pressure trace
    table = table.set_column(table.schema.get_field_index("chromatogram_type"), "chromatogram_type",
                             pa.array(types, pa.large_string()))
    pq.write_table(table, member, write_page_index=True)
    index = json.loads((out / "mzpeak_index.json").read_text())
    for f in index["files"]:
        if f["name"] == member.name:
            f["parameters"] = [{"accession": None, "name": "SHA-512", "value": sha512_of(member.read_bytes())}]
    (out / "mzpeak_index.json").write_text(json.dumps(index))
    with pytest.raises(AssertionError, match="no chromatogram type"):
        check_archive(out)
