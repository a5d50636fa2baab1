"""The quality-control report: its numbers against the library's, its inputs and its page, which
renders in headless Chromium without a console error or a request, with the expected plots and
rows, zoom and hover working (the `browser` fixture is conftest.py's). A screenshot of it is left in
build/test-output/ for people to look at."""

import html.parser
import json
import os
import re
import shutil

import numpy
import pytest

import tarnwick

from conftest import REPO

TARGETS = [405.0, 415.0]
PPM = 50.0


@pytest.fixture(scope="module")
def runs(make_realistic, make_folder, damaged_folder):
    # Three runs of a study, and a damaged one.
    return [make_realistic(12, 2000, seed=s) for s in (1, 2, 3)] + [damaged_folder]


@pytest.fixture(scope="module")
def written(runs, tmp_path_factory):
    output = tmp_path_factory.mktemp("report") / "report.html"
    result = tarnwick.report(runs, output, mz=TARGETS, ppm=PPM, threads=4)
    return result, output.read_text(encoding="utf-8")


class Cells(html.parser.HTMLParser):
    """The rows of a table of the page: each cell's data-value (or its text)."""

    def __init__(self, table_id):
        super().__init__()
        self.table_id, self.inside, self.rows, self.cell = table_id, 0, [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table" and (attrs.get("id") == self.table_id or attrs.get("data-target") == self.table_id):
            self.inside = 1
        elif self.inside and tag == "tr" and "data-run" in attrs:
            self.rows.append([])
        elif self.inside and tag == "td" and self.rows:
            self.cell = attrs.get("data-value")
            self.rows[-1].append(self.cell if self.cell is not None else "")

    def handle_data(self, data):
        if self.inside and self.cell is None and self.rows and self.rows[-1]:
            self.rows[-1][-1] += data

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
        if tag == "table":
            self.inside = 0


def rows_of(page, table_id):
    parser = Cells(table_id)
    parser.feed(page)
    return parser.rows


def library_peak(times, values):
    apex = int(numpy.argmax(values))
    edge = 0.05 * values[apex]
    left = apex
    while left > 0 and values[left] > edge:
        left -= 1
    right = apex
    while right < len(values) - 1 and values[right] > edge:
        right += 1
    t, v = times[left:right + 1], values[left:right + 1]
    return times[apex], values[apex], float(numpy.sum(numpy.diff(t) * (v[1:] + v[:-1]) / 2))


def test_the_table_holds_the_library_numbers(runs, written):
    result, page = written
    assert result["runs"] == 4 and result["failed"] == 0 and result["bytes"] == len(page.encode())
    table = rows_of(page, "runs-table")
    assert len(table) == 4
    for row, path in zip(table, runs):
        with tarnwick.open(path) as run:
            if path == runs[3]:  # its chromatograms fail at scan 13: the TIC the scan index records
                scans = run.scan_table()
                tic = scans["reported_total_ion_current"].astype(numpy.float32).astype(float)
                times = scans["retention_time_sec"].astype(numpy.float32).astype(float)
            else:
                chromatograms = {c["id"]: c for c in run.chromatograms()}
                tic = numpy.array(chromatograms["TIC"]["intensity"])
                times = numpy.array(chromatograms["TIC"]["time_sec"])
            assert row[0].strip() == run.name
            assert int(row[4]) == len(run)
            assert float(row[6]) == tic.max()
            assert float(row[7]) == float(numpy.sum(numpy.diff(times) * (tic[1:] + tic[:-1]) / 2))
    # The damaged run's failing scan costs its ion chromatograms, which its row says.
    assert "ion chromatograms: vendor parser error: scanId=13" in table[3][8]
    for t, mz in enumerate(TARGETS):
        target_rows = rows_of(page, str(t))
        peaks = []
        for row, path in zip(target_rows, runs[:3]):
            with tarnwick.open(path) as run:
                times, values = run.xic(mz, ppm=PPM)
            rt, height, area = library_peak(times, values)
            assert (float(row[1]), float(row[3]), float(row[4])) == (rt, height, area)
            peaks.append((rt, area))
        spread = re.search(rf'<p class="spread" data-target="{t}">.*?</p>', page).group(0)
        rts, areas = numpy.array(peaks).T
        assert f'data-value="{float(rts.max() - rts.min())!r}"' in spread
        assert f'data-value="{float(100 * areas.std(ddof=1) / areas.mean())!r}"' in spread


def names(paths):
    return [os.path.basename(p)[:-2] for p in paths]


def test_the_page_holds_everything_it_shows(runs, written):
    _, page = written
    # Nothing to fetch: no src or href but the page's own anchors, every script and style inline.
    assert not re.search(r'\s(src|href)=', page)
    assert "<link" not in page and "@import" not in page and "url(" not in page
    data = json.loads(re.search(r'<script type="application/json" id="report-data">(.*?)</script>', page).group(1))
    assert [r["name"] for r in data["runs"]] == names(runs)
    assert data["targets"] == [{"mz": mz, "ppm": PPM} for mz in TARGETS]


@pytest.mark.parametrize("count, kept", [(500, "points"), (20000, "buckets")])
def test_traces_are_reduced_keeping_every_apex(count, kept):
    from _tarnwick.report import BUCKETS, NO_VALUE, reduce
    import base64

    rng = numpy.random.default_rng(count)
    times = numpy.sort(rng.uniform(0, 600, count))
    values = rng.exponential(100, count)
    apexes = rng.choice(count, 40, replace=False)
    values[apexes] = rng.uniform(1e4, 1e5, 40)  # narrow peaks, one point each
    trace = reduce(times, values)
    if kept == "points":
        assert numpy.array_equal(numpy.frombuffer(base64.b64decode(trace["v"]), "<f4"), values.astype("<f4"))
        return
    steps = numpy.frombuffer(base64.b64decode(trace["q"]), "<u2")
    assert len(steps) == BUCKETS and len(json.dumps(trace)) < 3 * BUCKETS
    width = (trace["t1"] - trace["t0"]) / BUCKETS
    for i in apexes:
        bucket = min(int((times[i] - trace["t0"]) / width), BUCKETS - 1)
        shown = trace["base"] + steps[bucket] / (NO_VALUE - 1) * trace["scale"]
        assert abs(shown - values[i]) <= trace["scale"] / (NO_VALUE - 1)  # the apex, to a step


def test_inputs_batches_folders_and_errors(runs, tmp_path, magenta):
    batch = tmp_path / "study.b"
    batch.mkdir()
    for path in runs[:2]:
        shutil.copytree(path, batch / os.path.basename(path))
    folder = tmp_path / "data"
    (folder / "day1").mkdir(parents=True)
    for name in ("run10.D", "run2.D"):  # numbers in names by value, as a batch orders its runs
        shutil.copytree(magenta, folder / "day1" / name)
    result = tarnwick.report([batch, folder], tmp_path / "r.html", threads=1)
    assert result["runs"] == 4

    def by_value(name):  # a batch orders its runs with the numbers in their names by value
        return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]

    assert [r[0].strip() for r in rows_of((tmp_path / "r.html").read_text(), "runs-table")] == sorted(
        names(runs[:2]), key=by_value) + ["run2", "run10"]
    with pytest.raises(FileNotFoundError):
        tarnwick.report([tmp_path / "missing"], tmp_path / "x.html")
    with pytest.raises(ValueError, match="holds no run"):
        tarnwick.report([tmp_path / "data" / "day1" / "run2.D" / "AcqData"], tmp_path / "x.html")
    for kwargs in ({"ppm": 0}, {"mz": [float("nan")]}, {"threads": 0}):
        with pytest.raises(ValueError):
            tarnwick.report([magenta], tmp_path / "x.html", **kwargs)
    assert not (tmp_path / "x.html").exists()
    assert sorted(os.listdir(tmp_path)) == ["data", "r.html", "study.b"]  # no temporary file left


