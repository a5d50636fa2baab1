"""The `tarnwick` command: info, where convert writes, its failures and exit statuses, the
progress bar and interruption."""

import json
import os
import pathlib
import pty
import re
import resource
import signal
import subprocess
import time

import pytest

from conftest import COMMAND, DATA, FIXTURE_TOOL, TYPICAL
from tarnwick import RawReader

PROFILE = {"intensities": [0, 5, 9, 0, 3]}
# magenta's scans point beyond the end of its cut MSMassCal.bin.
MAGENTA_WARNINGS = ["magenta.D: scan index 0: parse error: MSMassCal.bin has no whole record at "
                    "offset 16620 (the file holds 328 bytes); using DefaultMassCal.xml",
                    "magenta.D: 3 scans fell back to DefaultMassCal.xml"]


def lines(data):
    return data.decode().splitlines()


# ---- info --------------------------------------------------------------------------------------


def test_info_on_magenta(magenta, tarnwick_command):
    run = tarnwick_command("info", magenta)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.stdout.decode() == (
        "magenta.D\n"
        "  scans          3\n"
        "  retention time 195.394 to 197.328 s\n"
        "  MS levels      MS1 (3)\n"
        "  scan modes     profile (3)\n"
        "  centroids      none of the instrument's\n"
        "  polarities     negative (3)\n"
        "  instrument     Agilent Q-TOF (MS:1000461)\n"
        "  analyzer       tofms\n"
        "  device         -\n"
        "  acquired       -\n"
        "  calibration    DefaultMassCal.xml (3 scans)\n"
        f"  warnings       {MAGENTA_WARNINGS[0]}\n"
        f"                 {MAGENTA_WARNINGS[1]}\n"
    )


def test_info_shows_retention_times_to_the_millisecond(tarnwick_command):
    # The last scan of yellow is at 510.28000000000003 s as a double (its minutes times 60).
    run = tarnwick_command("info", DATA / "yellow.D")
    assert "\n  retention time 5.612 to 510.280 s\n" in run.stdout.decode()
    run = tarnwick_command("info", "--json", DATA / "yellow.D")
    assert json.loads(run.stdout)["retention_time_sec"]["max"] == 510.28000000000003


def test_info_as_json(make_folder, magenta, tarnwick_command):
    mixed = make_folder({**TYPICAL, "stride": 284,
                         "devices": [{"name": "QTOF", "model": "G6530B"}],
                         "contents": {"acquired_time": "2021-03-04T05:06:07"},
                         "scans": [
                             {"scan_id": 1, "retention_time_min": 0.5, "calibration_id": 2,
                              "profile": PROFILE},
                             {"scan_id": 2, "retention_time_min": 0.25, "ms_level": 2, "ion_polarity": 1,
                              "calibration_id": 9, "centroid": {"format": 3, "mz": [1], "intensities": [1]}},
                             {"scan_id": 3, "retention_time_min": 1.0, "ion_polarity": -1,
                              "calibration_id": 1},
                         ]}, name="mixed.d")
    run = tarnwick_command("info", "--json", magenta, mixed)
    assert run.returncode == 0
    first, second = map(json.loads, lines(run.stdout))
    assert first["scan_count"] == 3 and first["warnings"] == MAGENTA_WARNINGS
    assert second == {
        "path": mixed,
        "source_file_name": "mixed.d",
        "scan_count": 3,
        "retention_time_sec": {"min": 15.0, "max": 60.0},
        "ms_levels": {"1": 2, "2": 1},
        "scan_modes": {"profile": 1, "centroid": 2},
        "instrument_centroid_scans": 1,
        "polarities": {"positive": 1, "negative": 1, "unrecognized": {"-1": 1}},
        "instrument": {"accession": "MS:1002787", "name": "6530B Q-TOF LC/MS"},
        "analyzer": "tofms",
        "device": {"name": "QTOF", "model": "G6530B"},
        "acquired_time": "2021-03-04T05:06:07",
        # Contents.xml's facts as the fixture writer records them: a status code of no known
        # meaning, a measurement type as text.
        "acquisition": {
            "acquired_time": "2021-03-04T05:06:07", "status": None, "status_code": 129,
            "instrument_name": "Instrument 1", "measurement_type": None, "measurement_type_code": None,
            "separation_technique": None, "separation_technique_code": None, "total_run_duration_sec": None,
            "acquisition_software_version": None,
            "contents": {"Version": "3", "AcquiredTime": "2021-03-04T05:06:07", "AcqStatus": "129",
                         "InstrumentName": "Instrument 1", "LockedMode": "false", "MeasurementType": "Unspecified"},
            "worklist": None,
        },
        "calibration": {"MSMassCal.bin": 0, "DefaultMassCal.xml": 2, "none": 1},
        "warnings": [
            "mixed.d: scan index 1: no calibration: parse error: no DefaultMassCal.xml entry for "
            "CalibrationID Some(9)",
            "mixed.d: 1 scans have no usable mass calibration",
            "mixed.d: unrecognized IonPolarity values (value: scans) {-1: 1}; polarity left unset "
            "for those scans",
        ],
    }
    assert "\n  centroids      the instrument's, in 1 of 3 scans\n" in tarnwick_command("info", mixed).stdout.decode()


