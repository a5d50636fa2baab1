"""Runs still being acquired: Run.refresh(), Run.acquiring and Run.follow() over folders that the
fixture writer writes over time, as an instrument does."""

import json
import random
import subprocess
import threading
import time

import pytest

import tarnwick

from conftest import COMMAND, contents, minutes_for_seconds, wait_for


def growing_spec(scans=12):
    """A Q-TOF run of 284-byte records: MS1 and MS2 scans, each with a run-length profile, a
    centroid block and its own MSMassCal.bin record."""
    return {
        "stride": 284, "default_mass_cal": "typical",
        "contents": {"acquired_time": "2026-05-01T10:00:00Z"},
        "mass_cal": {"records": [{"coefficients": [0.00057253 * (1 + 1e-7 * i), 1011.13] + [0.0] * 8}
                              for i in range(scans)]},
        "scans": [{
            "scan_id": 100 + i, "retention_time_min": minutes_for_seconds(0.5 * i), "calibration_id": 1,
            "ms_level": 2 if i % 3 == 2 else 1, "target_mz": 445.12 if i % 3 == 2 else 0.0,
            "tic": 17.0 + i,
            "profile": {"intensities": [0, 4, 9 + i, 0, 3, 0, 0, 7]},
            "centroid": {"format": 3, "mz": [500.25 + i, 501.5], "intensities": [10.0, 3.5]},
        } for i in range(scans)],
    }


@pytest.fixture(scope="module")
def growing(acquisition, make_folder):
    spec = growing_spec()
    finished = tarnwick.open(make_folder(spec, name="finished.d"), threads=1)
    return acquisition(spec), [contents(s) for s in finished]


def test_refresh_takes_in_the_whole_scans_at_every_cut(growing, tmp_path, events):
    plan, expected = growing
    folder = tmp_path / "run.d"
    rng = random.Random(7)
    cuts = sorted({rng.randrange(plan.scans[0], plan.units) for _ in range(30)} | {plan.scans[4], plan.scans[5] - 1})
    plan.write(folder, 0, cuts[0])
    run = tarnwick.open(folder, threads=2)
    assert run.acquiring
    written, seen = cuts[0], []
    for cut in cuts + [plan.units]:
        if cut > written:
            plan.write(folder, written, cut)
            before = len(run)
            added = run.refresh()
            assert len(run) == before + added
            written = cut
        whole = sum(1 for end in plan.scans if end <= written)
        ended = written == plan.units
        assert len(run) == (whole if whole >= 2 or ended else 0)
        assert run.acquiring is not ended
        assert len(run.scan_table()["index"]) == len(run)
        now = [contents(s) for s in run]
        assert now[:len(seen)] == seen  # a scan already read never changes
        assert now == expected[:len(now)]
        seen = now
    assert seen == expected
    assert [e for e in events if not e.startswith("DEBUG")] == []


def test_refresh_on_a_run_that_does_not_grow_changes_nothing(magenta, damaged_folder, events):
    for path in (magenta, damaged_folder):
        with tarnwick.open(path) as run:
            table = run.scan_table()
            spectra = [contents(s) for s in run.spectra(indices=[0, -1])]
            events.clear()
            assert [run.refresh() for _ in range(3)] == [0, 0, 0]
            assert run.acquiring is False
            assert len(run) == len(table["index"])
            assert all((run.scan_table()[k] == v).all() or (v != v).all() for k, v in table.items())
            assert [contents(s) for s in run.spectra(indices=[0, -1])] == spectra
            assert events == []


@pytest.mark.parametrize("seed", range(6))
def test_a_followed_run_equals_the_finished_run_bit_for_bit(growing, tmp_path, events, seed):
    plan, expected = growing
    folder = tmp_path / f"live{seed}.d"
    writer = plan.live(folder, pause=0.003, interval=0.001 * (seed % 3), seed=seed + 1)
    try:
        wait_for(folder / "AcqData" / "Contents.xml")
        run = tarnwick.open(folder, threads=1 + seed % 3)
        followed = [contents(s) for s in run.follow(poll=0.005, timeout=30)]
    finally:
        writer.wait(timeout=30)
    assert followed == expected
    assert not run.acquiring and len(run) == len(expected)
    assert [e for e in events if not e.startswith("DEBUG")] == []


