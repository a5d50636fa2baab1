"""The folder beside the MS scans: signals, DAD spectra, actuals, sample fields and devices,
on the real folders (against what they record and against another reader of these files) and on
generated device files for each way a file can be damaged."""

import json
import logging
import math
import shutil

import numpy
import pytest

import tarnwick

from conftest import DATA, TYPICAL

MASSHUNTER = DATA / "masshunter.d"
BLACK = DATA / "black.D"
YELLOW = DATA / "yellow.D"

# What each .cd records: device, name, unit and point count of every signal, in file order.
SIGNALS = {
    "masshunter.d": [
        ("DAD1", "Board Temperature", "°C", 240),
        ("DAD1", "Optical Unit Temperature", "°C", 240),
        ("DAD1", "UV Lamp Anode Voltage", "V", 240),
        ("QuatPump1", "25ms Pressure", "bar", 961),
        ("QuatPump1", "Flow", "mL/min", 481),
        ("QuatPump1", "Solvent Ratio A", "%", 481),
        ("QuatPump1", "Solvent Ratio B", "%", 481),
        ("QuatPump1", "Solvent Ratio C", "%", 481),
        ("QuatPump1", "Solvent Ratio D", "%", 481),
        ("QuatPump1", "Tuning", "", 240),
        ("TCC1", "Left Temperature", "°C", 24),
        ("TCC1", "Right Temperature", "°C", 24),
    ],
    "black.D": [
        ("BinPump1", "Pressure", "bar", 40),
        ("BinPump1", "Flow", "mL/min", 40),
        ("BinPump1", "Solvent Ratio A", "%", 40),
        ("BinPump1", "Solvent Ratio B", "%", 40),
        ("BinPump1", "Direction of Piston A", "", 40),
        ("BinPump1", "Direction of Piston B", "", 40),
        ("TCC1", "Left Temperature", "°C", 12),
        ("TCC1", "Right Temperature", "°C", 12),
    ],
    "yellow.D": [("FID1", "Signal #1", "intensity", 10197)],
    "magenta.D": [],
}


@pytest.mark.parametrize("folder", sorted(SIGNALS))
def test_signals_are_what_the_descriptions_record(folder, caplog):
    with caplog.at_level(logging.WARNING, logger="tarnwick"), tarnwick.open(DATA / folder) as run:
        caplog.clear()  # what opening says of the MS files
        signals = run.signals()
    assert [(s["device"], s["name"], s["unit"], len(s["values"])) for s in signals] == SIGNALS[folder]
    for s in signals:
        assert s["time_sec"].dtype == numpy.float64 and s["values"].dtype == numpy.float64
        assert len(s["time_sec"]) == len(s["values"])
        assert numpy.all(numpy.diff(s["time_sec"]) > 0)
    assert not caplog.records


def test_masshunter_signals_span_the_ms_scans():
    with tarnwick.open(MASSHUNTER) as run:
        scans = run.scan_table()["retention_time_sec"]
        signals = {(s["device"], s["name"]): s for s in run.signals()}
    # The modules record from the injection to the end of the last scan (24.1 s), within a second
    # and a half (the thermostat records once a second).
    for s in signals.values():
        assert s["time_sec"][0] < 1.0 and abs(s["time_sec"][-1] - scans[-1]) < 1.5
    tcc = signals["TCC1", "Left Temperature"]
    assert tcc["time_sec"].tolist() == [float(i) for i in range(24)]
    assert 29.9 < tcc["values"].min() and tcc["values"].max() < 30.1
    assert signals["QuatPump1", "Flow"]["values"].tolist() == [0.5] * 481


def test_yellow_fid_trace_covers_the_run():
    with tarnwick.open(YELLOW) as run:
        (fid,) = run.signals()
        scans = run.scan_table()["retention_time_sec"]
    times = fid["time_sec"]
    # 20 points a second from the injection on, to the last MS scan (510.3 s) within a step's
    # reach of a second.
    assert times[0] == 0.0
    assert numpy.allclose(numpy.diff(times), 0.05)
    assert times[0] < scans[0] and abs(times[-1] - scans[-1]) < 1.0
    assert fid["values"].min() > 0


