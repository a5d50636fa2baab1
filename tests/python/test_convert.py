"""tarnwick convert: the indexed mzML it writes, read back by independent readers.

Each folder is converted once, some also with --centroid; the tests then check the file against
the mzML 1.1 schema and pyopenms' semantic validator, read every spectrum back through pyteomics
(by native id) and pyopenms (through the file's index) and compare it bit for bit with what
RawReader gives (or a Run's centroid spectra of the same method), and check the index, the
checksum and every controlled-vocabulary term.
"""

import base64
import hashlib
import pathlib
import re
import warnings

import numpy as np
import pyopenms
import pytest
from lxml import etree
from psims.controlled_vocabulary.controlled_vocabulary import load_psims, load_uo
from pyteomics import mzml

from conftest import DATA, REPO, TYPICAL, zero_samples_kept
import tarnwick
from tarnwick import RawReader

SCHEMA = pathlib.Path(pyopenms.__file__).parent / "share" / "OpenMS" / "SCHEMAS" / "mzML_idx_1_10.xsd"
NS = {"m": "http://psi.hupo.org/ms/mzml"}

# The real folders converted here, by name: "magenta" is magenta.D; another one joins as soon as
# the reader opens it. black.D lacks its profiles: it is converted with its instrument's centroids
# only (CENTROID_ONLY).
REAL_FOLDERS = ["magenta", "cyan", "copper", "yellow", "silver", "masshunter",
                *(f"icp-7700.b/{i}.d" for i in range(1, 6)), *(f"icp-8900.b/{i:03}.d" for i in range(1, 6))]
CENTROID_ONLY = ["black"]


def real_folder(name):
    return DATA / (name if name.endswith(".d") else f"{name}.d" if name == "masshunter" else f"{name}.D")


PROFILE = {"intensities": [0, 5, 9, 0, 3, 0]}
GENERATED = {
    "realistic rle": lambda make, realistic: realistic(4, 3000),
    "realistic lzf": lambda make, realistic: realistic(3, 2000, form="lzf", seed=5),
    # The 284-byte layout: scan windows, MS2 with precursors, both centroid formats, an empty
    # spectrum, an unrecognised polarity and an empty profile block that yields its centroids.
    "q-tof mixed": lambda make, realistic: make({
        **TYPICAL, "stride": 284,
        "devices": [{"name": "QTOF", "model": "G6530B"}],
        "contents": {"acquired_time": "2021-03-04T05:06:07.25+01:00"},
        "scans": [
            {"scan_id": 11, "retention_time_min": 1.25, "calibration_id": 2, "profile": PROFILE,
             "min_x": 100.5, "max_x": 1700.25},
            {"scan_id": 12, "retention_time_min": 1.5, "ms_level": 2, "ion_polarity": 1,
             "target_mz": 450.2, "collision_energy": 25.5,
             "centroid": {"format": 3, "mz": [150.5, 300.25, 450.125], "intensities": [10, 30, 20]}},
            {"scan_id": 13, "retention_time_min": 1.75, "calibration_id": 2, "ion_polarity": 2,
             "centroid": {"format": 2, "flight_times": [40000.5, 50000.25], "intensities": [7, 8]}},
            {"scan_id": 14, "retention_time_min": 2.0},
            {"scan_id": 15, "retention_time_min": 2.25, "calibration_id": 2,
             "profile": {"intensities": []},
             "centroid": {"format": 3, "mz": [200.0], "intensities": [5]}},
        ],
    }, name="q-tof mixed.d"),
    # Multiple-reaction monitoring on a triple quadrupole: precursors named by channel, no MS1.
    "triple quadrupole": lambda make, realistic: make({
        "stride": 196,
        "devices": [{"name": "TandemQuadrupole", "model": "G6410A"}],
        "scans": [
            {"scan_id": 1, "ms_level": 2, "mrm_channel_id": 12, "retention_time_min": 0.5,
             "centroid": {"format": 3, "mz": [120.5], "intensities": [1000]}},
            {"scan_id": 2, "ms_level": 2, "mrm_channel_id": 13, "retention_time_min": 0.75,
             "centroid": {"format": 3, "mz": [85.25, 99.0], "intensities": [40, 50]}},
        ],
    }),
    # ICP-MS in two time segments: carbon on one quadrupole, then arsenic shifted by oxygen in MS/MS.
    "icp-ms segments": lambda make, realistic: make({"icp": {
        "segments": [{"id": 1, "masses": [{"index": 1, "product": 12}, {"index": 2, "product": 13}],
                      "names": [[1, "C"], [2, "C"]]},
                     {"id": 2, "scan_type": "MS_MS", "masses": [{"index": 1, "product": 91, "precursor": 75}],
                      "names": [[1, "As"]]}],
        "scans": [{"segment": 1 + i // 3, "time": 0.01 * (i + 1), "channels": [1, 2] if i < 3 else [1],
                   "counts": [100 + i, 5] if i < 3 else [40 + i]} for i in range(6)],
    }}),
}
FOLDERS = REAL_FOLDERS + list(GENERATED)
# Conversions with --centroid: "folder/method".
CENTROID = ["copper/vendor", "copper/picked", "magenta/picked", "cyan/auto", "yellow/auto", "q-tof mixed/auto",
            "realistic lzf/picked", "triple quadrupole/vendor", "silver/auto", "black/vendor",
            "icp-7700.b/1.d/vendor", "masshunter/picked"]
