"""tarnwick convert with the folder's modules: their signals as chromatograms of their PSI-MS
types, the DAD spectra as absorption spectra after the MS spectra (processed by the conversion
alone, whatever the MS spectra went through), the sample's name in <sampleList>, and from
Contents.xml the separation as a run attribute and the acquisition software's version, checked as test_convert.py checks every conversion (the schema, pyopenms' semantic
validator, read-back by pyteomics and pyopenms, the index, every term's name)."""

import pathlib
import re
import warnings

import numpy as np
import pytest

pyopenms = pytest.importorskip("pyopenms")
from lxml import etree  # noqa: E402
from psims.controlled_vocabulary.controlled_vocabulary import load_psims, load_uo  # noqa: E402
from pyteomics import mzml  # noqa: E402

import tarnwick  # noqa: E402
from conftest import DATA, TYPICAL  # noqa: E402

SCHEMA = pathlib.Path(pyopenms.__file__).parent / "share" / "OpenMS" / "SCHEMAS" / "mzML_idx_1_10.xsd"
NS = {"m": "http://psi.hupo.org/ms/mzml"}

SIGNALS = [
    # (letter, name, unit, values): each kind of signal a module records.
    ("A", "Sig=254,4 Ref=360,100", "mAU", [1.5, 2.25, 3.0]),
    ("B", "Board Temperature", "°C", [30.0, 31.5]),
    ("C", "UV Lamp Anode Voltage", "V", [78.5]),
]
PUMP = [
    ("A", "Pressure", "bar", [356.19, 356.24]),
    ("B", "Flow", "mL/min", [0.45, 0.5]),
    ("C", "Solvent Ratio A", "%", [30.0]),
]
# The chromatogram each typed signal becomes: its type, the array of its values, their unit and
# the factor to that unit.
TYPED = {
    "DAD1: Sig=254,4 Ref=360,100": ("absorption chromatogram", "intensity array", "absorbance unit", 1e-3),
    "DAD1: Board Temperature": ("temperature chromatogram", "temperature array", "degree Celsius", 1),
    "QuatPump1: Pressure": ("pressure chromatogram", "pressure array", "pascal", 1e5),
    "QuatPump1: Flow": ("flow rate chromatogram", "flow rate array", "microliters per minute", 1e3),
}
UNTYPED = ["DAD1: UV Lamp Anode Voltage (V)", "QuatPump1: Solvent Ratio A (%)"]
# What the folder's Contents.xml records of the acquisition.
ACQUIRED = {"AcqStatus": "2", "SeparationTechnique": "3",
            "AcqSoftwareVersion": "6200 series TOF/6500 series Q-TOF (11.0.230.2)"}


def signal_specs(signals):
    return [{"letter": letter, "name": name, "unit": unit, "step_min": 0.01, "values": values}
            for letter, name, unit, values in signals]


@pytest.fixture(scope="module")
def lc_folder(make_folder):
    return make_folder({
        **TYPICAL, "scans": [{"scan_id": 1 + i, "retention_time_min": 0.01 * i, "calibration_id": 2,
                              "profile": {"intensities": [0, 5 + i, 9, 0]}} for i in range(3)],
        "devices": [{"name": "QTOF", "model": "G6546A"}, {"name": "DAD", "model": "G1315D"},
                    {"name": "QuatPump", "model": "G4204A"}],
        "device_files": {
            "DAD1": {"signals": signal_specs(SIGNALS),
                     "spectra": [{"time_min": 0.005 * (i + 1), "values": [0.5 * i, -1.25, 7.0]} for i in range(4)]
                                + [{"time_min": 0.03, "first_nm": 200.0, "step_nm": 4.0, "values": [9.0, 8.0]}]},
            "QuatPump1": {"signals": signal_specs(PUMP)},
        },
        "sample_info": [["Sample Name", 'Shoreline <TLE> & "B"'], ["Sample ID", "7"]],
        "contents": {"facts": ACQUIRED},
    }, name="lc modules.d")


@pytest.fixture(scope="module")
def converted(lc_folder, tarnwick_command, tmp_path_factory):
    out = tmp_path_factory.mktemp("mzml-devices")
    result = {}
    for name, folder in (("lc", lc_folder), ("yellow", str(DATA / "yellow.D"))):
        target = out / f"{name}.mzML"
        run = tarnwick_command("convert", "--quiet", folder, "-o", target)
        assert run.returncode == 0, run.stderr.decode()
        result[name] = (folder, target)
    return result


@pytest.mark.parametrize("name", ["lc", "yellow"])
def test_valid_against_the_schema_and_the_semantic_rules(converted, name):
    _, path = converted[name]
    schema = etree.XMLSchema(etree.parse(str(SCHEMA)))
    assert schema.validate(etree.parse(str(path))), schema.error_log
    assert pyopenms.MzMLFile().isSemanticallyValid(str(path)) == (True, [], [])