def test_masshunter_dad_spectra():
    with tarnwick.open(MASSHUNTER) as run:
        (dad,) = run.wavelength_spectra()
        scans = run.scan_table()["retention_time_sec"]
    assert dad["device"] == "DAD1" and dad["unit"] == "mAU"
    assert dad["values"].shape == (240, 276) and dad["values"].dtype == numpy.float64
    assert dad["wavelength_nm"].tolist() == [250.0 + 2.0 * j for j in range(276)]
    assert numpy.all(numpy.diff(dad["time_sec"]) > 0)
    assert abs(dad["time_sec"][-1] - scans[-1]) < 1.0


def test_masshunter_dad_spectra_agree_with_their_index():
    # The .sd records each spectrum's mean, first and last value beside where it lies in the .sp.
    import struct
    sd = (MASSHUNTER / "AcqData" / "DAD1.sd").read_bytes()
    first, count = struct.unpack_from("<II", sd, 76)
    with tarnwick.open(MASSHUNTER) as run:
        (dad,) = run.wavelength_spectra()
    for i in range(count):
        time_min, mean = struct.unpack_from("<dd", sd, first + 80 * i + 4)
        head, tail = struct.unpack_from("<dd", sd, first + 80 * i + 64)
        row = dad["values"][i]
        assert dad["time_sec"][i] == time_min * 60
        assert (row[0], row[-1]) == (head, tail)
        assert math.isclose(row.mean(), mean, rel_tol=1e-12, abs_tol=1e-12)


def test_masshunter_dad_agrees_with_rainbow():
    masshunter = pytest.importorskip("rainbow.agilent.masshunter")
    theirs = {f.name.rsplit("/", 1)[-1]: f for f in
              masshunter.parse_dadfiles(str(MASSHUNTER / "AcqData"), telemetry=True)}
    with tarnwick.open(MASSHUNTER) as run:
        signals = {s["name"]: s for s in run.signals() if s["device"] == "DAD1"}
        (dad,) = run.wavelength_spectra()
    spectra = theirs.pop("DAD1.sp")
    assert dad["unit"] == spectra.metadata["unit"]
    assert numpy.array_equal(dad["time_sec"], spectra.xlabels * 60)
    assert numpy.array_equal(dad["wavelength_nm"], spectra.ylabels)
    assert numpy.array_equal(dad["values"], spectra.data)
    assert sorted(f.metadata["signal"] for f in theirs.values()) == sorted(signals)
    for f in theirs.values():
        ours = signals[f.metadata["signal"]]
        assert ours["unit"] == f.metadata["unit"]
        assert numpy.array_equal(ours["time_sec"], f.xlabels * 60)
        assert numpy.array_equal(ours["values"], f.data[:, 0])


def test_black_actuals():
    with tarnwick.open(BLACK) as run:
        actuals = run.actuals()
        first_scan = run.scan_table()["retention_time_sec"][0]
    # MSActualDefs.xml defines 87; each is recorded at the first point, 100 records in all.
    assert len(actuals) == 87
    assert sum(len(a["values"]) for a in actuals.values()) == 100
    assert actuals["Min Range"] == {"unit": "Points", "time_sec": pytest.approx([1.992]),
                                    "values": actuals["Min Range"]["values"]}
    assert actuals["Min Range"]["values"].dtype == numpy.int64
    assert actuals["Min Range"]["values"].tolist() == [268800]
    assert actuals["Gas Temp"]["unit"] == "C" and actuals["Gas Temp"]["values"].dtype == numpy.float64
    tof = actuals["TOF Vac"]
    assert tof["unit"] == "Torr" and len(tof["values"]) == 3 and numpy.all(tof["values"] < 1e-6)
    # Recorded from the first MS scan on, in ascending time.
    for a in actuals.values():
        assert a["time_sec"][0] == pytest.approx(first_scan, abs=1e-3)
        assert numpy.all(numpy.diff(a["time_sec"]) > 0)
    assert actuals["Downsampling Factor"]["unit"] == ""


@pytest.mark.parametrize("folder, name, fields", [
    ("masshunter.d", "Shoreline TLE", {"Sample Position": "P1-A4", "OperatorName": "UHPLC-PC\\UHPLC-PC",
                                       "Sample ID": "", "Inj Vol (µl)": "10"}),
    ("black.D", "Sample1", {"Data File": "D:\\Projects\\BaskinLab\\Data\\Masaaki\\20260203_dummy_data\\"
                                         "dummy_RP_02min_neg.d", "InstrumentName": "LCQTOF"}),
    ("yellow.D", "", {"Sample Position": "15"}),
    ("silver.D", "GLOVEOIL", {"Sample Position": "202"}),
])
def test_sample_info(folder, name, fields):
    with tarnwick.open(DATA / folder) as run:
        info = run.sample_info()
    assert info["Sample Name"] == name
    assert {k: info[k] for k in fields} == fields
    assert all(isinstance(v, str) for v in info.values())