# Conversions with filters: "folder/label" -> (centroid method or None, the command's options); each
# file must pass every check an unfiltered one does.
FILTERED = {
    "q-tof mixed/msms": (None, ["--ms-level", "2-"]),
    "q-tof mixed/rt-polarity": (None, ["--rt", "70:130", "--polarity", "+"]),
    "yellow/rt": (None, ["--ms-level", "1", "--rt", "60:120.5"]),
    "copper/keep-flanking": (None, ["--zero-samples", "keep-flanking"]),
    "realistic rle/remove": (None, ["--zero-samples", "remove", "--rt", ":31"]),
    "copper/picked-keep-flanking": ("picked", ["--zero-samples", "keep-flanking"]),
    "silver/negative": (None, ["--polarity", "-"]),
}
CASES = FOLDERS + CENTROID + list(FILTERED)

# The analyzer term of each analyzer the reader reports.
ANALYZER_TERMS = {"tofms": "MS:1000084", "tqms": "MS:1000081", "sqms": "MS:1000081"}
# The reader's instrument term when Devices.xml names no model is filed under MS:1000461, an
# obsolete term ("additional description"): the mzML names the vendor's generic model instead and
# keeps the reader's text beside it.
FALLBACK, GENERIC_MODEL = "MS:1000461", "MS:1000490"


@pytest.fixture(scope="module")
def converted(magenta, make_folder, make_realistic, tarnwick_command, tmp_path_factory):
    """name -> (folder, mzML path), each folder converted once."""
    out = tmp_path_factory.mktemp("mzml")
    folders = {name: str(real_folder(name)) for name in REAL_FOLDERS}
    folders.update({name: make(make_folder, make_realistic) for name, make in GENERATED.items()})
    conversions = [(name, folder, []) for name, folder in folders.items()]
    folders.update({name: str(real_folder(name)) for name in CENTROID_ONLY})
    for case in CENTROID:
        name, method = case.rsplit("/", 1)
        conversions.append((case, folders[name], ["--centroid", method]))
    for case, (method, options) in FILTERED.items():
        conversions.append((case, folders[case.split("/")[0]], (["--centroid", method] if method else []) + options))
    result = {}
    for i, (name, folder, options) in enumerate(conversions):
        target = out / f"{i}.mzML"
        run = tarnwick_command("convert", "--quiet", *options, folder, "-o", target)
        assert run.returncode == 0, run.stderr.decode()
        result[name] = (folder, target)
    return result


def expected_spectra(name, folder):
    """What a converted file holds: RawReader's spectra, or with --centroid a Run's centroid spectra
    of the same method; for a filtered conversion, those the filters select, their zero samples
    dropped (filtered() works them out on its own)."""
    method = name.rsplit("/", 1)[1] if name in CENTROID else FILTERED.get(name, (None,))[0]
    if method:
        with tarnwick.open(folder) as run:
            spectra = [run.spectrum(i, centroid=method) for i in range(len(run))]
    else:
        reader = RawReader(folder)
        spectra = [reader.read_spectrum(i) for i in range(reader.scan_count)]
    return filtered(spectra, FILTERED[name][1]) if name in FILTERED else spectra


class Filtered:
    """A spectrum with its peaks replaced, every other property its own."""

    def __init__(self, spectrum, keep):
        self._spectrum = spectrum
        self.mz = np.asarray(spectrum.mz, dtype=np.float64)[keep]
        self.intensity = np.asarray(spectrum.intensity, dtype=np.float32)[keep]

    def __getattr__(self, name):
        return getattr(self._spectrum, name)

    def __len__(self):
        return len(self.mz)


def filtered(spectra, options):
    """The spectra a conversion with these command options holds, by their own reading."""
    given = dict(zip(options[::2], options[1::2]))
    levels = given.get("--ms-level")
    start, _, end = given.get("--rt", ":").partition(":")
    polarity = {"+": "positive", "-": "negative"}.get(given.get("--polarity"))
    zeros = given.get("--zero-samples")
    out = []
    for s in spectra:
        if levels == "2-" and s.ms_level < 2 or levels == "1" and s.ms_level != 1:
            continue
        if start and s.retention_time_sec < float(start) or end and s.retention_time_sec > float(end):
            continue
        if polarity and s.polarity != polarity:
            continue
        if zeros and s.scan_mode == "profile":
            s = Filtered(s, zero_samples_kept(s.intensity, zeros))
        out.append(s)
    return out