def test_info_names_the_calibrations_of_flight_time_spectra_whatever_describes_the_records(tarnwick_command):
    # copper.D's records are read by its MSScan.xsd (a 256-byte record, no fixed layout) and hold
    # flight times, which DefaultMassCal.xml calibrates; yellow.D's hold m/z.
    run = tarnwick_command("info", "--json", DATA / "copper.D", DATA / "yellow.D")
    copper, yellow = map(json.loads, lines(run.stdout))
    assert copper["calibration"] == {"MSMassCal.bin": 0, "DefaultMassCal.xml": 3, "none": 0}
    assert yellow["calibration"] is None
    run = tarnwick_command("info", DATA / "copper.D")
    assert "\n  calibration    DefaultMassCal.xml (3 scans)\n" in run.stdout.decode()


@pytest.mark.parametrize("name,scans,text", [
    ("copper", 3, "the instrument's, in every scan"),   # beside each profile
    ("yellow", 2616, "the instrument's, in every scan"),  # stored as centroids only
    ("cyan", 0, "none of the instrument's"),
    ("silver", 1861, "the instrument's, in every scan"),  # ICP-MS channel values
])
def test_info_says_whether_the_folder_keeps_the_instruments_centroids(tarnwick_command, name, scans, text):
    run = tarnwick_command("info", DATA / f"{name}.D")
    assert f"\n  centroids      {text}\n" in run.stdout.decode()
    run = tarnwick_command("info", "--json", DATA / f"{name}.D")
    assert json.loads(run.stdout)["instrument_centroid_scans"] == scans


def test_info_on_an_icp_ms_folder(tarnwick_command):
    run = tarnwick_command("info", DATA / "silver.D")
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.stdout.decode() == (
        "silver.D\n"
        "  scans          1861\n"
        "  retention time 0.423 to 750.014 s\n"
        "  MS levels      MS1 (1861)\n"
        "  scan modes     centroid (1861)\n"
        "  centroids      the instrument's, in every scan\n"
        "  polarities     positive (1861)\n"
        "  instrument     Agilent instrument model (MS:1000490)\n"
        "  analyzer       sqms\n"
        "  device         -\n"
        "  acquired       -\n"
        "  calibration    not needed (channel masses from MSTS_XAddition.xml)\n"
        "  channels       12C, 13C (SingleQuad)\n"
        "  traces         counts per second (each count over its channel's accumulation time)\n"
        "  sample         GLOVEOIL\n"
        "  warnings       -\n"
    )
    summary = json.loads(tarnwick_command("info", "--json", DATA / "silver.D").stdout)
    assert summary["channels"] == [{"time_segment": 1, "scan_type": "SingleQuad", "channels": [
        {"channel": 1.0, "element": "C", "mz": 12.0, "precursor_mz": 12.0, "label": "12C"},
        {"channel": 2.0, "element": "C", "mz": 13.0, "precursor_mz": 13.0, "label": "13C"}]}]
    assert (summary["ms_levels"], summary["scan_modes"], summary["calibration"]) == (
        {"1": 1861}, {"profile": 0, "centroid": 1861}, None)
    # Folders of other instruments have no channels.
    assert "channels" not in json.loads(tarnwick_command("info", "--json", DATA / "yellow.D").stdout)