def test_devices():
    with tarnwick.open(MASSHUNTER) as run:
        devices = run.devices()
    assert [(d["name"], d["model"], d["serial_number"], d["type"], d["ordinal"]) for d in devices] == [
        ("TandemQuadrupole", "G6410A", "US63910134", 5, 1),
        ("DAD", "G1315D", "DE64262996", 14, 1),
        ("QuatPump", "G4204A", "DEBAN00295", 32, 1),
        ("TCC", "G1316C", "DEBAC05711", 40, 1),
    ]


def test_a_folder_without_device_files_has_none(magenta, caplog):
    with caplog.at_level(logging.DEBUG, logger="tarnwick"), tarnwick.open(magenta) as run:
        caplog.clear()
        assert (run.signals(), run.wavelength_spectra(), run.actuals(), run.sample_info(), run.devices()) == (
            [], [], {}, {}, [])
    assert not caplog.records


def test_closed_run_refuses():
    run = tarnwick.open(BLACK)
    run.close()
    for call in (run.signals, run.wavelength_spectra, run.actuals, run.sample_info, run.devices):
        with pytest.raises(ValueError, match="^I/O operation on closed run$"):
            call()


# ---- Generated device files: every way a file can be damaged costs only its own data ----------


ONE_SCAN = {**TYPICAL, "scans": [{"profile": {"intensities": [0, 5, 0]}}]}
GOOD_SIGNAL = {"letter": "A", "name": "Pressure", "unit": "bar", "values": [1.0, 2.0, 3.0]}
SECOND_SIGNAL = {"letter": "B", "name": "Flow", "unit": "mL/min", "step_min": 0.5, "values": [0.5]}
GOOD_SPECTRUM = {"time_min": 0.01, "values": [1.0, 2.0, 3.0]}
TCC = {"TCC1": {"signals": [{"name": "Left Temperature", "unit": "°C", "values": [30.0]}]}}


def device_folder(make_folder, **files):
    return make_folder({**ONE_SCAN, **files})


def read_all(path, events):
    with tarnwick.open(path) as run:
        events.clear()
        result = (run.signals(), run.wavelength_spectra(), run.actuals(), run.sample_info())
    return result, [e for e in events if e.startswith("WARNING")]


def test_generated_signals_and_their_axes(make_folder, events):
    path = device_folder(make_folder, device_files={"QuatPump1": {"signals": [GOOD_SIGNAL, SECOND_SIGNAL]}})
    (signals, *_), warnings = read_all(path, events)
    assert warnings == []
    assert [(s["device"], s["name"], s["unit"], s["time_sec"].tolist(), s["values"].tolist()) for s in signals] == [
        ("QuatPump1", "Pressure", "bar", [0.0, 1.0, 2.0], [1.0, 2.0, 3.0]),
        ("QuatPump1", "Flow", "mL/min", [0.0], [0.5]),
    ]


def test_signals_follow_devices_xml_then_file_names(make_folder):
    one = {"signals": [GOOD_SIGNAL]}
    path = device_folder(
        make_folder, device_files={"ZZZ1": one, "AAA1": one, "TCC1": one, "DAD1": one},
        devices=[{"name": "QTOF", "model": "G6546A"}, {"name": "TCC", "model": "G1316A"},
                 {"name": "DAD", "model": "G1315D"}])
    with tarnwick.open(path) as run:
        assert [s["device"] for s in run.signals()] == ["TCC1", "DAD1", "AAA1", "ZZZ1"]
        assert [(d["name"], d["type"], d["ordinal"]) for d in run.devices()] == [
            ("QTOF", None, 1), ("TCC", None, 1), ("DAD", None, 1)]


