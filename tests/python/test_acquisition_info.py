"""Run.acquisition_info(): what Contents.xml says of the acquisition (decoded beside its codes,
with the file's own texts) and the worklist of Worklist.xml, on the real folders against what
they record and on generated files for each code, each damage and a missing file; and the same
facts in `tarnwick info`."""

import json
import shutil

import pytest

import tarnwick

from conftest import DATA, TYPICAL

ONE_SCAN = {**TYPICAL, "scans": [{"scan_id": 1, "retention_time_min": 0.1, "calibration_id": 2,
                                  "profile": {"intensities": [0, 5, 0]}}]}
KEYS = ["acquired_time", "status", "status_code", "instrument_name", "measurement_type", "measurement_type_code",
        "separation_technique", "separation_technique_code", "total_run_duration_sec",
        "acquisition_software_version", "contents", "worklist"]
NOTHING = {**dict.fromkeys(KEYS), "contents": {}}


def info_of(path):
    with tarnwick.open(path) as run:
        return run.acquisition_info(), run.run_info()


# ---- The real folders -------------------------------------------------------------------------

# What tests/data/README.md and the files themselves record: status, run duration, separation,
# software, the worklist's sample and vial.
REAL = {
    "black.D": {"status": "ended", "status_code": 2, "total_run_duration_sec": 50.5,
                "separation_technique": "LC", "separation_technique_code": 3, "instrument_name": "LCQTOF",
                "acquisition_software_version": "6200 series TOF/6500 series Q-TOF (11.0.230.2)"},
    # Its TotalRunDuration, 81.38, is seconds whatever the file's comment says (milliseconds would
    # be shorter than its 24 s of scans).
    "masshunter.d": {"status": "ended", "status_code": 2, "total_run_duration_sec": 81.38,
                     "separation_technique": "unspecified", "separation_technique_code": 0,
                     "measurement_type": "unknown", "instrument_name": "Instrument 1",
                     "acquisition_software_version": "6400 Series Triple Quadrupole B.06.00 (B6025.0)"},
    "yellow.D": {"status": "ended", "separation_technique": "GC", "measurement_type": "chromatographic",
                 "measurement_type_code": 2, "total_run_duration_sec": None, "instrument_name": "5977B GCMS"},
    "silver.D": NOTHING,  # neither file
}


@pytest.mark.parametrize("name", sorted(REAL))
def test_real_folders_say_what_they_record(name, events):
    info, run_info = info_of(DATA / name)
    assert list(info) == KEYS
    assert {k: info[k] for k in REAL[name]} == REAL[name]
    # The same acquisition time as run_info()'s, whose keys stay as they were.
    assert info["acquired_time"] == run_info["start_timestamp"]
    assert "acquisition" not in run_info and "status" not in run_info
    # Every element of the file, as recorded.
    text = (DATA / name / "AcqData" / "Contents.xml")
    if text.exists():
        assert info["contents"]["AcqStatus"] == str(info["status_code"])
        assert list(info["contents"])[:2] == ["Version", "AcquiredTime"]
    assert not [e for e in events if e.startswith("WARNING")]


def test_masshunter_worklist_as_recorded():
    info, _ = info_of(DATA / "masshunter.d")
    worklist = info["worklist"]
    assert list(worklist) == ["version", "parameters", "attributes", "rows"]
    assert worklist["version"] == "3.6"
    (row,) = worklist["rows"]
    assert (row["Name"], row["SamplePosition"], row["SampleType"], row["JobType"], row["RunStatus"]) == (
        "Shoreline TLE", "P1-A4", "Sample", "0", "-1")
    assert row["DataFileName"] == "D:\\MassHunter\\Data\\Roderick\\20131124_FIA_47.d"
    assert row["AcqTime"] == info["acquired_time"]
    # The columns, each as its <Attributes> records it.
    assert len(worklist["attributes"]) == 28
    assert [a["SystemName"] for a in worklist["attributes"][:3]] == ["Sample ID", "Sample Name", "Rack Code"]
    assert worklist["attributes"][13]["HeaderName"] == "Inj Vol (µl)"
    # The settings by their path; repeated names (each macro's ProjectName) stay apart.
    parameters = worklist["parameters"]
    assert parameters["LockedRunMode"] == "0" and parameters["Params/OperatorName"] == "UHPLC-PC\\UHPLC-PC"
    assert parameters["Params/DataFileName/DefaultPath"] == "D:\\MassHunter\\Data\\Roderick"
    assert parameters["Params/PreWorklistMacro/ProjectName"] == "" and "Params/AcqCleanMacro/ProjectName" in parameters