def test_info_on_icp_ms_segments_and_missing_masses(make_folder, tarnwick_command):
    segments = [{"id": 1, "masses": [{"index": 1, "product": 56}], "names": [[1, "Fe"], [2, "Mn"]]},
                {"id": 2, "scan_type": "MS_MS", "masses": [{"index": 1, "product": 91, "precursor": 75}],
                 "names": [[1, "As"]]}]
    scans = [{"segment": 1, "time": 0.1, "channels": [1, 2], "counts": [5, 6]},
             {"segment": 2, "time": 0.2, "channels": [1], "counts": [7]}]
    run = tarnwick_command("info", make_folder({"icp": {"segments": segments, "scans": scans}}, name="two.d"))
    text = run.stdout.decode()
    assert "  MS levels      MS1 (1), MS2 (1)\n" in text and "  analyzer       tqms\n" in text
    assert ("  channels       time segment 1: 56Fe, channel 2 (Mn) (SingleQuad)\n"
            "                 time segment 2: 75As to 91 (MS_MS)\n") in text
    assert ("  warnings       two.d: MSTS_XAddition.xml gives no mass for channel 2 of time segment 1; their m/z "
            "values are the channel values as stored, not isotope masses\n") in text

    run = tarnwick_command("info", make_folder({"icp": {"segments": segments, "scans": scans, "xaddition": None}},
                                               name="none.d"))
    text = run.stdout.decode()
    assert "  calibration    not needed (no channel masses: the m/z values are channel values)\n" in text
    assert ("  channels       time segment 1: channel 1 (Fe), channel 2 (Mn) (scan type not given)\n"
            "                 time segment 2: channel 1 (As) (scan type not given)\n") in text
    assert ("  warnings       none.d: MSTS_XAddition.xml not found; m/z values are the channel values as stored, "
            "not isotope masses\n") in text


def mass_cal_records_folder(make_folder):
    """A Q-TOF folder whose 192-byte MSScan.xsd records each point at their own MSMassCal.bin record."""
    own = [0.00057, 1017.0, 0, 100000, 0, 0, 0, 0, 0, 0]  # no polynomial: usable without defaults
    return make_folder({
        "default_mass_cal": "typical",
        "mass_cal": {"records": [{"coefficients": own}] * 2},
        "schema": {"xsd": "tof", "formats": "tof", "scans": [
            {"values": {"ScanID": 1 + i, "ScanTime": 0.1 * (i + 1), "MSLevel": 1, "CalibrationID": 2,
                        "MassCalOffset": 72 + 84 * i},
             "blocks": [{"values": {"SpectrumFormatID": 1}, "profile": PROFILE}]} for i in range(2)]},
    }, name="records.d")


def test_info_says_what_calibration_the_scans_used(magenta, make_folder, tarnwick_command):
    # The record size does not tell: cyan's 192-byte records are calibrated like magenta's 220.
    cases = [
        (magenta, "DefaultMassCal.xml (3 scans)", {"MSMassCal.bin": 0, "DefaultMassCal.xml": 3, "none": 0}),
        (DATA / "cyan.D", "DefaultMassCal.xml (3 scans)", {"MSMassCal.bin": 0, "DefaultMassCal.xml": 3, "none": 0}),
        (mass_cal_records_folder(make_folder), "MSMassCal.bin (2 scans)",
         {"MSMassCal.bin": 2, "DefaultMassCal.xml": 0, "none": 0}),
        (DATA / "yellow.D", "not needed (m/z recorded directly)", None),
        (DATA / "silver.D", "not needed (channel masses from MSTS_XAddition.xml)", None),
    ]
    for folder, text, counts in cases:
        run = tarnwick_command("info", folder)
        assert f"\n  calibration    {text}\n" in run.stdout.decode(), folder
        assert json.loads(tarnwick_command("info", "--json", folder).stdout)["calibration"] == counts, folder


def test_info_goes_on_after_a_folder_it_cannot_open(magenta, tarnwick_command, tmp_path):
    run = tarnwick_command("info", tmp_path / "nope.d", magenta)
    assert run.returncode == 3
    assert lines(run.stderr) == [f'tarnwick: cannot open "{tmp_path}/nope.d": no such folder']
    assert lines(run.stdout)[:2] == ["magenta.D", "  scans          3"]