def test_upper_case_file_names_find_their_siblings(make_folder, events):
    path = device_folder(make_folder, device_files={"DAD1": {"signals": [GOOD_SIGNAL], "spectra": [GOOD_SPECTRUM],
                                                             "upper_case": True}})
    (signals, spectra, *_), warnings = read_all(path, events)
    assert warnings == [] and len(signals) == 1 and spectra[0]["values"].tolist() == [[1.0, 2.0, 3.0]]


# (device files of DAD1, the warning, the signals of DAD1 that remain); TCC1 beside it is always whole.
SIGNAL_DAMAGE = {
    "no .cg": ({"signals": [GOOD_SIGNAL], "write": ["cd"]},
               "DAD1.cd: DAD1.cg not found; its signals are left out", []),
    "header too short": ({"signals": [GOOD_SIGNAL], "cd_kind": 1},
                         "DAD1.cd: parse error: file kind 1 where 512 was expected; its signals are left out", []),
    "other version": ({"signals": [GOOD_SIGNAL], "cd_version": 2},
                      "DAD1.cd: parse error: format version 2 is not supported; its signals are left out", []),
    "count too large": ({"signals": [GOOD_SIGNAL], "signal_count": 1000000},
                        "DAD1.cd: parse error: signal count 1000000 does not fit in the ", []),
    "a record without a letter": ({"signals": [GOOD_SIGNAL], "signal_count": 2, "cd_trailing": 76},
                                  "DAD1.cd: parse error: signal 1 at offset 168 has no letter", []),
    "bytes after the records": ({"signals": [GOOD_SIGNAL], "cd_trailing": 3},
                                "DAD1.cd: parse error: 3 bytes follow the last signal at offset ", []),
    "cg of another kind": ({"signals": [GOOD_SIGNAL], "cg_kind": 7},
                           "DAD1.cg: parse error: file kind 7 where 513 was expected; 1 of 1 signal is left out",
                           []),
    "block outside the file": ({"signals": [{**GOOD_SIGNAL, "offset": 5000}, SECOND_SIGNAL]},
                               'DAD1.cg: parse error: signal "A": block of 3 points at offset 5000 does not lie '
                               "within the ", ["Flow"]),
    "block inside the header": ({"signals": [{**GOOD_SIGNAL, "offset": 8}, SECOND_SIGNAL]},
                                'DAD1.cg: parse error: signal "A": block of 3 points at offset 8 does not lie', ["Flow"]),
    "more points than the block": ({"signals": [SECOND_SIGNAL, {**GOOD_SIGNAL, "point_count": 4}]},
                                   'DAD1.cg: parse error: signal "A": block of 4 points at offset', ["Flow"]),
    "time going back": ({"signals": [{**GOOD_SIGNAL, "step_min": -1}, SECOND_SIGNAL]},
                        'DAD1.cg: parse error: signal "A": time axis from 0 min in steps of -1 min does not ascend; '
                        "1 of 2 signals is left out", ["Flow"]),
    "unit by code": ({"signals": [{**GOOD_SIGNAL, "unit": 10}, {**SECOND_SIGNAL, "unit": 99}]}, None,
                     ["Pressure", "Flow"]),
}


@pytest.mark.parametrize("case", sorted(SIGNAL_DAMAGE))
def test_damaged_signal_files_cost_only_their_own_data(make_folder, events, case):
    files, warning, remaining = SIGNAL_DAMAGE[case]
    path = device_folder(make_folder, device_files={"DAD1": files, **TCC})
    (signals, *_), warnings = read_all(path, events)
    assert [s["name"] for s in signals if s["device"] == "DAD1"] == remaining
    assert [s["device"] for s in signals if s["device"] != "DAD1"] == ["TCC1"]
    if warning is None:
        assert warnings == []
        assert [s["unit"] for s in signals if s["device"] == "DAD1"] == ["mAU", ""]
    else:
        (only,) = warnings
        assert only.startswith(f"WARNING tarnwick.reader: {pathlib_name(path)}: {warning}")


def pathlib_name(path):
    return path.rstrip("/").rsplit("/", 1)[-1]