def test_follow_selects_by_level_and_makes_centroids(growing, tmp_path):
    plan, _ = growing
    folder = tmp_path / "levels.d"
    plan.write(folder, 0, plan.units)
    run = tarnwick.open(folder)
    ms2 = list(run.follow(ms_level=2, centroid="vendor", poll=0.01))
    assert [s.index for s in ms2] == [2, 5, 8, 11]
    assert all(s.scan_mode == "centroid" and list(s.mz) == [500.25 + s.index, 501.5] for s in ms2)
    # A run that has ended is given whole at once, then the follow ends.
    assert [s.index for s in run.follow()] == list(range(12))


def test_follow_ends_at_its_timeout_while_the_acquisition_stalls(growing, tmp_path):
    plan, expected = growing
    folder = tmp_path / "stalled.d"
    plan.live(folder, stop_after=5, seed=3).wait(timeout=30)  # stopped inside scan 5: AcqStatus 1
    run = tarnwick.open(folder)
    start = time.monotonic()
    got = [contents(s) for s in run.follow(poll=0.02, timeout=0.2)]
    assert time.monotonic() - start >= 0.2
    assert got == expected[:5] and run.acquiring
    assert [contents(s) for s in run.follow(timeout=0)] == expected[:5]  # what is complete now


def test_follow_ends_at_its_timeout_however_fast_the_run_grows(growing, tmp_path):
    plan, expected = growing
    folder = tmp_path / "busy.d"
    plan.write(folder, 0, plan.scans[1])
    run = tarnwick.open(folder)
    start = time.monotonic()
    got, written = [], plan.scans[1]
    for spectrum in run.follow(poll=0.01, timeout=0.3):
        got.append(contents(spectrum))
        # A new scan is complete each time one is given, so the follow never waits for one; each
        # step takes at least 50 ms, so that the run would still grow long after the timeout.
        time.sleep(0.05)
        if len(got) + 1 < len(plan.scans):
            plan.write(folder, written, plan.scans[len(got) + 1])
            written = plan.scans[len(got) + 1]
    assert time.monotonic() - start >= 0.3
    assert got == expected[:len(got)] and len(got) <= 0.3 / 0.05 + 3  # the known ones, then one last look


def test_follow_gives_each_scan_soon_after_it_is_complete(growing, tmp_path):
    plan, _ = growing
    folder = tmp_path / "timed.d"
    plan.write(folder, 0, plan.scans[1])
    run = tarnwick.open(folder)
    follow = run.follow(poll=0.05, timeout=5)
    assert [next(follow).index, next(follow).index] == [0, 1]
    got = []

    def consume():
        got.extend((s.index, time.monotonic()) for s in follow)

    consumer = threading.Thread(target=consume)
    consumer.start()
    written = plan.scans[1]
    complete = []
    for end in plan.scans[2:] + [plan.units]:
        time.sleep(0.02)
        plan.write(folder, written, end)
        written = end
        complete.append(time.monotonic())
    consumer.join(timeout=30)
    assert [i for i, _ in got] == list(range(2, 12))
    # Timing is the benchmark's to measure; here only that nothing waits for the end.
    assert got[0][1] < complete[-1] + 5


def test_refresh_refuses_while_a_stream_is_being_read_and_follow_waits(growing, tmp_path):
    plan, _ = growing
    folder = tmp_path / "busy.d"
    plan.write(folder, 0, plan.scans[3])
    run = tarnwick.open(folder, threads=1)
    stream = run.spectra()
    next(stream)
    plan.write(folder, plan.scans[3], plan.scans[6])
    with pytest.raises(RuntimeError, match=r"^refresh\(\) cannot take in new scans while a pass over the run"):
        run.refresh()
    assert len(run) == 4
    assert len(list(stream)) == 3  # the pass ends as it began
    assert run.refresh() == 3


def paused(run):
    stream = run.spectra()
    next(stream)
    return stream


def closed(stream):
    stream.close()
    with pytest.raises(StopIteration):
        next(stream)
    stream.close()  # again: nothing


def followed(run):
    follow = run.follow(timeout=0)
    next(follow)
    return follow


def arrow_reader(run):
    pa = pytest.importorskip("pyarrow")
    reader = pa.RecordBatchReader.from_stream(run)
    reader.read_next_batch()
    return reader


# What keeps a growing run's scans as they are, and how each lets go: (case, hold(run) -> what
# holds, let_go(what); deleted afterwards).
HOLDERS = [
    ("a stream paused after next()", paused, closed),
    ("a stream never read", iter, closed),
    ("an abandoned stream, deleted", paused, lambda stream: None),
    ("a paused follow", followed, closed),
    ("an Arrow reader, run out", arrow_reader, lambda reader: reader.read_all()),  # still referenced
    ("an Arrow reader, closed", arrow_reader, lambda reader: reader.close()),
    ("the mzPeak writer's stream", lambda run: run._mzpeak_stream(), lambda streams: None),
]