# ---- where convert writes ----------------------------------------------------------------------


def test_output_names(magenta, make_realistic, tarnwick_command, tmp_path):
    other = make_realistic(2, 500)
    out = tmp_path / "out"
    out.mkdir()
    # Several folders into a folder, named after each folder without its ".d".
    assert tarnwick_command("convert", "-q", magenta, other, "-o", out).returncode == 0
    assert sorted(p.name for p in out.iterdir()) == ["magenta.mzML", pathlib.Path(other).stem + ".mzML"]
    # By default into the current folder; a trailing separator does not change the name.
    here = tmp_path / "here"
    here.mkdir()
    assert tarnwick_command("convert", "-q", magenta + "/", cwd=here).returncode == 0
    assert [p.name for p in here.iterdir()] == ["magenta.mzML"]
    # One folder to a named file, replacing what was there.
    target = tmp_path / "named.mzML"
    target.write_text("old")
    assert tarnwick_command("convert", "-q", magenta, "-o", target).returncode == 0
    assert target.read_bytes().startswith(b"<?xml")
    assert target.stat().st_mode & 0o777 == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---- failures ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def failing(make_folder):
    """Three profile scans; the second names a calibration that does not exist."""
    return make_folder({**TYPICAL, "scans": [
        {"scan_id": 10 + i, "calibration_id": 77 if i == 1 else 2, "profile": PROFILE} for i in range(3)
    ]}, name="failing.d")


ERRORS = [
    # case, arguments (IN = input folder given by the case, OUT = the output folder), status,
    # the one line on standard error
    ("missing folder", ["{missing}", "-o", "{out}"], 3,
     r'tarnwick: cannot open ".*/nope\.d": no such folder'),
    ("a file in place of a folder", ["{file}", "-o", "{out}"], 3,
     r'tarnwick: cannot open ".*/plain\.txt": not a folder'),
    ("a folder without AcqData", ["{out}", "-o", "{out}"], 3,
     r'tarnwick: cannot open ".*/out": parse error: AcqData directory not found'),
    ("output below a file", ["{magenta}", "-o", "{file}/x.mzML"], 4,
     r'tarnwick: cannot write ".*/plain\.txt/x\.mzML": Not a directory'),
    ("output folder missing", ["{magenta}", "-o", "{out}/missing/"], 4,
     r'tarnwick: cannot write ".*/missing/magenta\.mzML": No such file or directory'),
    ("a scan fails", ["{failing}", "-o", "{out}"], 5,
     r'tarnwick: cannot convert ".*/failing\.d": vendor parser error: scanId=11: profile block: '
     r"parse error: profile block has no mass calibration"),
    ("two folders, one file", ["{magenta}", "{failing}", "-o", "{out}/x.mzML"], 2,
     r"tarnwick: --output must name a folder when several folders are converted"),
    ("two folders, one name", ["{magenta}", "{magenta}/", "-o", "{out}"], 2,
     r'tarnwick: ".*magenta\.D" and ".*magenta\.D/" would both be written to ".*/magenta\.mzML"'),
    ("no folder", [], 2, r"tarnwick: FOLDER is required \(tarnwick --help shows the usage\)"),
    ("unknown option", ["{magenta}", "--fast"], 2,
     r"tarnwick: The following argument was not expected: --fast \(tarnwick --help shows the usage\)"),
    ("compression level above 12", ["{magenta}", "--compression-level", "13", "-o", "{out}"], 2,
     r"tarnwick: --compression-level: Value 13 not in range 1 to 12 \(tarnwick --help shows the usage\)"),
    ("compression level 0", ["{magenta}", "--compression-level", "0", "-o", "{out}"], 2,
     r"tarnwick: --compression-level: Value 0 not in range 1 to 12 \(tarnwick --help shows the usage\)"),
    ("a level without compression", ["{magenta}", "--compression-level", "6", "--no-compress", "-o", "{out}"], 2,
     r"tarnwick: --no-compress excludes --compression-level \(tarnwick --help shows the usage\)"),
]