# ---- Generated files --------------------------------------------------------------------------

# Contents.xml's facts as written -> as decoded (the fixture writer's defaults otherwise: status
# 129, instrument "Instrument 1", measurement type "Unspecified").
FACTS = [
    ({"AcqStatus": "2", "SeparationTechnique": "4", "TotalRunDuration": "1.5e2", "MeasurementType": "1"},
     {"status": "ended", "status_code": 2, "separation_technique": "CE", "separation_technique_code": 4,
      "total_run_duration_sec": 150.0, "measurement_type": "infusion", "measurement_type_code": 1}),
    ({"AcqStatus": " 0 ", "SeparationTechnique": "1", "TotalRunDuration": "n/a"},
     {"status": "initialised", "status_code": 0, "separation_technique": "none", "total_run_duration_sec": None}),
    ({"AcqStatus": "1", "SeparationTechnique": "2"}, {"status": "started", "separation_technique": "GC"}),
    # Codes of no known meaning keep their number; texts that are no number have neither.
    ({"AcqStatus": "7", "SeparationTechnique": "LC", "InstrumentName": " "},
     {"status": None, "status_code": 7, "separation_technique": None, "separation_technique_code": None,
      "instrument_name": None, "measurement_type": None, "measurement_type_code": None}),
    # Texts trimmed, entities read (the writer writes the facts' texts as given).
    ({"AcqSoftwareVersion": "  B.05.00 B5019.0\n", "InstrumentName": "QTOF &lt;2&gt; &amp; co"},
     {"acquisition_software_version": "B.05.00 B5019.0", "instrument_name": "QTOF <2> & co",
      "status_code": 129, "status": None}),
]


@pytest.mark.parametrize("facts,decoded", FACTS)
def test_contents_facts_are_decoded(make_folder, facts, decoded):
    path = make_folder({**ONE_SCAN, "contents": {"acquired_time": "2024-05-01T10:00:00Z", "facts": facts}})
    info, _ = info_of(path)
    assert {k: info[k] for k in decoded} == decoded
    assert info["acquired_time"] == "2024-05-01T10:00:00Z" and info["worklist"] is None
    for name, text in facts.items():
        assert info["contents"][name] == text.strip().replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")


def test_a_generated_worklist(make_folder):
    path = make_folder({**ONE_SCAN, "worklist": {
        "version": "3.6",
        "parameters": [["OperatorName", "lab\\me"], ["DataFileName/DefaultPath", "D:\\data"]],
        "attributes": [[["AttributeID", "1"], ["SystemName", "Sample Name"]], [["AttributeID", "6"]]],
        "rows": [[["JobType", "0"], ["RunStatus", "-1"], ["Name", "blank & <1>"], ["SamplePosition", "P1-A1"]],
                 [["Name", "QC"], ["SamplePosition", ""]]]}})
    info, _ = info_of(path)
    assert info["contents"] == {} and info["status"] is None  # no Contents.xml
    assert info["worklist"] == {
        "version": "3.6",
        "parameters": {"LockedRunMode": "0", "Params/OperatorName": "lab\\me", "Params/DataFileName/DefaultPath": "D:\\data"},
        "attributes": [{"AttributeID": "1", "SystemName": "Sample Name"}, {"AttributeID": "6"}],
        "rows": [{"JobType": "0", "RunStatus": "-1", "Name": "blank & <1>", "SamplePosition": "P1-A1"},
                 {"Name": "QC", "SamplePosition": ""}],
    }


def test_a_worklist_of_no_rows_and_repeated_names(make_folder):
    text = ("<WorklistManager><WorklistInfo><JobDataList><JobData><SampleInfo><Name>a</Name><Name>b</Name>"
            "<Nested><Name>c</Name></Nested></SampleInfo></JobData></JobDataList></WorklistInfo></WorklistManager>")
    info, _ = info_of(make_folder({**ONE_SCAN, "files": {"Worklist.xml": {"text": text}}}))
    assert info["worklist"] == {"version": None, "parameters": {}, "attributes": [], "rows": [{"Name": "a"}]}
    info, _ = info_of(make_folder({**ONE_SCAN, "files": {"Worklist.xml": {"text": "<WorklistManager/>"}}}))
    assert info["worklist"] == {"version": None, "parameters": {}, "attributes": [], "rows": []}