@pytest.mark.parametrize("case, hold, let_go", HOLDERS, ids=[h[0] for h in HOLDERS])
def test_what_holds_a_growing_run_and_how_it_lets_go(growing, tmp_path, case, hold, let_go):
    plan, expected = growing
    folder = tmp_path / "held.d"
    plan.write(folder, 0, plan.scans[3])
    run = tarnwick.open(folder, threads=2)
    held = hold(run)
    plan.write(folder, plan.scans[3], plan.scans[6])
    with pytest.raises(RuntimeError, match=r"run it out, close\(\) it or delete it, then refresh\(\) again"):
        run.refresh()
    assert len(run) == 4
    let_go(held)
    del held  # what only its deletion lets go goes now, at once
    assert run.refresh() == 3
    assert [contents(s) for s in run] == expected[:7]


def test_refresh_in_a_loop_over_the_run_and_after_it(growing, tmp_path):
    plan, _ = growing
    folder = tmp_path / "loop.d"
    plan.write(folder, 0, plan.scans[3])
    run = tarnwick.open(folder, threads=2)
    plan.write(folder, plan.scans[3], plan.scans[6])
    seen = []
    for spectrum in run.spectra():
        with pytest.raises(RuntimeError, match="close"):
            run.refresh()
        seen.append(spectrum.index)
    assert seen == [0, 1, 2, 3] and run.refresh() == 3  # the loop's stream has run out
    for spectrum in run.spectra():
        break
    plan.write(folder, plan.scans[6], plan.scans[7])
    assert run.refresh() == 1  # left by break: nothing holds it


def test_follow_and_refresh_arguments_and_a_closed_run(growing, tmp_path):
    plan, _ = growing
    folder = tmp_path / "args.d"
    plan.write(folder, 0, plan.units)
    run = tarnwick.open(folder)
    for kwargs, error in [({"poll": 0}, ValueError), ({"poll": -1}, ValueError), ({"timeout": float("nan")}, ValueError),
                          ({"poll": "1"}, TypeError), ({"ms_level": "1"}, TypeError), ({"centroid": "best"}, ValueError)]:
        with pytest.raises(error):
            run.follow(**kwargs)
    follow = run.follow()
    run.close()
    with pytest.raises(ValueError, match="closed run"):
        next(follow)
    with pytest.raises(ValueError, match="closed run"):
        run.refresh()
    with pytest.raises(ValueError, match="closed run"):
        run.follow()
    assert isinstance(follow, tarnwick.RunFollow)


def test_a_folder_opened_before_its_first_scan_grows_into_the_run(growing, tmp_path, make_folder):
    plan, expected = growing
    folder = tmp_path / "early.d"
    plan.write(folder, 0, plan.scans[0] - 1)  # everything before scan 0 is whole
    run = tarnwick.open(folder)
    assert run.acquiring and len(run) == 0 and run.refresh() == 0
    plan.write(folder, plan.scans[0] - 1, plan.units)
    assert run.refresh() == 12
    assert [contents(s) for s in run] == expected
    assert run.run_info()["instrument"] == tarnwick.open(make_folder(growing_spec())).run_info()["instrument"]


def test_info_follow_prints_the_run_as_it_grows(growing, tmp_path, tarnwick_command):
    plan, _ = growing
    folder = tmp_path / "cli.d"
    plan.write(folder, 0, plan.scans[1])
    follower = subprocess.Popen([str(COMMAND), "info", "--follow", str(folder)], stdout=subprocess.PIPE, text=True)
    first = follower.stdout.readline()
    assert first == "cli.d: 2 scans, RT 0.500 s, TIC 18\n"
    written = plan.scans[1]
    for end in plan.scans[2:] + [plan.units]:
        time.sleep(0.05)
        plan.write(folder, written, end)
        written = end
    rest = follower.communicate(timeout=30)[0].splitlines()
    assert follower.returncode == 0
    assert rest[-1] == "cli.d: 12 scans, RT 5.500 s, TIC 28, acquisition ended"
    counts = [int(line.split(": ")[1].split()[0]) for line in rest]
    assert counts == sorted(counts) and len(rest) <= 12  # a line per new scan, or per second
    as_json = tarnwick_command("info", "--follow", "--json", folder)
    assert json.loads(as_json.stdout) == {"path": str(folder), "scans": 12, "retention_time_sec": 5.5, "tic": 28.0,
                                          "acquiring": False}
    two = tarnwick_command("info", "--follow", folder, folder)
    assert two.returncode == 2 and b"--follow takes one folder" in two.stderr
