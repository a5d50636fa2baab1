"""The reader's log records in Python's logging: loggers, levels, what is never formatted, order
within a stream, failures of logging itself and a clean exit with a stream still logging."""

import logging
import os
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

from conftest import TYPICAL
import tarnwick
from tarnwick import RawReader, iter_spectra

# magenta's scans point at calibration records beyond the end of its cut MSMassCal.bin: the first
# scan's problem is a warning (the others' are debug records), then one summary.
MAGENTA_MASS_CAL = ("magenta.D: scan index 0: parse error: MSMassCal.bin has no whole record at "
                    "offset 16620 (the file holds 328 bytes); using DefaultMassCal.xml")
MAGENTA_FELL_BACK = "magenta.D: 3 scans fell back to DefaultMassCal.xml"
NO_CALIBRATION = "parse error: no DefaultMassCal.xml entry for CalibrationID Some({})"


@pytest.fixture
def sent(monkeypatch):
    """Counts the records the bridge hands to the "tarnwick" loggers. The bridge calls a logger
    only for a record the reader wrote, and the reader formats only what it writes: no call means
    nothing was formatted."""
    calls = []
    log = logging.Logger.log

    def counting(self, level, msg, *args, **kwargs):
        if self.name.startswith("tarnwick."):
            calls.append((self.name, level))
        return log(self, level, msg, *args, **kwargs)

    monkeypatch.setattr(logging.Logger, "log", counting)
    return calls


@pytest.fixture(scope="module")
def uncalibrated(make_folder):
    """Three centroid scans whose calibration IDs are unknown (their peaks need none), a broken
    Devices.xml and no MSMassCal.bin: every level and both loggers."""
    return make_folder({**TYPICAL, "devices": {"text": "<broken"}, "scans": [
        {"scan_id": i, "calibration_id": 9,
         "centroid": {"format": 3, "mz": [100.0], "intensities": [1]}} for i in range(3)]})


def uncalibrated_records(path):
    name = os.path.basename(path)
    reader = f"tarnwick.reader: {name}"
    return [
        f"WARNING tarnwick.raw.metadata: {path}/AcqData/Devices.xml: XML parse failed: Error "
        "parsing start element tag at offset 6",
        f"INFO {reader}: MSMassCal.bin not found; using DefaultMassCal.xml",
        f"WARNING {reader}: scan index 0: no calibration: {NO_CALIBRATION.format(9)}",
        f"DEBUG {reader}: scan index 1: no calibration: {NO_CALIBRATION.format(9)}",
        f"DEBUG {reader}: scan index 2: no calibration: {NO_CALIBRATION.format(9)}",
        f"WARNING {reader}: 3 scans have no usable mass calibration",
    ]


# ---- What reaches Python ---------------------------------------------------------------------


@pytest.mark.parametrize("open_folder", [RawReader, lambda p: list(iter_spectra(p))],
                         ids=["RawReader", "iter_spectra"])
def test_magenta_warns_once_of_its_mass_calibration_records(magenta, caplog, open_folder):
    open_folder(magenta)
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [MAGENTA_MASS_CAL, MAGENTA_FELL_BACK]
    assert all(r.name == "tarnwick.reader" for r in warnings)
    # The record points at the caller's line, as a Python library's would.
    assert warnings[0].filename == os.path.basename(__file__)


@pytest.mark.parametrize("stream", [False, True], ids=["RawReader", "iter_spectra"])
@pytest.mark.parametrize(
    "configure, emitted",  # which of uncalibrated_records() reach the handler
    [
        (lambda: None, [0, 1, 2, 3, 4, 5]),
        (lambda: logging.getLogger("tarnwick").setLevel(logging.INFO), [0, 1, 2, 5]),
        (lambda: logging.getLogger("tarnwick.reader").setLevel(logging.WARNING), [0, 2, 5]),
        (lambda: logging.getLogger("tarnwick.raw.metadata").setLevel(logging.ERROR),
         [1, 2, 3, 4, 5]),
        (lambda: logging.disable(logging.INFO), [0, 2, 5]),
    ],
    ids=["all at DEBUG", "INFO", "reader at WARNING", "metadata at ERROR", "disable(INFO)"],
)
def test_levels_and_loggers_follow_python_configuration(uncalibrated, events, sent, configure,
                                                        emitted, stream):
    configure()
    if stream:
        assert len(list(iter_spectra(uncalibrated))) == 3
    else:
        RawReader(uncalibrated)
    records = uncalibrated_records(uncalibrated)
    assert events == [records[i] for i in emitted]
    # Whatever Python drops never left the reader: it was not even formatted.
    assert len(sent) == len(emitted)


@pytest.mark.parametrize(
    "configure",
    [
        lambda: logging.getLogger("tarnwick").setLevel(logging.ERROR),
        lambda: logging.getLogger("tarnwick.reader").setLevel(logging.CRITICAL),
        lambda: logging.disable(logging.WARNING),
    ],
    ids=["tarnwick at ERROR", "reader at CRITICAL", "disable(WARNING)"],
)
def test_magenta_at_error_sends_and_formats_nothing(magenta, events, sent, configure):
    configure()
    RawReader(magenta)
    assert list(iter_spectra(magenta))
    assert events == [] and sent == []
    # The configuration is read again by every operation.
    logging.getLogger("tarnwick").setLevel(logging.WARNING)
    logging.getLogger("tarnwick.reader").setLevel(logging.NOTSET)
    logging.disable(logging.NOTSET)
    RawReader(magenta)
    assert events == ["WARNING tarnwick.reader: " + m for m in (MAGENTA_MASS_CAL, MAGENTA_FELL_BACK)]
    assert sent == [("tarnwick.reader", logging.WARNING)] * 2


