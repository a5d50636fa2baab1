"""The folder beside the MS scans: signals, DAD spectra, actuals, sample fields and devices,
on the real folders (against what they record and against another reader of these files) and on
generated device files for each way a file can be damaged."""

import logging
import math
import shutil

import numpy
import pytest

import tarnwick

from conftest import DATA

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