@pytest.mark.parametrize("name", ["lc", "yellow"])
def test_every_term_is_current_with_its_official_name(converted, name):
    vocabularies = {"MS": load_psims(), "UO": load_uo()}
    _, path = converted[name]
    for _, element in etree.iterparse(str(path), tag="{%s}cvParam" % NS["m"]):
        a = element.attrib
        for cv_ref, accession, term_name in [(a["cvRef"], a["accession"], a["name"])] + (
                [(a["unitCvRef"], a["unitAccession"], a["unitName"])] if "unitAccession" in a else []):
            term = vocabularies[cv_ref][accession]
            assert (term.name, bool(term.get("is_obsolete"))) == (term_name, False), accession


def test_absorption_spectra_follow_the_ms_spectra(converted):
    folder, path = converted["lc"]
    with tarnwick.open(folder) as run:
        scans = len(run)
        groups = run.wavelength_spectra()
    expected = [(t, g["wavelength_nm"], row) for g in groups for t, row in zip(g["time_sec"], g["values"])]
    assert len(expected) == 5
    with mzml.MzML(str(path), use_index=False) as entries:
        read = list(entries)
    assert len(read) == scans + len(expected)
    assert all("m/z array" in e for e in read[:scans])
    for k, (e, (time_sec, wavelengths, row)) in enumerate(zip(read[scans:], expected)):
        assert (e["index"], e["id"]) == (scans + k, f"detector=DAD1 spectrum={k + 1}")
        assert "absorption spectrum" in e and "profile spectrum" in e and "ms level" not in e
        assert e["scanList"]["scan"][0]["scan start time"] == time_sec
        assert e["wavelength array"].tobytes() == np.asarray(wavelengths, np.float64).tobytes()
        # mAU as absorbance units.
        assert e["intensity array"].tobytes() == (np.asarray(row) / 1000).tobytes()
        assert (e["lowest observed wavelength"], e["highest observed wavelength"]) == (wavelengths[0], wavelengths[-1])
        assert (e["tarnwick.device"], e["tarnwick.unit"]) == ("DAD1", "mAU")
    on_disc = pyopenms.OnDiscMSExperiment()
    assert on_disc.openFile(str(path))
    assert on_disc.getNrSpectra() == scans + len(expected)
    assert [on_disc.getSpectrum(scans + k).getNativeID() for k in range(len(expected))] == [
        f"detector=DAD1 spectrum={k + 1}" for k in range(len(expected))]


def test_signals_become_chromatograms_of_their_types(converted):
    folder, path = converted["lc"]
    with tarnwick.open(folder) as run:
        signals = {f"{s['device']}: {s['name']}": s for s in run.signals()}
        chromatograms = run.chromatograms()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        with mzml.PreIndexedMzML(str(path)) as by_id:
            for i, (id_, (kind, array, unit, factor)) in enumerate(TYPED.items()):
                e = by_id.get_by_id(id_, element_type="chromatogram")
                s = signals[id_]
                assert e["index"] == len(chromatograms) + i
                assert kind in e and e["tarnwick.signal"] == id_ and e["tarnwick.unit"] == s["unit"]
                assert e["time array"].tobytes() == s["time_sec"].tobytes()
                values = s["values"] * factor if factor >= 1 else s["values"] / round(1 / factor)
                assert e[array].tobytes() == values.tobytes(), id_
    doc = etree.parse(str(path))
    arrays = {c.get("id"): [p.get("unitName") for p in c.findall(".//m:binaryDataArray/m:cvParam[@unitName]", NS)]
              for c in doc.findall(".//m:chromatogram", NS)}
    assert {k: v for k, v in arrays.items() if k in TYPED} == {k: ["second", v[2]] for k, v in TYPED.items()}
    on_disc = pyopenms.OnDiscMSExperiment()
    assert on_disc.openFile(str(path))
    assert on_disc.getNrChromatograms() == len(chromatograms) + len(TYPED)
    # What has no chromatogram type is named among the conversion's notes.
    notes = [p.get("value") for p in doc.findall(".//m:processingMethod/m:userParam", NS)
             if p.get("name") == "tarnwick.signal_without_chromatogram_type"]
    assert notes == UNTYPED


def test_the_sample_is_named(converted):
    _, path = converted["lc"]
    doc = etree.parse(str(path))
    (sample,) = doc.findall(".//m:sampleList/m:sample", NS)
    assert sample.get("name") == 'Shoreline <TLE> & "B"'
    assert doc.find(".//m:run", NS).get("sampleRef") == sample.get("id")
    # Without a sample name, no sample list.
    _, yellow = converted["yellow"]
    assert etree.parse(str(yellow)).find(".//m:sampleList", NS) is None