SPECTRUM_DAMAGE = {
    "no .sp": ({"spectra": [GOOD_SPECTRUM], "write": ["sd"]},
               "DAD1.sd: DAD1.sp not found; its spectra are left out", 0),
    "no .sd": ({"spectra": [GOOD_SPECTRUM], "write": ["sp"]},
               "DAD1.sp: DAD1.sd not found; its spectra are left out", 0),
    "other version": ({"spectra": [GOOD_SPECTRUM], "sd_version": 3},
                      "DAD1.sd: parse error: format version 3 is not supported; its spectra are left out", 0),
    "records inside the header": ({"spectra": [GOOD_SPECTRUM], "record_offset": 100},
                                  "DAD1.sd: parse error: records at offset 100 start inside the header, which ends "
                                  "at 164; its spectra are left out", 0),
    "more records than the file": ({"spectra": [GOOD_SPECTRUM], "record_count": 9},
                                   "DAD1.sd: parse error: 9 records of 80 bytes at offset 164 do not fit in the 244-byte "
                                   "file; its spectra are left out", 0),
    "too many values": ({"spectra": [{**GOOD_SPECTRUM, "wavelength_count": 100000000}, GOOD_SPECTRUM,
                                     {**GOOD_SPECTRUM, "wavelength_count": 100000000}]},
                        "DAD1.sd: its spectra hold 200000003 values, more than the 134217728 read; its spectra are "
                        "left out", 0),
    "spectrum outside the file": ({"spectra": [GOOD_SPECTRUM, {**GOOD_SPECTRUM, "offset": 9999}]},
                                  "DAD1.sp: parse error: spectrum of 40 bytes at offset 9999 does not lie within the ",
                                  1),
    "length too short": ({"spectra": [GOOD_SPECTRUM, {**GOOD_SPECTRUM, "byte_count": 20}]},
                         "DAD1.sp: parse error: spectrum of 20 bytes cannot hold 3 values; 1 of 2 spectra is left out", 1),
    "axis unlike its record": ({"spectra": [GOOD_SPECTRUM, {**GOOD_SPECTRUM, "sp_first_nm": 251}]},
                               "DAD1.sp: parse error: spectrum at offset 108: wavelengths from 251 nm in steps of 2 nm "
                               "where its record says 250 nm in steps of 2 nm; 1 of 2 spectra is left out", 1),
    "wavelengths going back": ({"spectra": [{**GOOD_SPECTRUM, "step_nm": 0}]},
                               "DAD1.sp: parse error: spectrum at offset 68: wavelengths from 250 nm in steps of 0 nm "
                               "do not ascend; 1 of 1 spectrum is left out", 0),
}


@pytest.mark.parametrize("case", sorted(SPECTRUM_DAMAGE))
def test_damaged_spectrum_files_cost_only_their_own_data(make_folder, events, case):
    files, warning, remaining = SPECTRUM_DAMAGE[case]
    path = device_folder(make_folder, device_files={"DAD1": files, "DAD2": {"spectra": [GOOD_SPECTRUM]}})
    (_, spectra, *_), warnings = read_all(path, events)
    assert sum(len(s["time_sec"]) for s in spectra if s["device"] == "DAD1") == remaining
    assert [s["values"].tolist() for s in spectra if s["device"] == "DAD2"] == [[[1.0, 2.0, 3.0]]]
    (only,) = warnings
    assert only.startswith(f"WARNING tarnwick.reader: {pathlib_name(path)}: {warning}")


def test_a_detector_whose_axis_changes_gives_one_entry_per_axis(make_folder, events):
    narrow = {"time_min": 0.02, "first_nm": 200.0, "step_nm": 4.0, "values": [7.0, 8.0]}
    later = {**GOOD_SPECTRUM, "time_min": 0.03}
    path = device_folder(make_folder, device_files={"DAD1": {"spectra": [GOOD_SPECTRUM, narrow, later]}})
    (_, spectra, *_), warnings = read_all(path, events)
    assert warnings == []
    assert [(s["device"], s["time_sec"].tolist(), s["wavelength_nm"].tolist(), s["values"].tolist())
            for s in spectra] == [
        ("DAD1", [0.6], [250.0, 252.0, 254.0], [[1.0, 2.0, 3.0]]),
        ("DAD1", [1.2], [200.0, 204.0], [[7.0, 8.0]]),
        ("DAD1", [1.7999999999999998], [250.0, 252.0, 254.0], [[1.0, 2.0, 3.0]]),
    ]


DEFINITIONS = [{"id": 27, "name": "Gas Temp", "unit": "C"}, {"id": 361, "name": "Min Range", "type": 4, "unit": "Points"},
               {"id": 40, "name": "Gas Temp", "unit": "F"}, {"id": 50, "name": "Never", "unit": "V"}]