def test_the_command_writes_the_same_report(runs, tmp_path, tarnwick_command):
    done = tarnwick_command("report", *runs[:2], "-o", tmp_path / "r.html", "--mz", "405", "--ppm", "50",
                            "--threads", "2")
    if done.returncode == 6:
        pytest.skip(f"no Python with tarnwick beside the command: {done.stderr.decode()}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().startswith(f"{tmp_path / 'r.html'}: 2 runs, ")
    page = (tmp_path / "r.html").read_text()
    assert len(rows_of(page, "runs-table")) == 2 and 'id="plot-xic-0"' in page
    missing = tarnwick_command("report", tmp_path / "nothing", "-o", tmp_path / "x.html")
    assert missing.returncode == 3 and b"no such folder" in missing.stderr
    assert not (tmp_path / "x.html").exists()


def test_the_report_renders_in_chromium(written, browser, tmp_path):
    _, text = written
    site = tmp_path / "site"
    site.mkdir()
    (site / "report.html").write_text(text, encoding="utf-8")
    page = browser.load(site / "report.html", allowed=site)
    assert (page.console_errors, page.outside_requests, page.failed_requests) == ([], [], [])
    assert page.requests == [(site / "report.html").as_uri()]
    assert page.evaluate("document.body.dataset.ready") == "yes"
    plots = page.evaluate("window.tarnwickReport.plots")
    assert [p["id"] for p in plots] == ["plot-tic", "plot-bpc", "plot-xic-0", "plot-xic-1"]
    assert [p["traces"] for p in plots] == [4, 4, 3, 3]  # the damaged run has no ion chromatograms
    assert page.evaluate("document.querySelectorAll('#runs-table tbody tr').length") == 4
    assert page.evaluate("document.querySelectorAll('.plot canvas').length") == 4
    assert page.evaluate("document.querySelectorAll('#legend button').length") == 4
    # The table's numbers as the browser reads them are the page's exact values.
    cells = page.evaluate("[...document.querySelectorAll('#runs-table tbody tr')].map("
                          "r => r.children[6].dataset.value)")
    assert cells == [row[6] for row in rows_of(text, "runs-table")]
    # Zoom: one plot's time range is every chromatogram's; a double-click zooms out.
    page.evaluate("window.tarnwickReport.zoom('plot-tic', 0.55, 0.6)")
    assert page.evaluate("window.tarnwickReport.view('plot-xic-1')") == [0.55, 0.6]
    page.evaluate("document.querySelector('#plot-tic canvas').dispatchEvent(new MouseEvent('dblclick'))")
    assert page.evaluate("window.tarnwickReport.view('plot-bpc')")[0] < 0.55
    # Hover: the nearest point's values.
    tip = page.evaluate("""(() => {
        const c = document.querySelector('#plot-tic canvas'), r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('mousemove', {clientX: r.left + r.width / 2, clientY: r.bottom - 40}));
        const tip = document.querySelector('#plot-tic .tip');
        return [getComputedStyle(tip).display, tip.textContent];
    })()""")
    assert tip[0] == "block" and re.fullmatch(r"(real\d+|damaged): \S+ at \d+\.\d{3} min", tip[1])
    assert page.console_errors == []
    shots = REPO / "build" / "test-output"
    shots.mkdir(parents=True, exist_ok=True)
    page.screenshot(shots / "report.png")
    assert (shots / "report.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_sample_names_and_device_traces_of_the_real_folders(tmp_path):
    data = REPO / "tests" / "data"
    result = tarnwick.report([data / "black.D", data / "masshunter.d"], tmp_path / "r.html", threads=2)
    page = (tmp_path / "r.html").read_text()
    rows = rows_of(page, "runs-table")
    assert [(r[0].strip(), r[1]) for r in rows] == [("black", "Sample1"), ("masshunter", "Shoreline TLE")]
    blob = json.loads(re.search(r'<script type="application/json" id="report-data">(.*?)</script>', page).group(1))
    assert [(d["key"], d["unit"], d["signals"]) for d in blob["devices"]] == [
        ("pressure", "bar", ["BinPump1 Pressure", "QuatPump1 25ms Pressure"]),
        ("uv", "mAU", ["DAD1 max absorbance"])]
    with tarnwick.open(data / "black.D") as run:
        pressure = next(s for s in run.signals() if s["name"] == "Pressure")
    shown = blob["runs"][0]["devices"]["pressure"]
    import base64
    assert numpy.array_equal(numpy.frombuffer(base64.b64decode(shown["v"]), "<f4"), pressure["values"].astype("<f4"))
    assert result["failed"] == 0 and 'id="plot-device-1"' in page


# ---- Batches: their runs as rows, in their order, with the batch log's sample names ---------------

DATA = REPO / "tests" / "data"


def test_a_batchs_runs_are_rows_in_its_order_with_the_logs_sample_names(tmp_path):
    # A batch, and a run of another given by itself: it too keeps what its batch log records.
    inputs = [DATA / "icp-7700.b", DATA / "icp-8900.b" / "003.d"]
    result = tarnwick.report(inputs, tmp_path / "r.html", threads=2)
    assert (result["runs"], result["failed"]) == (6, 0)
    rows = rows_of((tmp_path / "r.html").read_text(), "runs-table")
    with tarnwick.open_batch(inputs[0]) as a, tarnwick.open_batch(DATA / "icp-8900.b") as b:
        entries = [*a, b[2]]
        # The ICP-MS runs record neither a sample nor a start time of their own: both are the log's.
        assert [(r[0].strip(), r[1], r[2]) for r in rows] == [
            (e.name[:-2], e.sample_name, e.acquired) for e in entries]
        for row, entry in zip(rows, entries):
            with tarnwick.open(entry.path) as run:
                tic = next(c for c in run.chromatograms() if c["id"] == "TIC")
                assert (int(row[4]), float(row[6])) == (len(run), max(tic["intensity"]))
    # The Batch itself is an input too.
    with tarnwick.open_batch(inputs[0]) as batch:
        tarnwick.report(batch, tmp_path / "b.html", threads=1)
    assert rows_of((tmp_path / "b.html").read_text(), "runs-table") == rows[:5]
    # So is one open Run (a run of a batch: with its log's values).
    with tarnwick.open(DATA / "icp-8900.b" / "003.d") as run:
        assert tarnwick.report(run, tmp_path / "one.html", threads=1)["runs"] == 1
    assert rows_of((tmp_path / "one.html").read_text(), "runs-table") == rows[5:]


@pytest.fixture(scope="module")
def broken_batch(make_folder):
    """A batch whose XML log cannot be read (the CSV gives the order): a good run, a run without
    data files, one without AcqData, and one the log names that is not there."""
    run = {"folder": {"stride": 220, "default_mass_cal": "typical", "scans": [
        {"scan_id": 1, "calibration_id": 2, "profile": {"intensities": [0, 5, 9, 0, 3]}}]}}
    return make_folder({"batch": {
        "runs": [{"name": "1.d", **run}, {"name": "2.d", "acq_data": "empty"}, {"name": "3.d", "acq_data": None}],
        "xml": {"text": "<BatchLogDataSet"},
        "log": [{"run": "1.d", "sample_name": "Blank"}, {"run": "2.d", "sample_name": "QC 1"},
                {"run": "3.d", "sample_name": "QC 2"}, {"run": "4.d", "sample_name": "lost"}]}}, name="broken.b")


def test_a_batch_with_runs_that_do_not_open_gives_a_row_for_each(broken_batch, tmp_path, browser,
                                                                  tarnwick_command):
    result = tarnwick.report(broken_batch, tmp_path / "r.html", threads=2)
    assert (result["runs"], result["failed"]) == (4, 3)
    page = (tmp_path / "r.html").read_text()
    with tarnwick.open_batch(broken_batch) as batch:
        expected = [(e.name[:-2], e.sample_name, e.error) for e in batch]
    rows = rows_of(page, "runs-table")
    assert [(r[0].strip(), r[1]) for r in rows] == [(name, sample) for name, sample, _ in expected]
    assert [r[2] for r in rows[1:]] == [error for _, _, error in expected[1:]]
    assert expected[0][2] is None and all(error for _, _, error in expected[1:])
    # What made the CSV give the order is said under the table.
    notes = re.search(r'<ul id="input-warnings" class="warnings">(.*?)</ul>', page).group(1)
    assert re.fullmatch(rf"<li>{re.escape(broken_batch)}: Method/BatchLog.xml: [^<]+; the runs are in the order "
                        r"of BatchLog.csv</li>", notes), notes
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(tmp_path / "r.html", site / "r.html")
    shown = browser.load(site / "r.html", allowed=site)
    assert (shown.console_errors, shown.outside_requests, shown.evaluate("document.body.dataset.ready")) == (
        [], [], "yes")
    assert shown.evaluate("document.querySelectorAll('#runs-table tbody tr.failed').length") == 3
    done = tarnwick_command("report", broken_batch, "-o", tmp_path / "c.html")
    if done.returncode == 6:
        pytest.skip(f"no Python with tarnwick beside the command: {done.stderr.decode()}")
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().startswith(f"{tmp_path / 'c.html'}: 4 runs (3 not readable), ")