@pytest.mark.parametrize("case, arguments, status, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_failures_exit_with_their_status_and_leave_no_file(magenta, failing, tarnwick_command, tmp_path,
                                                           case, arguments, status, message):
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "plain.txt").write_text("not a folder")
    names = {"missing": tmp_path / "nope.d", "file": tmp_path / "plain.txt", "out": out,
             "magenta": magenta, "failing": failing}
    run = tarnwick_command("convert", "--quiet", *(a.format(**names) for a in arguments))
    assert run.returncode == status
    assert len(lines(run.stderr)) == 1 and re.fullmatch(message, lines(run.stderr)[0]), run.stderr
    assert list(out.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "plain.txt"]


def test_several_folders_go_on_after_a_failure_and_report_the_first(magenta, failing, tarnwick_command,
                                                                     tmp_path):
    run = tarnwick_command("convert", "-q", failing, tmp_path / "nope.d", magenta, "-o", tmp_path)
    assert run.returncode == 5
    assert [re.match(r"tarnwick: (cannot \w+)", line).group(1) for line in lines(run.stderr)] == [
        "cannot convert", "cannot open"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["magenta.mzML"]


def test_a_full_disk_leaves_no_file(make_realistic, tarnwick_command, tmp_path):
    folder = make_realistic(3, 20000)

    def small_files():  # writes past 64 kB fail with EFBIG instead of ending the program
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    run = tarnwick_command("convert", "-q", folder, "-o", tmp_path, preexec_fn=small_files)
    assert run.returncode == 4
    assert re.fullmatch(r'tarnwick: cannot write ".*\.mzML": File too large', lines(run.stderr)[0])
    assert list(tmp_path.iterdir()) == []


def test_an_interrupted_conversion_leaves_no_file(make_realistic, tmp_path):
    folder = make_realistic(60, 120000)
    process = subprocess.Popen([str(COMMAND), "convert", "-q", "--threads", "0", folder, "-o", tmp_path])
    deadline = time.monotonic() + 60
    while not list(tmp_path.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.005)
    (temporary,) = list(tmp_path.iterdir())
    assert temporary.name.startswith(".") and ".mzML." in temporary.name
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=60) == -signal.SIGINT
    assert list(tmp_path.iterdir()) == []


# A signal at each edge of a temporary output's life, raised by a library preloaded into the
# command (and the Python writer it runs) on the thread that creates or removes the file, at the
# moment a race would need: (case, arguments, when (the events whose names begin with a prefix, and
# which of them are signalled), what the Python writer beside the command needs (None: the command
# writes it), what the output folder then holds). The process that met the signal ends by it (the
# command, or its writer: the command then fails with 6).
SIGNAL_EDGES = [
    ("mzML created", ["convert", "-q", "{magenta}", "-o", "{out}"], {"CREATE": ".magenta.mzML."}, None, []),
    ("mzML removed after a failure", ["convert", "-q", "{failing}", "-o", "{out}"], {"REMOVE": ".failing.mzML."},
     None, []),
    ("MGF created", ["convert", "--to", "mgf", "--ms-level", "1", "-q", "{magenta}", "-o", "{out}"],
     {"CREATE": ".magenta.mgf."}, None, []),
    ("Parquet created", ["convert", "--to", "parquet", "-q", "{magenta}", "-o", "{out}"],
     {"CREATE": ".magenta.parquet."}, "pyarrow", []),
    ("mzPeak members' folder created", ["convert", "--to", "mzpeak", "-q", "{magenta}", "-o", "{out}"],
     {"CREATE": ".magenta.mzpeak."}, "pyarrow", []),
    ("mzPeak archive created", ["convert", "--to", "mzpeak", "-q", "{magenta}", "-o", "{out}"],
     {"CREATE": ".magenta.mzpeak.", "AT": "2"}, "pyarrow", []),
    # The second signal comes as the members' folder is being removed.
    ("mzPeak, a second signal", ["convert", "--to", "mzpeak", "-q", "{magenta}", "-o", "{out}"],
     {"CREATE": ".magenta.mzpeak.", "REMOVE": "spectra_", "AT": "2,3"}, "pyarrow", []),
    ("unpacked mzPeak replacing one", ["convert", "--to", "mzpeak", "--unpacked", "-q", "{magenta}", "-o",
                                       "{out}/magenta.mzpeak"], {"CREATE": ".magenta.mzpeak.", "AT": "2"}, "pyarrow",
     ["magenta.mzpeak"]),
    ("report created", ["report", "{magenta}", "-o", "{out}/qc.html"], {"CREATE": ".qc.html."}, "numpy", []),
]