DAMAGED = {
    "Contents.xml": ('<!DOCTYPE x SYSTEM "file:///etc/passwd"><Contents><AcqStatus>2</AcqStatus></Contents>',
                     "Contents.xml: parse error: XML parse failed: Document type declaration not allowed at "
                     "offset 0; the acquisition's facts are left out"),
    "Worklist.xml": ("<WorklistManager><WorklistInfo>",
                     "Worklist.xml: parse error: XML parse failed: "),
}


@pytest.mark.parametrize("damaged", sorted(DAMAGED))
def test_a_damaged_file_costs_only_its_own_facts_with_one_warning(make_folder, events, damaged):
    text, warning = DAMAGED[damaged]
    spec = {**ONE_SCAN, "files": {damaged: {"text": text}}}
    if damaged == "Worklist.xml":
        spec["contents"] = {"facts": {"AcqStatus": "2"}}
    else:
        spec["worklist"] = {"rows": [[["Name", "kept"]]]}
    path = make_folder(spec)
    with tarnwick.open(path) as run:
        events.clear()  # what opening says of Contents.xml
        info = run.acquisition_info()
    (only,) = [e for e in events if e.startswith("WARNING")]
    assert only.startswith(f"WARNING tarnwick.reader: {path.rsplit('/', 1)[-1]}: {warning}")
    if damaged == "Contents.xml":
        assert {k: info[k] for k in ("status", "contents")} == {"status": None, "contents": {}}
        assert info["worklist"]["rows"] == [{"Name": "kept"}]
    else:
        assert info["status"] == "ended" and info["worklist"] is None
        assert only.endswith("; the worklist is left out")


def test_read_when_asked_not_at_open(make_folder, tmp_path):
    path = make_folder({**ONE_SCAN, "contents": {"facts": {"AcqStatus": "2"}}, "worklist": {"rows": [[["Name", "x"]]]}})
    copy = tmp_path / "copy.d"
    shutil.copytree(path, copy)
    with tarnwick.open(copy) as run:
        for name in ("Contents.xml", "Worklist.xml"):
            (copy / "AcqData" / name).unlink()
        assert run.acquisition_info() == NOTHING
    run = tarnwick.open(path)
    run.close()
    with pytest.raises(ValueError):
        run.acquisition_info()


# ---- tarnwick info ------------------------------------------------------------------------------

def test_info_shows_the_acquisition(tarnwick_command):
    run = tarnwick_command("info", DATA / "black.D", DATA / "masshunter.d")
    assert (run.returncode, run.stderr) == (0, b"")
    black, masshunter = run.stdout.decode().split("\n\n")
    assert ("  acquired       2026-02-03T14:29:18.3823691-05:00\n"
            "  status         ended\n"
            "  separation     LC\n"
            "  run duration   50.500 s\n"
            "  instr. name    LCQTOF\n"
            "  software       6200 series TOF/6500 series Q-TOF (11.0.230.2)\n"
            "  calibration    ") in black
    assert ("  software       6400 Series Triple Quadrupole B.06.00 (B6025.0)\n"
            "  worklist       1 row: Shoreline TLE\n") in masshunter
    # A folder without the files shows none of these lines.
    text = tarnwick_command("info", DATA / "magenta.D").stdout.decode()
    assert all(f"\n  {label}" not in text for label in ("status", "separation", "run duration", "software", "worklist"))


@pytest.mark.parametrize("name", sorted(REAL) + ["magenta.D"])
def test_info_json_holds_what_acquisition_info_gives(tarnwick_command, name):
    summary = json.loads(tarnwick_command("info", "--json", DATA / name).stdout)
    with tarnwick.open(DATA / name) as run:
        info, fields = run.acquisition_info(), run.sample_info()
    if info == NOTHING:
        assert "acquisition" not in summary
    else:
        assert summary["acquisition"] == info
    # The sample's name, for every folder whose sample_info.xml names one.
    assert summary.get("sample_name") == (fields.get("Sample Name") or None)