def test_yellow_fid_trace_as_an_ion_current_chromatogram(converted):
    folder, path = converted["yellow"]
    with tarnwick.open(folder) as run:
        (fid,) = run.signals()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        with mzml.PreIndexedMzML(str(path)) as by_id:
            e = by_id.get_by_id("FID1: Signal #1", element_type="chromatogram")
    assert "ion current chromatogram" in e
    assert e["time array"].tobytes() == fid["time_sec"].tobytes()
    assert e["intensity array"].tobytes() == fid["values"].tobytes()


@pytest.mark.parametrize("name", ["lc", "yellow"])
def test_index_points_at_each_element(converted, name):
    _, path = converted[name]
    data = pathlib.Path(path).read_bytes()
    offset = int(re.search(rb"<indexListOffset>(\d+)</indexListOffset>", data).group(1))
    index = etree.fromstring(data[offset:data.index(b"</indexList>") + len(b"</indexList>")])
    for i in index:
        for o in i:
            head = data[int(o.text):int(o.text) + 300]
            assert head.startswith(f"<{i.get('name')} ".encode())
            assert f' id="{o.get("idRef")}"'.encode() in head.split(b">")[0]


@pytest.mark.parametrize("options", [[], ["--centroid", "picked"], ["--ms-level", "1"],
                                     ["--centroid", "picked", "--rt", "0:1"]])
def test_absorption_spectra_are_processed_by_the_conversion_alone(lc_folder, tarnwick_command, tmp_path, options):
    """The MS spectra's centroiding and filters are no processing of the detector's spectra."""
    target = tmp_path / "lc.mzML"
    run = tarnwick_command("convert", "--quiet", *options, lc_folder, "-o", target)
    assert run.returncode == 0, run.stderr.decode()
    doc = etree.parse(str(target))
    assert etree.XMLSchema(etree.parse(str(SCHEMA))).validate(doc)
    assert pyopenms.MzMLFile().isSemanticallyValid(str(target)) == (True, [], [])
    methods = {p.get("id"): [[c.get("name") for c in m.findall("m:cvParam", NS)]
                             for m in p.findall("m:processingMethod", NS)]
               for p in doc.findall(".//m:dataProcessing", NS)}
    spectra = doc.find(".//m:spectrumList", NS)
    default = spectra.get("defaultDataProcessingRef")
    dad = [e for e in spectra.findall("m:spectrum", NS) if e.get("id").startswith("detector=")]
    ms = [e for e in spectra.findall("m:spectrum", NS) if not e.get("id").startswith("detector=")]
    assert len(dad) == 5 and ms
    for e in dad:
        assert methods[e.get("dataProcessingRef", default)] == [["Conversion to mzML"]], e.get("id")
    # The MS spectra keep what they went through; without options that is the conversion alone,
    # and nothing names a processing of its own.
    for e in ms:
        assert (methods[e.get("dataProcessingRef", default)] == [["Conversion to mzML"]]) == (not options)
    assert all(e.get("dataProcessingRef") is None for e in dad) == (not options)
    # pyopenms reads the detector's spectra with the conversion as their processing.
    experiment = pyopenms.MSExperiment()
    pyopenms.MzMLFile().load(str(target), experiment)
    for spectrum in experiment.getSpectra()[len(ms):]:
        assert [list(p.getProcessingActions()) for p in spectrum.getDataProcessing()] == [
            [pyopenms.DataProcessing.ProcessingAction.CONVERSION_MZML]]


def test_the_separation_and_the_acquisition_software(converted, tarnwick_command, tmp_path):
    for name, term in (("lc", ("MS:1002271", "liquid chromatography separation")),
                       ("yellow", ("MS:1002272", "gas chromatography separation"))):
        run = etree.parse(str(converted[name][1])).find(".//m:run", NS)
        assert [(p.get("accession"), p.get("name")) for p in run.findall("m:cvParam", NS)] == [term], name
    # The instrument's centroids name the acquisition software, by the version Contents.xml records.
    target = tmp_path / "yellow.mzML"
    assert tarnwick_command("convert", "--quiet", "--centroid", "vendor", DATA / "yellow.D", "-o", target).returncode == 0
    (software,) = [e for e in etree.parse(str(target)).findall(".//m:software", NS)
                   if e.get("id") == "MassHunter_Data_Acquisition"]
    with tarnwick.open(DATA / "yellow.D") as run:
        assert software.get("version") == run.acquisition_info()["acquisition_software_version"]
    assert software.get("version").startswith("MassHunter GC/MS Acquisition  B.07.06.2704")