def absorption_spectra(folder):
    """How many DAD spectra the folder's modules recorded."""
    with tarnwick.open(folder) as run:
        return sum(len(d["time_sec"]) for d in run.wavelength_spectra())


def expected_chromatograms(name, folder):
    """The reader's chromatograms. A conversion to the instrument's centroids takes them from those
    centroids, which give the same where the profiles can be read (the TIC and base peak are the
    ones the scans record); black.D has no profiles: its TIC and BPC are those of its centroids."""
    if name not in CENTROID or name.rsplit("/", 1)[0] not in CENTROID_ONLY:
        return RawReader(folder).read_chromatograms()
    ms1 = [s for s in expected_spectra(name, folder) if s.ms_level == 1]
    times = np.asarray([s.retention_time_sec for s in ms1], dtype=np.float32).tolist()
    return [{"index": index, "id": id_, "chromatogram_type": {"accession": accession, "name": term},
             "precursor_mz": None, "product_mz": None, "time_sec": times,
             "intensity": np.asarray(values, dtype=np.float32).tolist()}
            for index, (id_, accession, term, values) in enumerate([
                ("TIC", "MS:1000235", "total ion current chromatogram", [s.total_ion_current for s in ms1]),
                ("BPC", "MS:1000628", "basepeak chromatogram", [s.base_peak_intensity or 0.0 for s in ms1])])]


@pytest.fixture(scope="module")
def vocabularies():
    return {"MS": load_psims(), "UO": load_uo()}


def preindexed(path):
    # pyteomics cannot take an index list that ends within lxml's first read and then builds its
    # own; the offsets are checked by pyopenms and by test_index_points_at_each_element.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return mzml.PreIndexedMzML(str(path))


def bits(values, dtype):
    return np.asarray(values, dtype=dtype).tobytes()


@pytest.mark.parametrize("name", CASES)
def test_valid_against_the_schema_and_the_semantic_rules(converted, name):
    _, path = converted[name]
    schema = etree.XMLSchema(etree.parse(str(SCHEMA)))
    assert schema.validate(etree.parse(str(path))), schema.error_log
    valid, errors, warns = pyopenms.MzMLFile().isSemanticallyValid(str(path))
    assert (valid, errors, warns) == (True, [], [])


def precursor_of(entry):
    """(selected or isolation m/z, collision energy) of a pyteomics spectrum's precursor."""
    precursor = entry["precursorList"]["precursor"][0]
    ions = precursor.get("selectedIonList", {}).get("selectedIon", [{}])
    return ions[0].get("selected ion m/z"), precursor["activation"].get("collision energy")


def check_spectrum(e, s, i):
    """One spectrum as pyteomics reads it against the reader's."""
    assert (e["index"], e["id"], e["defaultArrayLength"]) == (i, s.native_id, len(s))
    assert e["m/z array"].dtype == np.float64 and e["intensity array"].dtype == np.float32
    assert e["m/z array"].tobytes() == bits(s.mz, np.float64), s.native_id
    assert e["intensity array"].tobytes() == bits(s.intensity, np.float32), s.native_id
    assert e["ms level"] == s.ms_level
    assert ("MSn spectrum" if s.ms_level >= 2 else "MS1 spectrum") in e
    assert f"{s.scan_mode} spectrum" in e
    polarities = {p for p in ("positive", "negative") if f"{p} scan" in e}
    assert polarities == ({s.polarity} if s.polarity else set())
    scan = e["scanList"]["scan"][0]
    assert scan["scan start time"] == s.retention_time_sec
    assert e["total ion current"] == s.total_ion_current
    assert e.get("base peak m/z") == s.base_peak_mz
    assert e.get("base peak intensity") == s.base_peak_intensity
    assert e.get("lowest observed m/z") == (min(s.mz) if len(s) else None)
    assert e.get("highest observed m/z") == (max(s.mz) if len(s) else None)
    window = scan.get("scanWindowList", {}).get("scanWindow", [{}])[0]
    assert (window.get("scan window lower limit"), window.get("scan window upper limit")) == (
        (s.low_mz, s.high_mz) if s.low_mz is not None and s.high_mz is not None else (None, None))
    if s.precursor:
        assert precursor_of(e) == (s.precursor["target_mz"], s.precursor["collision_energy"])
    else:
        assert "precursorList" not in e
    for key, value in s.extra.items():
        assert str(e[key]).removesuffix(".0") == value