RECORDS = [{"id": 27, "time_min": 0.5, "value": 325.0}, {"id": 361, "time_min": 0.5, "integer": 2**62 + 1},
           {"id": 40, "time_min": 0.5, "value": 617.0}, {"id": 27, "time_min": 1.0, "value": 326.5}]


def test_actuals_as_recorded(make_folder, events):
    path = device_folder(make_folder, actuals={"definitions": DEFINITIONS, "records": RECORDS, "trailing": 7})
    (_, _, actuals, _), warnings = read_all(path, events)
    assert warnings == []
    assert {k: (v["unit"], v["time_sec"].tolist(), v["values"].tolist(), v["values"].dtype.name)
            for k, v in actuals.items()} == {
        "Gas Temp": ("C", [30.0, 60.0], [325.0, 326.5], "float64"),
        "Min Range": ("Points", [30.0], [2**62 + 1], "int64"),
        "Gas Temp (ActualID 40)": ("F", [30.0], [617.0], "float64"),
        "Never": ("V", [], [], "float64"),
    }
    assert list(actuals) == ["Gas Temp", "Min Range", "Gas Temp (ActualID 40)", "Never"]


ACTUALS_DAMAGE = {
    "no definitions": ({"write": ["bin"]}, "MSPeriodicActuals.bin: MSActualDefs.xml not found; the actuals are left out",
                       {}),
    "no records": ({"write": ["defs"]}, None, {}),
    "an undefined actual": ({"records": RECORDS + [{"id": 9, "value": 1.0}]},
                            "MSPeriodicActuals.bin: ActualID 9 is not defined; 1 of 5 records is left out",
                            {"Gas Temp": 2, "Min Range": 1, "Gas Temp (ActualID 40)": 1, "Never": 0}),
    "a type not read": ({"definitions": DEFINITIONS[:3] + [{"id": 50, "name": "Never", "type": 8}],
                         "records": RECORDS + [{"id": 50, "value": 1.0}]},
                        "MSPeriodicActuals.bin: ActualID 50 has DataType 8, which is not read; 1 of 5 records is left "
                        "out", {"Gas Temp": 2, "Min Range": 1, "Gas Temp (ActualID 40)": 1, "Never": 0}),
    "an ID twice": ({"definitions": DEFINITIONS + [{"id": 27, "name": "Again"}]},
                    "MSActualDefs.xml: parse error: ActualID 27 is defined twice; the actuals are left out", {}),
    "an ID not a number": ({"definitions": [{"id": "x", "name": "Bad"}]},
                           'MSActualDefs.xml: parse error: ActualID "x" is not a whole number; the actuals are left out',
                           {}),
    "no name": ({"definitions": [{"id": 3, "name": ""}]},
                "MSActualDefs.xml: parse error: ActualID 3 has no DisplayName; the actuals are left out", {}),
    "other version": ({"version": 2},
                      "MSPeriodicActuals.bin: parse error: format version 2 is not supported; the actuals are left out",
                      {}),
    "of another kind": ({"kind": 0x0201},
                        "MSPeriodicActuals.bin: parse error: file kind 513 where 265 was expected; the actuals are "
                        "left out", {}),
}


@pytest.mark.parametrize("case", sorted(ACTUALS_DAMAGE))
def test_damaged_actuals(make_folder, events, case):
    change, warning, counts = ACTUALS_DAMAGE[case]
    path = device_folder(make_folder, actuals={"definitions": DEFINITIONS, "records": RECORDS, **change})
    (_, _, actuals, _), warnings = read_all(path, events)
    assert {k: len(v["values"]) for k, v in actuals.items()} == counts
    if warning is None:
        assert warnings == []
    else:
        assert warnings == [f"WARNING tarnwick.reader: {pathlib_name(path)}: {warning}"]


def test_sample_info_fields(make_folder, events):
    path = device_folder(make_folder, sample_info=[["Sample Name", " Blank 3 "], ["Vial", ""], ["Sample Name", "x"],
                                                   ["Operator", "A & B"]])
    (*_, info), warnings = read_all(path, events)
    assert warnings == [] and info == {"Sample Name": "Blank 3", "Vial": "", "Operator": "A & B"}


