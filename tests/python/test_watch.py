"""tarnwick watch: runs that appear under a folder, each converted once its acquisition has ended
and its files are quiet; a damaged run reported and passed over; a restart that redoes nothing; a
signal that ends it leaving no partial output."""

import io
import os
import queue
import re
import shutil
import signal
import subprocess
import threading
import time
import zipfile

import pytest

import tarnwick

from conftest import COMMAND, DATA, minutes_for_seconds

QUICK = ["--poll", "0.05", "--settle", "0.3", "--threads", "2"]


def spec(scans, first_id=1):
    return {"stride": 220, "default_mass_cal": "typical", "contents": {"acquired_time": "2026-05-01T10:00:00Z"},
            "scans": [{"scan_id": first_id + i, "retention_time_min": minutes_for_seconds(0.5 * i), "calibration_id": 2,
                       "tic": 10.0 + i, "profile": {"intensities": [0, 3, 9 + i, 0, 2]}} for i in range(scans)]}


class Watch:
    """`tarnwick watch` in the background, its lines collected as they come."""

    started = []

    def __init__(self, *args):
        self.process = subprocess.Popen([str(COMMAND), "watch", *map(str, args)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        Watch.started.append(self)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_lines(self, count, timeout=30):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            try:
                got.append(self.lines.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                raise AssertionError(f"only {got} of {count} lines; stderr: {self.stop()[1]}")
        return got

    def stop(self, signum=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(signum)
        try:
            _, err = self.process.communicate(timeout=30)
        except ValueError:  # stdout is being read by the reader thread
            self.process.wait(timeout=30)
            err = self.process.stderr.read()
        return self.process.returncode, err


@pytest.fixture
def command():
    if not COMMAND.is_file():
        pytest.fail(f"command not found at {COMMAND}")
    yield
    for watch in Watch.started:  # a test that failed half-way leaves none running
        if watch.process.poll() is None:
            watch.process.kill()
            watch.process.wait()
    Watch.started.clear()


def test_runs_that_finish_one_after_another_a_damaged_one_a_restart_and_a_signal(
        command, acquisition, damaged_folder, tmp_path):
    data, out = tmp_path / "data", tmp_path / "out"
    data.mkdir()
    watch = Watch(data, "--out", out, *QUICK)
    first = acquisition(spec(5))
    first.live(data / "first.d", interval=0.05).wait(timeout=30)
    line, = watch.next_lines(1)
    assert line.startswith(f"converted {data / 'first.d'} -> {out / 'first.mzML'} (5 spectra, ")
    # A batch appears, one of its runs acquired while a damaged one is copied in; then another.
    batch = data / "day2.b"
    writer = acquisition(spec(4, first_id=20)).live(batch / "second.d", interval=0.05, pause=0.02)
    shutil.copytree(damaged_folder, batch / "copied.d")
    writer.wait(timeout=30)
    shutil.copytree(damaged_folder, data / "broken.d")
    lines = sorted(watch.next_lines(3))
    assert lines[0].startswith(f"converted {batch / 'second.d'} -> {out / 'day2.b' / 'second.mzML'} (4 spectra, ")
    assert lines[1].startswith(f"failed {data / 'broken.d'}: cannot convert")
    assert lines[2].startswith(f"failed {batch / 'copied.d'}: cannot convert")
    assert all("vendor parser error: scanId=13" in line for line in lines[1:])
    code, _ = watch.stop()
    assert code == -signal.SIGTERM
    before = {p: p.stat().st_mtime_ns for p in out.rglob("*") if p.is_file()}
    assert sorted(p.name for p in before) == ["first.mzML", "second.mzML"]  # nothing partial

    # Restarted: the complete outputs are skipped, the damaged runs reported again.
    again = Watch(data, "--out", out, *QUICK)
    lines = sorted(again.next_lines(4))
    assert lines == sorted([f"skipped {data / 'first.d'}: {out / 'first.mzML'} is complete",
                            f"skipped {batch / 'second.d'}: {out / 'day2.b' / 'second.mzML'} is complete"]
                           + [line for line in lines if line.startswith("failed ")])
    assert again.stop(signal.SIGINT)[0] == -signal.SIGINT
    assert {p: p.stat().st_mtime_ns for p in out.rglob("*") if p.is_file()} == before  # nothing written again


def test_a_run_is_converted_only_once_its_acquisition_has_ended(command, acquisition, tmp_path):
    data, out = tmp_path / "data", tmp_path / "out"
    plan = acquisition(spec(6))
    plan.write(data / "slow.d", 0, plan.scans[2])  # three scans in, AcqStatus 1
    watch = Watch(data, "--out", out, *QUICK)
    time.sleep(1.0)
    assert watch.lines.empty() and not out.joinpath("slow.mzML").exists()
    plan.write(data / "slow.d", plan.scans[2], plan.units)
    line, = watch.next_lines(1)
    assert line.startswith(f"converted {data / 'slow.d'} -> {out / 'slow.mzML'} (6 spectra")
    watch.stop()


def test_watch_rewrites_its_report_as_runs_end(command, acquisition, tmp_path):
    data, out = tmp_path / "data", tmp_path / "out"
    data.mkdir()
    report = tmp_path / "qc.html"
    watch = Watch(data, "--out", out, "--report", report, "--mz", "400", *QUICK)
    time.sleep(0.2)
    if watch.process.poll() == 6:
        pytest.skip(f"no Python with tarnwick beside {COMMAND}: {watch.stop()[1]}")
    for name in ("run10.d", "run2.d"):
        acquisition(spec(3)).live(data / name).wait(timeout=30)
        watch.next_lines(1)
        deadline = time.monotonic() + 30
        while name[:-2] + "</td>" not in (report.read_text() if report.exists() else ""):
            assert time.monotonic() < deadline, watch.stop()[1]
            time.sleep(0.05)
    watch.stop()
    page = report.read_text()
    assert page.count('<tr data-run="') == 2 + 2 * 0 + 2  # the runs table and the target's
    assert page.index("run2</td>") < page.index("run10</td>")  # numbers in names by value
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []  # no temporary file left


def test_a_real_batch_copied_in_is_converted_run_by_run_and_reported_with_its_sample_names(command, tmp_path):
    data, out, report = tmp_path / "data", tmp_path / "out", tmp_path / "qc.html"
    data.mkdir()
    watch = Watch(data, "--out", out, "--report", report, *QUICK)
    time.sleep(0.2)
    if watch.process.poll() == 6:
        pytest.skip(f"no Python with tarnwick beside {COMMAND}: {watch.stop()[1]}")
    batch = data / "icp-7700.b"
    shutil.copytree(DATA / "icp-7700.b", batch)
    runs = [f"{i}.d" for i in range(1, 6)]
    lines = sorted(watch.next_lines(5))
    assert [line.split(" (")[0] for line in lines] == [
        f"converted {batch / run} -> {out / 'icp-7700.b' / (run[:-2] + '.mzML')}" for run in runs]
    assert all(line.endswith(" s)") and " (5 spectra, " in line for line in lines)
    # The report of the converted runs, rewritten after each: in the end every run with the sample
    # name its batch log gives.
    deadline = time.monotonic() + 30
    while (report.read_text() if report.exists() else "").count('<tr data-run="') < 5:
        assert time.monotonic() < deadline, watch.stop()[1]
        time.sleep(0.05)
    watch.stop()
    samples = re.findall(r'<tr data-run="\d+"><td><span class="swatch" data-run="\d+"></span>([^<]*)</td><td>([^<]*)</td>',
                         report.read_text())
    assert samples == [(run[:-2], run[:-2]) for run in runs]
    # Each file as converting the batch gives it.
    (tmp_path / "alone").mkdir()
    subprocess.run([str(COMMAND), "convert", "-q", batch, "-o", tmp_path / "alone"], check=True)
    for run in runs:
        name = run[:-2] + ".mzML"
        assert (out / "icp-7700.b" / name).read_bytes() == (tmp_path / "alone" / name).read_bytes()


@pytest.fixture
def python_writer(command):
    """Parquet and mzPeak are written by the Python beside the command."""
    pytest.importorskip("pyarrow")
    if not os.access(COMMAND.resolve().parent / "python3", os.X_OK):
        pytest.skip(f"no Python with tarnwick beside {COMMAND}")


EXTENSION = {"parquet": ".parquet", "mzpeak": ".mzpeak"}


def written_scans(path, to):
    """The scans a complete output holds, read back as convert_many reads it."""
    if to == "mzpeak":
        from _tarnwick.mzpeak import written_summary
        return written_summary(path)["scans"]
    import pyarrow.parquet as pq
    return pq.ParquetFile(path).metadata.num_rows


@pytest.mark.parametrize("to", ["parquet", "mzpeak"])
def test_parquet_and_mzpeak_outputs_are_watched_as_mzml_is(python_writer, make_folder, make_realistic, damaged_folder,
                                                          tmp_path, to):
    data, out = tmp_path / "data", tmp_path / "out"
    data.mkdir()
    shutil.copytree(make_folder(spec(5)), data / "first.d")
    shutil.copytree(damaged_folder, data / "broken.d")
    watch = Watch(data, "--out", out, "--to", to, *QUICK)
    lines = sorted(watch.next_lines(2))
    assert lines[0].startswith(f"converted {data / 'first.d'} -> {out / ('first' + EXTENSION[to])} (5 spectra, ")
    assert lines[1].startswith(f"failed {data / 'broken.d'}: cannot convert") and "scanId=13" in lines[1]
    assert written_scans(out / ("first" + EXTENSION[to]), to) == 5
    # A signal while a run is being written: the writer removes what it had, the watch ends by it.
    os.rename(make_realistic(60, 120000), data / "big.d")
    deadline = time.monotonic() + 60
    while not any(name.startswith(".big.") for name in os.listdir(out)):
        assert time.monotonic() < deadline and watch.process.poll() is None, watch.stop()[1]
        time.sleep(0.005)
    code, err = watch.stop(signal.SIGTERM)
    assert code == -signal.SIGTERM, err
    left = sorted(os.listdir(out))
    assert left in (["first" + EXTENSION[to]], ["big" + EXTENSION[to], "first" + EXTENSION[to]])  # nothing partial
    if len(left) == 2:  # the signal came as the archive was being renamed into place
        assert written_scans(out / left[0], to) == 60
    shutil.rmtree(data / "big.d")

    # Restarted: the complete output skipped, the damaged run reported again, nothing rewritten.
    before = {p: p.stat().st_mtime_ns for p in out.iterdir()}
    again = Watch(data, "--out", out, "--to", to, *QUICK)
    lines = sorted(again.next_lines(2))
    assert lines[0].startswith(f"failed {data / 'broken.d'}: cannot convert")
    assert lines[1] == f"skipped {data / 'first.d'}: {out / ('first' + EXTENSION[to])} is complete"
    assert again.stop(signal.SIGINT)[0] == -signal.SIGINT
    assert {p: p.stat().st_mtime_ns for p in out.iterdir()} == before


def zip64_form(archive):
    """The same ZIP with its end written in the Zip64 form (as zipfile writes it for more than
    65,535 members or 4 GiB): a Zip64 end record and its locator before the plain end record, whose
    counts and offsets are then 0xFFFF and 0xFFFFFFFF."""
    import struct
    data = archive.read_bytes()
    (entries, size, offset) = struct.unpack("<xxxxxxxxxxHLL", data[-22:-2])
    zip64_at = offset + size
    zip64 = struct.pack("<4sQHHLLQQQQ", b"PK\x06\x06", 44, 45, 45, 0, 0, entries, entries, size, offset)
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, zip64_at, 1)
    end = struct.pack("<4sHHHHLLH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return data[:zip64_at] + zip64 + locator + end


def test_a_watch_takes_an_mzpeak_archive_for_complete_only_when_it_is(python_writer, make_folder, tmp_path):
    data, out = tmp_path / "data", tmp_path / "out"
    run = make_folder(spec(3))
    archive = tmp_path / "whole.mzpeak"
    tarnwick.to_mzpeak(run, archive)
    whole = archive.read_bytes()
    with zipfile.ZipFile(tmp_path / "other.zip", "w") as other:
        other.writestr("spectra_metadata.parquet", b"PAR1")
    outputs = {  # run -> what its output is before the watch starts, and whether it is complete
        "whole": (whole, True),
        "zip64": (zip64_form(archive), True),
        "cut": (whole[:-1], False),
        "no-index": ((tmp_path / "other.zip").read_bytes(), False),
        "empty": (b"", False),
    }
    out.mkdir()
    for name, (content, _) in outputs.items():
        shutil.copytree(run, data / f"{name}.d")
        (out / f"{name}.mzpeak").write_bytes(content)
    assert zipfile.ZipFile(io.BytesIO(outputs["zip64"][0])).read("mzpeak_index.json") == \
        zipfile.ZipFile(archive).read("mzpeak_index.json")  # a ZIP that readers take as the same
    watch = Watch(data, "--out", out, "--to", "mzpeak", *QUICK)
    lines = sorted(watch.next_lines(len(outputs)))
    watch.stop()
    expected = sorted(f"skipped {data / name}.d: {out / name}.mzpeak is complete" if complete
                      else f"converted {data / name}.d -> {out / name}.mzpeak (3 spectra, "
                      for name, (_, complete) in outputs.items())
    assert [line[:len(e)] for line, e in zip(lines, expected)] == expected
    assert all(written_scans(out / f"{name}.mzpeak", "mzpeak") == 3 for name in outputs)


def test_watch_refuses_what_it_cannot_watch(command, tmp_path):
    missing = subprocess.run([str(COMMAND), "watch", tmp_path / "none", "--out", tmp_path / "out"],
                             capture_output=True, text=True)
    assert missing.returncode == 3 and "not a folder" in missing.stderr
    usage = subprocess.run([str(COMMAND), "watch", tmp_path, "--out", tmp_path / "o", "--to", "mgf"],
                           capture_output=True, text=True)
    assert usage.returncode == 2