@pytest.mark.parametrize("case, arguments, when, python, left", SIGNAL_EDGES, ids=[e[0] for e in SIGNAL_EDGES])
def test_a_signal_at_a_temporary_outputs_edges_leaves_no_partial_file(magenta, failing, tarnwick_command, tmp_path,
                                                                      case, arguments, when, python, left):
    preload = FIXTURE_TOOL.parent / "signal-on-file.so"
    if not preload.is_file():
        pytest.fail(f"{preload} not found: it is built with the fixture tool")
    if python:  # the Python beside the command is this one where there is one
        if not os.access(COMMAND.resolve().parent / "python3", os.X_OK):
            pytest.skip(f"no Python with tarnwick beside {COMMAND}")
        pytest.importorskip(python)
    out = tmp_path / "out"
    out.mkdir()
    args = [a.format(magenta=magenta, failing=failing, out=out) for a in arguments]
    if left:  # an unpacked archive there already, which the conversion replaces
        assert tarnwick_command(*args).returncode == 0
    env = {**os.environ, "LD_PRELOAD": str(preload), **{f"TARNWICK_SIGNAL_{k}" if k == "AT" else
                                                        f"TARNWICK_SIGNAL_ON_{k}": v for k, v in when.items()}}
    run = tarnwick_command(*args, env=env)
    if python:
        assert run.returncode == 6 and b"ended without a result (signal 15)" in run.stderr, run.stderr
    else:
        assert run.returncode == -signal.SIGTERM, run.stderr
    assert sorted(p.name for p in out.iterdir()) == left
    if left:
        index = json.loads((out / "magenta.mzpeak" / "mzpeak_index.json").read_text())
        assert all((out / "magenta.mzpeak" / f["name"]).is_file() for f in index["files"])


def test_help_documents_the_exit_statuses(tarnwick_command):
    for args in (["--help"], ["convert", "--help"], ["info", "--help"]):
        run = tarnwick_command(*args)
        assert run.returncode == 0
        text = run.stdout.decode()
        for status in range(6):
            assert re.search(rf"^  {status}  \w", text, re.MULTILINE), (args, status)


# ---- what reaches standard error ---------------------------------------------------------------


def with_terminal(*args):
    """Runs the command with a terminal as standard error; returns (status, what it showed)."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen([str(COMMAND), *map(str, args)], stdout=subprocess.DEVNULL,
                               stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return process.wait(), shown.decode()


def test_progress_only_on_a_terminal_and_not_when_quiet(magenta, tarnwick_command, tmp_path):
    status, shown = with_terminal("convert", magenta, "-o", tmp_path / "a.mzML")
    assert status == 0
    assert all(f"tarnwick: warning: {w}" in shown for w in MAGENTA_WARNINGS)
    assert re.search(r"\rmagenta\.D \[#{24}\] 3/3 scans  \d+\.\d/s", shown)
    assert re.search(r'".*a\.mzML": 3 spectra, 2 chromatograms, 3\.9 MB in \d+\.\d s', shown)

    status, shown = with_terminal("convert", "--quiet", magenta, "-o", tmp_path / "b.mzML")
    assert (status, shown) == (0, "")

    run = tarnwick_command("convert", magenta, "-o", tmp_path / "c.mzML")
    assert (run.returncode, lines(run.stderr)) == (0, [f"tarnwick: warning: {w}" for w in MAGENTA_WARNINGS])


def test_info_counts_scan_modes_as_the_spectra_have_them(make_folder, tarnwick_command):
    # An empty profile block beside a centroid block yields the centroid block's spectrum.
    folder = make_folder({**TYPICAL, "stride": 284, "scans": [
        {"scan_id": 1, "calibration_id": 2, "profile": PROFILE},
        {"scan_id": 2, "calibration_id": 2, "profile": {"intensities": []},
         "centroid": {"format": 3, "mz": [150.5], "intensities": [4]}},
    ]})
    reader = RawReader(folder)
    assert [reader.read_spectrum(i).scan_mode for i in range(2)] == ["profile", "centroid"]
    run = tarnwick_command("info", "--json", folder)
    assert json.loads(run.stdout)["scan_modes"] == {"profile": 1, "centroid": 1}