@pytest.mark.parametrize("name, text, warning", [
    ("sample_info.xml", '<!DOCTYPE x [<!ENTITY a "b">]><SampleInfo/>',
     "sample_info.xml: parse error: XML parse failed: Document type declaration not allowed at offset 0; "
     "the sample's fields are left out"),
    ("sample_info.xml", "<SampleInfo><Field>", "sample_info.xml: parse error: XML parse failed: "),
    ("MSActualDefs.xml", '<!DOCTYPE x SYSTEM "file:///etc/passwd"><ActualsDef/>',
     "MSActualDefs.xml: parse error: XML parse failed: Document type declaration not allowed at offset 0; "
     "the actuals are left out"),
])
def test_broken_xml_is_refused(make_folder, events, name, text, warning):
    spec = {"files": {name: {"text": text}}}
    if name == "MSActualDefs.xml":
        spec["actuals"] = {"records": RECORDS, "write": ["bin"]}
    path = device_folder(make_folder, **spec)
    (_, _, actuals, info), warnings = read_all(path, events)
    assert actuals == {} and info == {}
    (only,) = warnings
    assert only.startswith(f"WARNING tarnwick.reader: {pathlib_name(path)}: {warning}")


def test_device_data_is_read_when_asked_not_at_open(make_folder, tmp_path):
    path = device_folder(make_folder, device_files={"DAD1": {"signals": [GOOD_SIGNAL], "spectra": [GOOD_SPECTRUM]}},
                         sample_info=[["Sample Name", "first"]])
    copy = tmp_path / "copy.d"
    shutil.copytree(path, copy)
    with tarnwick.open(copy) as run:
        for name in ("DAD1.cd", "DAD1.cg", "DAD1.sd", "DAD1.sp", "sample_info.xml"):
            (copy / "AcqData" / name).unlink()
        assert (run.signals(), run.wavelength_spectra(), run.sample_info()) == ([], [], {})


# ---- tarnwick info ------------------------------------------------------------------------------

def test_info_lists_modules_signals_spectra_and_sample(tarnwick_command):
    run = tarnwick_command("info", MASSHUNTER)
    assert (run.returncode, run.stderr) == (0, b"")
    text = run.stdout.decode()
    assert (
        "  calibration    not needed (m/z recorded directly)\n"
        "  modules        TandemQuadrupole1: G6410A, serial number US63910134\n"
        "                 DAD1: G1315D, serial number DE64262996\n"
        "                 QuatPump1: G4204A, serial number DEBAN00295\n"
        "                 TCC1: G1316C, serial number DEBAC05711\n"
        "  signals        DAD1: Board Temperature (°C), Optical Unit Temperature (°C), UV Lamp Anode Voltage (V)\n"
        "                 QuatPump1: 25ms Pressure (bar), Flow (mL/min), Solvent Ratio A (%), Solvent Ratio B (%), "
        "Solvent Ratio C (%), Solvent Ratio D (%), Tuning\n"
        "                 TCC1: Left Temperature (°C), Right Temperature (°C)\n"
        "  DAD spectra    DAD1: 240 spectra, 250 to 800 nm (276 wavelengths), 0.013 to 23.913 s, mAU\n"
        "  MS actuals     -\n"
        "  sample         Shoreline TLE\n"
        "  warnings       -\n") in text


def test_info_json_of_the_modules(tarnwick_command):
    run = tarnwick_command("info", "--json", BLACK, MASSHUNTER)
    black, masshunter = (json.loads(line) for line in run.stdout.decode().splitlines())
    assert black["devices"]["actuals"] == 87 and black["devices"]["sample_name"] == "Sample1"
    assert black["devices"]["signals"][0] == {"device": "BinPump1", "name": "Pressure", "unit": "bar", "points": 40}
    assert [m["name"] for m in black["devices"]["modules"]] == ["QTOF", "BinPump", "TCC"]
    assert masshunter["devices"]["wavelength_spectra"] == [{
        "device": "DAD1", "unit": "mAU", "spectra": 240, "wavelengths": 276,
        "wavelength_nm": {"min": 250.0, "max": 800.0}, "time_sec": {"min": 0.0125, "max": 23.9125}}]
    assert masshunter["devices"]["modules"][1] == {"name": "DAD", "model": "G1315D", "serial_number": "DE64262996",
                                                   "type": 14, "ordinal": 1}