# ---- Order within a stream -------------------------------------------------------------------


def test_stream_delivers_each_warning_before_the_spectrum_or_error_it_concerns(make_folder, events):
    # Scan 2 of 4 names a calibration that does not exist: opening warns, then its block fails.
    path = make_folder({**TYPICAL, "scans": [
        {"scan_id": 10 + i, "calibration_id": 77 if i == 2 else 2,
         "profile": {"intensities": [0, 5, 9, 0, 3]}} for i in range(4)]})
    logging.getLogger("tarnwick").setLevel(logging.WARNING)
    it = iter_spectra(path)
    with pytest.raises(RuntimeError) as info:
        for s in it:
            events.append(f"spectrum {s.index}")
    events.append(f"error {info.value}")
    reader = f"WARNING tarnwick.reader: {os.path.basename(path)}"
    assert events == [
        f"{reader}: scan index 2: no calibration: {NO_CALIBRATION.format(77)}",
        f"{reader}: 1 scans have no usable mass calibration",
        "spectrum 0",
        "spectrum 1",
        f"{reader}: profile block for scanId=12 failed to decode: parse error: profile block has "
        "no mass calibration (further profile failures in this bundle are logged at debug level)",
        "error vendor parser error: scanId=12: profile block: parse error: profile block has no "
        "mass calibration",
    ]


# ---- When logging itself fails ---------------------------------------------------------------


class Refuse(logging.Filter):
    def filter(self, record):
        raise ZeroDivisionError(record.getMessage())


def test_an_exception_raised_by_logging_reaches_the_caller_and_the_stream_goes_on(magenta):
    logger = logging.getLogger("tarnwick.reader")
    refuse = Refuse()
    logger.addFilter(refuse)
    try:
        with pytest.raises(ZeroDivisionError, match="MSMassCal.bin"):
            RawReader(magenta)
        it = iter_spectra(magenta)
        with pytest.raises(ZeroDivisionError, match="MSMassCal.bin"):
            next(it)
    finally:
        logger.removeFilter(refuse)
    assert [s.index for s in it] == [0, 1, 2]  # no spectrum was lost


def test_bridging_leaks_nothing(uncalibrated, events):
    # Every record is formatted and handed to its logger, whose filter then drops it: handlers
    # that keep records (pytest's own among them) never see one.
    dropped = [0]

    def drop(record):
        dropped[0] += 1
        return False

    loggers = [logging.getLogger(n) for n in ("tarnwick.reader", "tarnwick.raw.metadata")]

    def rounds(n):
        for _ in range(n):
            RawReader(uncalibrated)
            list(iter_spectra(uncalibrated))

    for logger in loggers:
        logger.addFilter(drop)
    try:
        rounds(20)
        tracemalloc.start()
        try:
            rounds(5)
            before, _ = tracemalloc.get_traced_memory()
            rounds(300)
            after, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    finally:
        for logger in loggers:
            logger.removeFilter(drop)
    assert dropped[0] == 325 * 2 * 6 and events == []
    assert after - before < 16 * 1024, f"Python objects grew by {after - before} bytes"


# ---- Exit with a stream still running --------------------------------------------------------

EXIT_SCRIPT = textwrap.dedent("""
    import logging, sys, threading, time, tarnwick
    path, mode, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
    it = tarnwick.iter_spectra(path)
    if mode == "daemon thread":     # waiting in next() or emitting records when the end comes
        threading.Thread(target=lambda: [s.mz_array for s in it], daemon=True).start()
    elif mode == "main thread":     # the producer goes on decoding and logging
        next(it)
    elif mode == "cycle":           # released only by the collector, late in finalisation
        cycle = [it]
        cycle.append(cycle)
        del it
    time.sleep(delay)
    print("exiting", flush=True)
""")


@pytest.fixture(scope="module")
def exit_folders(make_folder, make_realistic):
    return {
        # Opening logs one record per scan; every spectrum decodes.
        "chatty": make_folder({**TYPICAL, "scans": [
            {"scan_id": i, "calibration_id": 9,
             "centroid": {"format": 3, "mz": [100.0 + j for j in range(50)],
                          "intensities": [1] * 50}} for i in range(3000)]}),
        # Each spectrum takes the producer a while: the consumer is mostly waiting in next().
        "large spectra": make_realistic(12, 300_000),
    }


@pytest.mark.parametrize("folder", ["chatty", "large spectra"])
@pytest.mark.parametrize("mode", ["daemon thread", "main thread", "cycle"])
def test_exit_with_a_stream_still_running_is_clean(exit_folders, folder, mode):
    env = {**os.environ, "PYTHONPATH": os.path.dirname(tarnwick.__file__)}
    for delay in ("0", "0.005", "0.02", "0.05"):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, exit_folders[folder], mode, delay],
                              env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", ""), delay