@pytest.mark.parametrize("name", CASES)
def test_every_spectrum_reads_back_as_the_reader_gives_it(converted, name):
    folder, path = converted[name]
    spectra = expected_spectra(name, folder)
    # Every spectrum in document order; then indexed access by native id. pyteomics falls back to
    # parsing from the start for an element smaller than lxml's read (yellow's are), which makes
    # each look-up linear in the file: a few positions suffice for the large folders.
    # A folder's DAD spectra follow its MS spectra (test_convert_devices.py checks them).
    dad = absorption_spectra(folder)
    with mzml.MzML(str(path), use_index=False) as entries:
        read = 0
        for i, e in enumerate(entries):
            if i < len(spectra):
                check_spectrum(e, spectra[i], i)
            else:
                assert e["id"].startswith("detector="), e["id"]
            read += 1
    assert read == len(spectra) + dad
    n = len(spectra)
    with preindexed(path) as by_id:
        for i in range(n) if n <= 50 else sorted({0, 1, n // 2, n - 2, n - 1}):
            check_spectrum(by_id.get_by_id(spectra[i].native_id), spectra[i], i)

    # The same spectra through pyopenms, which seeks to each by the file's index.
    on_disc = pyopenms.OnDiscMSExperiment()
    assert on_disc.openFile(str(path))
    assert on_disc.getNrSpectra() == n + dad
    for i, s in enumerate(spectra):
        spectrum = on_disc.getSpectrum(i)
        mz, intensity = spectrum.get_peaks()
        assert spectrum.getNativeID() == s.native_id
        assert bits(mz, np.float64) == bits(s.mz, np.float64)
        assert bits(intensity, np.float32) == bits(s.intensity, np.float32)


@pytest.mark.parametrize("name", CASES)
def test_chromatograms_are_the_readers(converted, name):
    folder, path = converted[name]
    expected = expected_chromatograms(name, folder)
    with preindexed(path) as by_id:
        for c in expected:
            e = by_id.get_by_id(c["id"], element_type="chromatogram")
            assert e["index"] == c["index"]
            assert c["chromatogram_type"]["name"] in e
            assert e["time array"].tobytes() == bits(c["time_sec"], np.float32)
            assert e["intensity array"].tobytes() == bits(c["intensity"], np.float32)
            # A selected ion's m/z is the precursor's isolation window target; MS/MS adds the product's.
            for key, element in (("precursor_mz", "precursor"), ("product_mz", "product")):
                window = e.get(element, [{}])
                window = (window[0] if isinstance(window, list) else window).get("isolationWindow", {})
                assert window.get("isolation window target m/z") == c[key], (c["id"], key)
    data = pathlib.Path(path).read_bytes()
    # After them, a chromatogram per signal of the folder's modules that has a chromatogram type
    # (yellow's FID, masshunter's temperatures; see test_convert_devices.py).
    with tarnwick.open(folder) as run:
        signals = {f"{s['device']}: {s['name']}" for s in run.signals()}
    ids = [c.get("id") for c in etree.fromstring(data).iterfind(".//m:chromatogram", NS)]
    assert ids[:len(expected)] == [c["id"] for c in expected]
    assert set(ids[len(expected):]) <= signals
    if name.startswith("yellow"):
        assert len(ids) == len(expected) + len(signals)


# The unit of each chromatogram's intensities: an ICP-MS channel's trace is in counts per second
# where its channels have accumulation times (the real runs; the generated folder gives none).
TRACE_UNITS = {"silver": "MS:1000814", "icp-7700.b/1.d": "MS:1000814", "icp-8900.b/001.d": "MS:1000814",
               "icp-7700.b/1.d/vendor": "MS:1000814", "icp-ms segments": "MS:1000131"}


@pytest.mark.parametrize("name", TRACE_UNITS)
def test_icp_ms_traces_say_their_unit(converted, name):
    _, path = converted[name]
    units = {}
    for c in etree.parse(str(path)).iterfind(".//m:chromatogram", NS):
        array = c.find("m:binaryDataArrayList/m:binaryDataArray[2]/m:cvParam[@accession='MS:1000515']", NS)
        units[c.get("id")] = (array.get("unitAccession"), array.get("unitName"))
    names = {"MS:1000814": "counts per second", "MS:1000131": "number of detector counts"}
    traces = [i for i in units if i.startswith("SIC ")]
    assert traces and all(units[i] == (TRACE_UNITS[name], names[TRACE_UNITS[name]]) for i in traces), units
    assert all(units[i] == ("MS:1000131", "number of detector counts") for i in units if i in ("TIC", "BPC"))


@pytest.mark.parametrize("name", CASES)
def test_index_points_at_each_element_and_the_checksum_verifies(converted, name):
    folder, path = converted[name]
    data = pathlib.Path(path).read_bytes()
    offset = int(re.search(rb"<indexListOffset>(\d+)</indexListOffset>", data).group(1))
    assert data[offset:].startswith(b"<indexList ")
    index = etree.fromstring(data[offset:data.index(b"</indexList>") + len(b"</indexList>")])
    entries = {i.get("name"): [(o.get("idRef"), int(o.text)) for o in i] for i in index}
    native_ids = [s.native_id for s in expected_spectra(name, folder)]
    refs = [ref for ref, _ in entries.get("spectrum", [])]
    assert refs[:len(native_ids)] == native_ids and len(refs) == len(native_ids) + absorption_spectra(folder)
    for kind, refs in entries.items():
        for ref, at in refs:
            head = data[at:at + 200]
            assert head.startswith(f"<{kind} ".encode()), (kind, ref)
            assert f' id="{ref}"'.encode() in head.split(b">")[0]
    end = data.index(b"<fileChecksum>") + len(b"<fileChecksum>")
    digest = re.match(rb"([0-9a-f]{40})</fileChecksum>\n</indexedmzML>\n$", data[end:]).group(1)
    assert hashlib.sha1(data[:end]).hexdigest().encode() == digest


@pytest.mark.parametrize("name", CASES)
def test_every_term_is_a_current_term_with_its_official_name(converted, vocabularies, name):
    _, path = converted[name]
    seen = set()
    for _, element in etree.iterparse(str(path), tag="{%s}cvParam" % NS["m"]):
        a = element.attrib
        seen.add((a["cvRef"], a["accession"], a["name"]))
        if "unitAccession" in a:
            seen.add((a["unitCvRef"], a["unitAccession"], a["unitName"]))
        element.clear()
    for cv_ref, accession, name_ in sorted(seen):
        assert accession.startswith(cv_ref + ":")
        term = vocabularies[cv_ref][accession]
        assert term.name == name_, accession
        assert not term.get("is_obsolete"), accession


def test_every_term_the_writer_knows_is_current(vocabularies):
    table = (REPO / "mzml" / "include" / "mzml" / "cv.hpp").read_text()
    terms = re.findall(r'Term k\w+\{"((MS|UO):\d+)", "([^"]+)"\}', table)
    assert len(terms) > 50
    for accession, cv_ref, name in terms:
        term = vocabularies[cv_ref][accession]
        assert (term.name, bool(term.get("is_obsolete"))) == (name, False), accession


@pytest.mark.parametrize("name", CASES)
def test_run_description(converted, name):
    folder, path = converted[name]
    with tarnwick.open(folder) as run:
        info = run.run_info()
    doc = etree.parse(str(path))
    config = doc.find(".//m:instrumentConfiguration", NS)
    instrument = info["instrument"]
    fallback = instrument["accession"] == FALLBACK
    assert [p.get("accession") for p in config.findall("m:cvParam", NS)] == [
        GENERIC_MODEL if fallback else instrument["accession"]]
    assert [(p.get("name"), p.get("value")) for p in config.findall("m:userParam", NS)] == (
        [("tarnwick.instrument", instrument["name"])] if fallback else [])
    # The analyzer of the first spectrum written, or of the folder's first where none is (a filter
    # that selects nothing).
    written = expected_spectra(name, folder)
    with tarnwick.open(folder) as run:
        first = written[0] if written else run[0]
    analyzer = ANALYZER_TERMS[first.analyzer]
    assert [a.get("accession") for a in config.findall("m:componentList/m:analyzer/m:cvParam", NS)] == [analyzer]

    files = doc.findall(".//m:sourceFile", NS)
    acq = pathlib.Path(folder) / "AcqData"
    # ICP-MS channel masses come from beside AcqData; everything else is in it.
    where = {f.get("name"): (pathlib.Path(folder) if f.get("name") == "MSTS_XAddition.xml" else acq) for f in files}
    assert all((directory / name).is_file() for name, directory in where.items())
    assert "MSScan.bin" in where
    for f in files:
        directory = where[f.get("name")]
        assert f.get("location") == directory.absolute().as_uri()
        sha1 = f.find("m:cvParam[@accession='MS:1000569']", NS).get("value")
        assert sha1 == hashlib.sha1((directory / f.get("name")).read_bytes()).hexdigest()
    assert doc.find(".//m:run", NS).get("startTimeStamp") == info["start_timestamp"]


@pytest.mark.parametrize("batch", ["icp-7700.b", "icp-8900.b"])
def test_a_real_batch_converts_to_the_checked_files_of_its_runs(converted, tarnwick_command, tmp_path, batch):
    # A batch stands for its runs: each file is byte for byte the one its run's own conversion
    # gives, which every test above checks.
    done = tarnwick_command("convert", "--quiet", DATA / batch, "-o", tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    runs = sorted(name for name in REAL_FOLDERS if name.startswith(batch + "/"))
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"{run.split('/')[1][:-2]}.mzML" for run in runs]
    for run in runs:
        assert (tmp_path / f"{run.split('/')[1][:-2]}.mzML").read_bytes() == converted[run][1].read_bytes(), run


def test_named_instruments(converted):
    # Devices.xml naming a known model and the device: its own model term and analyzer.
    for name, model, analyzer in [("q-tof mixed", "MS:1002787", "MS:1000084"),
                                  ("triple quadrupole", "MS:1003526", "MS:1000081")]:
        config = etree.parse(str(converted[name][1])).find(".//m:instrumentConfiguration", NS)
        assert config.find("m:cvParam", NS).get("accession") == model
        assert config.find("m:componentList/m:analyzer/m:cvParam", NS).get("accession") == analyzer


def zlib_levels(path):
    """The FLEVEL field of each binary array's zlib header, by array term: 0 for level 1, 1 for 2
    to 5, 2 for 6, 3 above."""
    levels = {}
    for array in etree.parse(str(path)).iterfind(".//m:binaryDataArray", NS):
        term = next(cv.get("name") for cv in array.iterfind("m:cvParam", NS) if cv.get("name").endswith(" array"))
        levels.setdefault(term, set()).add(base64.b64decode(array.find("m:binary", NS).text or "")[1] >> 6)
    return levels


def test_compression_levels_change_the_size_and_no_value(converted, tarnwick_command, tmp_path):
    folder, default = converted["realistic lzf"]
    assert zlib_levels(default) == {"m/z array": {1}, "intensity array": {0}, "time array": {0}}
    sizes = {}
    for level, flevel in [(1, 0), (12, 3)]:
        path = tmp_path / f"{level}.mzML"
        run = tarnwick_command("convert", "-q", "--compression-level", level, folder, "-o", path)
        assert run.returncode == 0, run.stderr.decode()
        assert set().union(*zlib_levels(path).values()) == {flevel}
        sizes[level] = path.stat().st_size
        with preindexed(path) as a, preindexed(default) as b:
            for x, y in zip(a, b, strict=True):
                assert x["id"] == y["id"]
                assert x["m/z array"].tobytes() == y["m/z array"].tobytes()
                assert x["intensity array"].tobytes() == y["intensity array"].tobytes()
    assert sizes[12] < default.stat().st_size < sizes[1]


def test_uncompressed_arrays_hold_the_same_values(converted, tarnwick_command, tmp_path):
    folder, compressed = converted["q-tof mixed"]
    plain = tmp_path / "plain.mzML"
    assert tarnwick_command("convert", "-q", "--no-compress", folder, "-o", plain).returncode == 0
    text = plain.read_text()
    assert "zlib compression" not in text and text.count('name="no compression"') == 2 * (5 + 2)
    with preindexed(plain) as a, preindexed(compressed) as b:
        for x, y in zip(a, b):
            assert x["id"] == y["id"]
            assert x["m/z array"].tobytes() == y["m/z array"].tobytes()
            assert x["intensity array"].tobytes() == y["intensity array"].tobytes()


# ---- centroid spectra ------------------------------------------------------------------------

# The processing of each kind of centroids: its id, and its steps in order as (software's term,
# the step's terms).
INSTRUMENT_CENTROIDS = ("instrument_centroids", [("MS:1000678", ["MS:1000035"]), ("MS:1000799", ["MS:1000544"])])
PICKED_CENTROIDS = ("tarnwick_peak_picking", [("MS:1000799", ["MS:1000544"]), ("MS:1000799", ["MS:1000035"])])


def processing_of(doc):
    """dataProcessing id -> [(its software's term, [its terms])] in order, and its user params."""
    software = {s.get("id"): s.find("m:cvParam", NS).get("accession") for s in doc.iterfind(".//m:software", NS)}
    steps, notes = {}, {}
    for dp in doc.iterfind(".//m:dataProcessing", NS):
        methods = sorted(dp.findall("m:processingMethod", NS), key=lambda m: int(m.get("order")))
        assert [int(m.get("order")) for m in methods] == list(range(len(methods)))
        steps[dp.get("id")] = [(software[m.get("softwareRef")], [p.get("accession") for p in m.findall("m:cvParam", NS)])
                               for m in methods]
        notes[dp.get("id")] = [{p.get("name"): p.get("value") for p in m.findall("m:userParam", NS)} for m in methods]
    return steps, notes


@pytest.mark.parametrize("name", CENTROID)
def test_centroid_files_say_how_each_spectrums_centroids_were_made(converted, name):
    folder, path = converted[name]
    made = [s.extra["tarnwick.centroid"] for s in expected_spectra(name, folder)]
    kinds = {"vendor": INSTRUMENT_CENTROIDS, "picked": PICKED_CENTROIDS}
    # The kind more spectra have is the list's default (the instrument's on a tie).
    order = sorted(set(made), key=lambda kind: (-made.count(kind), kind != "vendor"))
    doc = etree.parse(str(path))
    steps, notes = processing_of(doc)
    assert steps == {"conversion": [("MS:1000799", ["MS:1000544"])], **{kinds[k][0]: kinds[k][1] for k in order}}
    assert list(steps) == ["conversion"] + [kinds[k][0] for k in order]
    software = [s.find("m:cvParam", NS).get("accession") for s in doc.iterfind(".//m:software", NS)]
    assert software == ["MS:1000799"] + (["MS:1000678"] if "vendor" in made else [])
    if "picked" in made:
        picker = notes["tarnwick_peak_picking"][1]
        assert picker["tarnwick.centroid"] == "picked"
        assert (picker["tarnwick.picker.signal_to_noise"], picker["tarnwick.picker.min_intensity"]) == ("5", "0")
    if "vendor" in made:
        assert notes["instrument_centroids"][0]["tarnwick.centroid"] == "vendor"
    # Every conversion step carries the conversion's notes.
    assert len({str(sorted(n[[t for _, t in s].index(["MS:1000544"])].items()))
                for n, s in zip(notes.values(), steps.values())}) == 1
    assert "MS:1000127" in [c.get("accession") for c in doc.iterfind(".//m:fileContent/m:cvParam", NS)]
    spectrum_list = doc.find(".//m:spectrumList", NS)
    assert spectrum_list.get("defaultDataProcessingRef") == kinds[order[0]][0]
    # The MS spectra; a folder's DAD spectra follow them.
    refs = [e.get("dataProcessingRef") for e in spectrum_list.iterfind("m:spectrum", NS)][:len(made)]
    assert refs == [None if kind == order[0] else kinds[kind][0] for kind in made]
    chromatograms = doc.find(".//m:chromatogramList", NS)
    assert chromatograms is None or chromatograms.get("defaultDataProcessingRef") == "conversion"


@pytest.mark.parametrize("name", ["copper/picked", "q-tof mixed/auto", "realistic lzf/picked", "yellow/auto"])
def test_centroid_files_do_not_depend_on_the_number_of_threads(converted, tarnwick_command, tmp_path, name):
    folder, default = converted[name]
    method = name.split("/")[1]
    for threads in (0, 1, 3):
        path = tmp_path / f"{threads}.mzML"
        run = tarnwick_command("convert", "-q", "--centroid", method, "--threads", threads, folder, "-o", path)
        assert run.returncode == 0, run.stderr.decode()
        assert path.read_bytes() == default.read_bytes(), threads


def test_centroid_files_are_far_smaller_than_profile_files(converted):
    sizes = {name: path.stat().st_size for name, (_, path) in converted.items()}
    assert sizes["copper/vendor"] < sizes["copper"] / 20
    assert sizes["copper/picked"] < sizes["copper"] / 5
    assert sizes["magenta/picked"] < sizes["magenta"] / 5


def test_vendor_centroids_of_a_folder_without_them_fail_before_anything_is_written(converted, tarnwick_command,
                                                                                    tmp_path):
    folder, _ = converted["q-tof mixed"]
    target = tmp_path / "out.mzML"
    run = tarnwick_command("convert", "--centroid", "vendor", folder, "-o", target)
    assert run.returncode == 5
    assert run.stderr.decode().splitlines()[-1] == (
        f'tarnwick: cannot convert "{folder}": vendor parser error: scanId=11: centroid block: parse error: '
        "the scan has no centroid block (--centroid auto picks the peaks of scans without one)")
    assert list(tmp_path.iterdir()) == []
    run = tarnwick_command("convert", "--centroid", "sometimes", folder, "-o", target)
    assert run.returncode == 2 and b"--centroid" in run.stderr


# ---- filters and numpress --------------------------------------------------------------------

FILTER_STEPS = {"--ms-level": "tarnwick.filter.ms_level", "--rt": "tarnwick.filter.retention_time_sec",
                "--polarity": "tarnwick.filter.polarity"}


@pytest.mark.parametrize("name", list(FILTERED))
def test_filtered_files_say_what_was_done_after_every_other_step(converted, name):
    _, path = converted[name]
    given = dict(zip(FILTERED[name][1][::2], FILTERED[name][1][1::2]))
    # The selection's step, then the zero samples'; both by tarnwick, last in each processing.
    expected_steps, expected_notes = [], []
    if set(given) & set(FILTER_STEPS):
        expected_steps.append(("MS:1000799", ["MS:1001486"]))
        expected_notes.append({FILTER_STEPS[k]: v for k, v in given.items() if k in FILTER_STEPS})
    if "--zero-samples" in given:
        expected_steps.append(("MS:1000799", ["MS:1000594"]))
        expected_notes.append({"tarnwick.filter.zero_samples": given["--zero-samples"]})
    doc = etree.parse(str(path))
    steps, notes = processing_of(doc)
    assert steps.pop("conversion") == [("MS:1000799", ["MS:1000544"])]  # the chromatograms' alone
    assert steps and all(s[-len(expected_steps):] == expected_steps for s in steps.values())
    assert all(n[-len(expected_notes):] == expected_notes for n in notes.values() if n is not notes["conversion"])
    assert doc.find(".//m:spectrumList", NS).get("defaultDataProcessingRef") in steps


NUMPRESS = {"linear": ("MS:1002746", None), "linear,pic": ("MS:1002746", "MS:1002747"),
            "slof": (None, "MS:1002748")}


@pytest.mark.parametrize("choice", list(NUMPRESS))
@pytest.mark.parametrize("compress", [True, False])
def test_numpress_reads_back_within_its_error_through_both_readers(converted, vocabularies, tarnwick_command,
                                                                   tmp_path, choice, compress):
    folder, _ = converted["realistic lzf"]
    path = tmp_path / "numpress.mzML"
    options = [] if compress else ["--no-compress"]
    run = tarnwick_command("convert", "-q", "--numpress", choice, *options, folder, "-o", path)
    assert run.returncode == 0, run.stderr.decode()
    schema = etree.XMLSchema(etree.parse(str(SCHEMA)))
    assert schema.validate(etree.parse(str(path))), schema.error_log
    assert pyopenms.MzMLFile().isSemanticallyValid(str(path)) == (True, [], [])
    # The arrays' terms: numpress (followed by zlib), decoded to 64-bit floats; the chromatograms'
    # arrays stay exact.
    mz_term, intensity_term = NUMPRESS[choice]
    if not compress:
        mz_term = mz_term and vocabularies["MS"][mz_term].name.replace(" followed by zlib compression", "")
        intensity_term = intensity_term and vocabularies["MS"][intensity_term].name.replace(
            " followed by zlib compression", "")
    doc = etree.parse(str(path))
    for array in doc.iterfind(".//m:spectrum//m:binaryDataArray", NS):
        terms = {cv.get("name"): cv.get("accession") for cv in array.iterfind("m:cvParam", NS)}
        expected = mz_term if "m/z array" in terms else intensity_term
        if expected is None:
            assert ("zlib compression" if compress else "no compression") in terms
        else:
            assert expected in terms.values() or expected in terms
            assert "64-bit float" in terms
    for array in doc.iterfind(".//m:chromatogram//m:binaryDataArray", NS):
        assert "32-bit float" in {cv.get("name") for cv in array.iterfind("m:cvParam", NS)}
    notes = processing_of(doc)[1]["conversion"][0]
    assert (notes.get("tarnwick.numpress.mz"), notes.get("tarnwick.numpress.intensity")) == (
        "linear" if "linear" in choice else None, next((c for c in ("pic", "slof") if c in choice), None))

    reader = RawReader(folder)
    on_disc = pyopenms.OnDiscMSExperiment()
    assert on_disc.openFile(str(path))
    with mzml.MzML(str(path)) as entries:
        for i, e in enumerate(entries):
            s = reader.read_spectrum(i)
            mz, intensity = np.asarray(s.mz), np.asarray(s.intensity, dtype=np.float64)
            openms_mz, openms_intensity = on_disc.getSpectrum(i).get_peaks()
            for got_mz, got_intensity in ((e["m/z array"], e["intensity array"]), (openms_mz, openms_intensity)):
                if "linear" in choice:  # at most 0.5 / F, F about 2^31 / 1800 here
                    assert np.abs(got_mz - mz).max() <= 1e-6
                else:
                    assert got_mz.tobytes() == mz.tobytes()
                if "pic" in choice:  # the counts are whole numbers: exact
                    assert np.array_equal(got_intensity, intensity)
                elif "slof" in choice:  # relative error of v + 1 at most exp(0.5 / F) - 1
                    fixed_point = np.floor(65535 / max(1.0, np.log1p(intensity).max()))
                    bound = np.expm1(0.5 / fixed_point) * (intensity + 1) + 2.0**-23 * intensity  # pyopenms: float32
                    assert (np.abs(got_intensity - intensity) <= bound).all()
                else:
                    assert np.array_equal(got_intensity, intensity)
    if compress:
        assert path.stat().st_size < converted["realistic lzf"][1].stat().st_size


@pytest.mark.parametrize("args, message", [
    (["--ms-level", "0"], "--ms-level: invalid MS levels \"0\": levels count from 1 and a range from its lower end"),
    (["--rt", "5"], "--rt: invalid retention-time range \"5\": expected START:END in seconds"),
    (["--polarity", "both"], "--polarity: invalid polarity \"both\": expected + (positive) or - (negative)"),
    (["--zero-samples", "all"], "--zero-samples: invalid zero-samples mode \"all\""),
    (["--numpress", "pic,slof"], "--numpress: invalid numpress \"pic,slof\""),
    (["--numpress", "linear", "--to", "mgf"], "--numpress: numpress is an encoding of mzML's arrays"),
])
def test_bad_filters_are_usage_errors_before_anything_is_written(converted, tarnwick_command, tmp_path, args, message):
    folder, _ = converted["q-tof mixed"]
    run = tarnwick_command("convert", *args, folder, "-o", tmp_path / "out")
    assert run.returncode == 2
    assert run.stderr.decode().startswith("tarnwick: " + message)
    assert list(tmp_path.iterdir()) == []