def test_info_reports_a_damaged_device_file_among_the_warnings(make_folder, tarnwick_command):
    path = device_folder(make_folder, device_files={"DAD1": {"signals": [GOOD_SIGNAL], "write": ["cd"]}, **TCC})
    run = tarnwick_command("info", "--json", path)
    summary = json.loads(run.stdout)
    assert summary["warnings"][-1] == f"{pathlib_name(path)}: DAD1.cd: DAD1.cg not found; its signals are left out"
    assert [s["device"] for s in summary["devices"]["signals"]] == ["TCC1"]
    # A folder with nothing beside its MS scans shows no modules.
    assert "devices" not in json.loads(tarnwick_command("info", "--json", DATA / "magenta.D").stdout)


# ---- Arrow and Parquet --------------------------------------------------------------------------

def test_signals_as_an_arrow_table():
    pa = pytest.importorskip("pyarrow")
    with tarnwick.open(MASSHUNTER) as run:
        signals = run.signals()
        table = run.device_arrow("signals")
    assert len(table) == sum(len(s["values"]) for s in signals) == 4374
    assert repr(table) == "<tarnwick.DeviceTable signals of 'masshunter': 4374 rows>"
    data = pa.table(table)  # readable after the run is closed: the table was read when asked
    assert data.column_names == ["device", "signal", "unit", "time_sec", "value", "run"]
    assert json.loads(data.schema.metadata[b"tarnwick"]) == {"run": "masshunter", "table": "signals"}
    assert data.column("value").to_numpy().tobytes() == numpy.concatenate([s["values"] for s in signals]).tobytes()
    assert data.column("time_sec").to_numpy().tobytes() == numpy.concatenate([s["time_sec"] for s in signals]).tobytes()
    assert data.slice(4373).to_pylist() == [{"device": "TCC1", "signal": "Right Temperature", "unit": "°C",
                                             "time_sec": 23.0, "value": signals[-1]["values"][-1], "run": "masshunter"}]
    # Every stream starts anew.
    assert pa.table(table).equals(data)


def test_dad_spectra_as_an_arrow_table():
    pa = pytest.importorskip("pyarrow")
    with tarnwick.open(MASSHUNTER) as run:
        (dad,) = run.wavelength_spectra()
        data = pa.table(run.device_arrow("wavelength_spectra"))
    assert data.num_rows == 240
    assert data.column_names == ["device", "unit", "time_sec", "wavelength_nm", "values", "run"]
    assert numpy.array_equal(numpy.array(data.column("values").to_pylist()), dad["values"])
    assert data.column("wavelength_nm")[5].as_py() == dad["wavelength_nm"].tolist()


def test_device_arrow_refuses_other_tables():
    with tarnwick.open(BLACK) as run:
        with pytest.raises(ValueError, match=r"^table must be 'signals' or 'wavelength_spectra', not 'points'$"):
            run.device_arrow("points")
        with pytest.raises(TypeError, match=r"^table must be 'signals' or 'wavelength_spectra', not int$"):
            run.device_arrow(1)
        assert len(run.device_arrow("wavelength_spectra")) == 0
    with pytest.raises(ValueError, match="^I/O operation on closed run$"):
        run.device_arrow("signals")


def test_to_parquet_writes_the_modules_tables_beside_the_spectra(make_folder, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    path = device_folder(make_folder, device_files={"DAD1": {"signals": [GOOD_SIGNAL], "spectra": [GOOD_SPECTRUM]},
                                                    **TCC})
    written = tarnwick.to_parquet(path, tmp_path / "run.parquet")
    assert written["tables"] == {"signals": str(tmp_path / "run.signals.parquet"),
                                 "wavelength_spectra": str(tmp_path / "run.wavelength_spectra.parquet")}
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "run.parquet", "run.signals.parquet", "run.wavelength_spectra.parquet"]
    signals = pq.read_table(written["tables"]["signals"])
    assert signals.column("signal").to_pylist() == ["Pressure"] * 3 + ["Left Temperature"]
    spectra = pq.read_table(written["tables"]["wavelength_spectra"])
    assert spectra.column("values").to_pylist() == [[1.0, 2.0, 3.0]]
    # A folder whose modules record nothing gets its spectra alone.
    only = tmp_path / "only"
    only.mkdir()
    assert tarnwick.to_parquet(DATA / "magenta.D", only)["tables"] == {}
    assert [p.name for p in only.iterdir()] == ["magenta.parquet"]
