"""tarnwick.report: the quality-control report of many runs as one HTML file that opens offline.

What it shows, per run: a table row (name, sample, acquisition time, duration, scans, MS levels,
the TIC's maximum and area, warnings), the TIC and BPC laid over the other runs', each target's
ion chromatogram with its apex retention time, height and area, and the devices' traces (a pump's
pressure, a UV signal) where the folders hold them. Every script and style is inside the file;
the page requests nothing.

The numbers are the library's: the TIC and BPC are those of Run.chromatograms() (taken from the
scan index when every MS1 scan records them, which is what chromatograms() gives then, without
decoding a spectrum), the ion chromatograms those of Run.xic(). A target's peak is the trace's
largest value; its area is the trapezoidal integral, over time in seconds, between the points on
either side where the trace first falls to 5 % of that height (or the ends of the run). The
spread across runs: the RT shift (latest apex minus earliest), and the area's coefficient of
variation in percent (sample standard deviation over mean).

The traces are reduced to screen resolution before they go into the page: over its time range a
trace is cut into 1,000 equal buckets and each keeps its largest value, so every peak keeps its
apex; a trace of fewer points keeps them all. Values travel as base64 16-bit steps of the trace's
largest value, times as the bucket grid (or float32 seconds): a run of 2,000 scans with three
targets takes about 20 kB of the page.
"""

import base64
import datetime
import html
import json
import logging
import math
import os
import pathlib
import re
import threading
import time
import typing
from concurrent.futures import ThreadPoolExecutor

from .atomic import atomic_path
from .names import is_batch, run_name

BUCKETS = 1000
PEAK_EDGE = 0.05  # a peak ends where the trace falls to this fraction of its apex
DEFAULT_PPM = 10.0
NO_VALUE = 0xFFFF  # a bucket that no point falls in
HERE = pathlib.Path(__file__).parent


# ---- Inputs ---------------------------------------------------------------------------------------

class Source(typing.NamedTuple):
    """A run the report reads, with what its batch log records of it: the sample name and the
    acquisition time (None for a run of no batch, or where the log records none)."""
    path: str
    sample: str | None = None
    acquired: str | None = None


def is_run(path):
    return os.path.isdir(os.path.join(path, "AcqData"))


def runs_of(inputs):
    """Each input as the runs it stands for: a run itself, a batch's runs (NAME.b, or a
    tarnwick.Batch) in its acquisition order, those it cannot open among them, or the runs found
    below a folder, in name order (numbers by value); an input that holds none is an error. A run of a batch keeps
    what the batch log records of it, also when it is given by itself."""
    import tarnwick

    found = []
    logs = BatchLogs()
    for item in inputs:
        if isinstance(item, tarnwick.BatchEntry):
            found.append(Source(item.path, item.sample_name, item.acquired))
            continue
        path = item.path if isinstance(item, tarnwick.Run) else os.fspath(item)
        if not isinstance(item, tarnwick.Run) and not os.path.isdir(path):
            raise FileNotFoundError(f"no such folder: {path!r}")
        if isinstance(item, tarnwick.Run) or is_run(path):
            found.append(logs.source(path))
            continue
        if is_batch(path):
            runs = logs.runs(path)
        else:
            runs = [logs.source(run) for run in sorted(folders_of_runs(path, 0), key=natural_key)]
        if not runs:
            raise ValueError(f"{path!r} holds no run (a folder NAME.d with AcqData)")
        found.extend(runs)
    return found


class BatchLogs:
    """The batches of the inputs, each read once: what their logs record of each run."""

    def __init__(self):
        self.by_folder = {}  # the batch's real path -> {a run's real path: Source}

    def runs(self, path):
        """A batch folder's runs in its order (tarnwick.open_batch)."""
        import tarnwick

        with tarnwick.open_batch(path) as batch:
            runs = [Source(entry.path, entry.sample_name, entry.acquired) for entry in batch]
        self.by_folder[os.path.realpath(path)] = {os.path.realpath(run.path): run for run in runs}
        return runs

    def source(self, path):
        """A run by itself, with what its batch's log records of it when it lies in a batch."""
        parent = os.path.dirname(os.path.normpath(path))
        if parent and is_batch(parent):
            if os.path.realpath(parent) not in self.by_folder:
                self.runs(parent)
            known = self.by_folder[os.path.realpath(parent)].get(os.path.realpath(path))
            if known is not None:
                return known._replace(path=path)
        return Source(path)


def natural_key(path):
    """Numbers in names compared by value, so that run 10.d comes after run 2.d, as in a batch."""
    parts = re.split(r"(\d+)", path)
    return tuple(int(part) if i % 2 else part for i, part in enumerate(parts)), path


def folders_of_runs(path, depth):
    with os.scandir(path) as entries:
        for entry in entries:
            if not entry.is_dir():
                continue
            if entry.name.lower().endswith(".d") and is_run(entry.path):
                yield entry.path
            elif depth < 3:
                yield from folders_of_runs(entry.path, depth + 1)


# ---- Per run ----------------------------------------------------------------------------------------

class RunLog(logging.Handler):
    """The library's warnings, filed by the thread that caused them (each run is read on one)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.by_thread = {}

    def emit(self, record):
        self.by_thread.setdefault(threading.get_ident(), []).append(record.getMessage())

    def take(self):
        return self.by_thread.pop(threading.get_ident(), [])


def tic_and_bpc(run, table):
    """(times, tic, bpc) of the MS1 scans as Run.chromatograms() gives them (float32 values)."""
    import numpy

    ms1 = table["ms_level"] == 1
    tic = table["reported_total_ion_current"][ms1]
    bpc = table["reported_base_peak_intensity"][ms1]
    if not numpy.isnan(tic).any() and not numpy.isnan(bpc).any() and not numpy.isnan(
            table["reported_base_peak_mz"][ms1]).any():
        times = table["retention_time_sec"][ms1].astype(numpy.float32).astype(numpy.float64)
        return times, tic.astype(numpy.float32).astype(numpy.float64), bpc.astype(numpy.float32).astype(numpy.float64)
    chromatograms = {c["id"]: c for c in run.chromatograms()}
    if "TIC" not in chromatograms:
        empty = numpy.zeros(0)
        return empty, empty, empty
    times = numpy.asarray(chromatograms["TIC"]["time_sec"], dtype=numpy.float64)
    return (times, numpy.asarray(chromatograms["TIC"]["intensity"], dtype=numpy.float64),
            numpy.asarray(chromatograms["BPC"]["intensity"], dtype=numpy.float64))


def trapezoid(times, values):
    import numpy

    if len(times) < 2:
        return 0.0
    return float(numpy.sum((times[1:] - times[:-1]) * (values[1:] + values[:-1]) / 2.0))


def peak(times, values):
    """The apex (retention time in seconds, height) and area of the trace's largest peak."""
    import numpy

    if len(values) == 0 or not numpy.isfinite(values).any() or numpy.nanmax(values) <= 0:
        return None
    apex = int(numpy.nanargmax(values))
    height = float(values[apex])
    edge = PEAK_EDGE * height
    left = apex
    while left > 0 and values[left] > edge:
        left -= 1
    right = apex
    while right < len(values) - 1 and values[right] > edge:
        right += 1
    return {"rt_sec": float(times[apex]), "height": height,
            "area": trapezoid(times[left:right + 1], values[left:right + 1])}


def signal_traces(run):
    """The devices' traces the report shows: each pump's pressure and a UV signal, as
    {"kind", "label", "unit", "time_sec", "values"}; none where the module cannot read them."""
    import numpy

    traces = []
    signals = getattr(run, "signals", None)
    if signals is not None:
        for s in signals():
            name, unit = s.get("name", ""), s.get("unit", "")
            if "pressure" in name.lower():
                kind = "pressure"
            elif unit.lower() == "mau":
                kind = "uv"
            else:
                continue
            traces.append({"kind": kind, "label": f"{s['device']} {name}", "unit": unit,
                           "time_sec": numpy.asarray(s["time_sec"], dtype=numpy.float64),
                           "values": numpy.asarray(s["values"], dtype=numpy.float64)})
    spectra = getattr(run, "wavelength_spectra", None)
    if spectra is not None and not any(t["kind"] == "uv" for t in traces):
        for s in spectra():
            values = numpy.asarray(s["values"], dtype=numpy.float64)
            if values.ndim != 2 or values.shape[0] == 0:
                continue
            # A max plot: each spectrum's largest absorbance.
            traces.append({"kind": "uv", "label": f"{s['device']} max absorbance", "unit": s.get("unit", ""),
                           "time_sec": numpy.asarray(s["time_sec"], dtype=numpy.float64),
                           "values": numpy.nanmax(values, axis=1)})
            break
    return traces


def sample_name(run):
    info = getattr(run, "sample_info", None)
    if info is None:
        return None
    fields = info()
    for key in ("Sample Name", "SampleName", "Name"):
        if fields.get(key):
            return fields[key]
    return None


def read_run(source, targets, ppm, threads, log):
    """Everything the report shows of one run (a Source), or {"path", "name", "sample", "error"}
    when it cannot be read. The sample name is the batch log's, else the run's own (sample_info);
    the acquisition time the run's own, else the batch log's."""
    import numpy
    import tarnwick

    path = source.path
    start = time.perf_counter()
    problems = []  # what could not be read of a run that opened

    def soft(what, read, fallback):
        try:
            return read()
        except RuntimeError as error:
            problems.append(f"{what}: {error}")
            return fallback

    try:
        with tarnwick.open(path, threads=threads) as run:
            table = run.scan_table()
            info = run.run_info()
            empty = numpy.zeros(0)
            times, tic, bpc = soft("TIC and BPC", lambda: tic_and_bpc(run, table), (empty, empty, empty))
            xics = []
            if targets:
                xic = soft("ion chromatograms", lambda: run.xic(numpy.asarray(targets, dtype=numpy.float64), ppm=ppm),
                           None)
                for t in range(len(targets)):
                    row = xic[1][t] if xic else empty
                    xics.append({"times": xic[0] if xic else empty, "values": row,
                                 "peak": peak(xic[0], row) if xic else None})
            levels = {}
            for level in table["ms_level"]:
                levels[int(level)] = levels.get(int(level), 0) + 1
            rts = table["retention_time_sec"]
            out = {
                "path": os.fspath(path), "name": run.name,
                "sample": source.sample if source.sample is not None else sample_name(run),
                "acquired": info.get("start_timestamp") or source.acquired,
                "duration_sec": float(rts.max()) if len(rts) else None,
                "scans": len(run), "ms_levels": levels,
                "tic_max": float(tic.max()) if len(tic) else None,
                "tic_area": trapezoid(times, tic) if len(tic) else None,
                "times": times, "tic": tic, "bpc": bpc, "xics": xics,
                "devices": soft("device traces", lambda: signal_traces(run), []),
            }
    except (RuntimeError, OSError) as error:
        out = {"path": os.fspath(path), "name": run_name(path), "sample": source.sample, "error": str(error)}
    out["warnings"] = log.take() + problems
    out["seconds"] = time.perf_counter() - start
    return out


# ---- Spread across runs --------------------------------------------------------------------------------

def spread(runs, t):
    """The RT shift (seconds) and area CV (%) of target t across the runs that have its peak."""
    import numpy

    peaks = [r["xics"][t]["peak"] for r in runs if "error" not in r and r["xics"][t]["peak"]]
    if not peaks:
        return {"runs": 0, "rt_shift_sec": None, "area_cv_percent": None, "rt_median_sec": None}
    rts = numpy.array([p["rt_sec"] for p in peaks])
    areas = numpy.array([p["area"] for p in peaks])
    cv = float(100.0 * areas.std(ddof=1) / areas.mean()) if len(areas) >= 2 and areas.mean() != 0 else None
    return {"runs": len(peaks), "rt_shift_sec": float(rts.max() - rts.min()),
            "rt_median_sec": float(numpy.median(rts)), "area_cv_percent": cv}


# ---- Reduction to screen resolution ---------------------------------------------------------------------

def b64(array):
    return base64.b64encode(array.tobytes()).decode("ascii")


def reduce(times, values, buckets=BUCKETS):
    """A trace as the page draws it: the points themselves when there are few, else the largest
    value of each of `buckets` equal stretches of its time range (every apex kept), as 16-bit
    steps of the trace's largest value; None for a trace without a point."""
    import numpy

    times = numpy.asarray(times, dtype=numpy.float64)
    values = numpy.asarray(values, dtype=numpy.float64)
    finite = numpy.isfinite(times) & numpy.isfinite(values)
    times, values = times[finite], values[finite]
    if not len(values):
        return None
    top = float(values.max()) if len(values) else 0.0
    low = float(values.min()) if len(values) else 0.0
    if len(values) <= buckets:
        return {"t": b64(times.astype("<f4")), "v": b64(values.astype("<f4"))}
    t0, t1 = float(times.min()), float(times.max())
    width = (t1 - t0) / buckets or 1.0
    index = numpy.minimum(((times - t0) / width).astype(numpy.int64), buckets - 1)
    best = numpy.full(buckets, -numpy.inf)
    numpy.maximum.at(best, index, values)
    base = min(low, 0.0)
    scale = (top - base) or 1.0
    steps = numpy.where(numpy.isfinite(best), numpy.round((best - base) / scale * (NO_VALUE - 1)), NO_VALUE)
    return {"t0": t0, "t1": t1, "base": base, "scale": scale, "q": b64(steps.astype("<u2"))}


# ---- The page -----------------------------------------------------------------------------------------------

def number(value, digits=4):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "–"
    if isinstance(value, int):
        return f"{value:,}"
    if value != 0 and (abs(value) >= 1e6 or abs(value) < 1e-3):
        return f"{value:.{digits - 1}e}"
    return f"{value:,.{digits}g}" if abs(value) >= 1 else f"{value:.{digits}g}"


def cell(value, text=None, cls="num"):
    """A table cell whose exact value travels in data-value (repr: it reads back to the same float)."""
    shown = html.escape(text if text is not None else number(value))
    exact = "" if value is None else f' data-value="{html.escape(repr(value))}"'
    return f'<td class="{cls}"{exact}>{shown}</td>'


def text_cell(text):
    return f"<td>{html.escape(text) if text else '–'}</td>"


def minutes(seconds):
    return None if seconds is None else seconds / 60.0


def run_table(runs):
    rows = []
    for i, r in enumerate(runs):
        warnings = r.get("warnings", [])
        if "error" in r:
            rows.append(f'<tr class="failed" data-run="{i}"><td><span class="swatch" data-run="{i}"></span>'
                        f'{html.escape(r["name"])}</td>' + text_cell(r["sample"])
                        + f'<td colspan="6" class="error">{html.escape(r["error"])}</td>'
                        f'<td class="warnings">{html.escape("; ".join(warnings))}</td></tr>')
            continue
        levels = ", ".join(f"MS{level} ({count:,})" for level, count in sorted(r["ms_levels"].items())) or "–"
        rows.append(
            f'<tr data-run="{i}"><td><span class="swatch" data-run="{i}"></span>{html.escape(r["name"])}</td>'
            + text_cell(r["sample"]) + text_cell(r["acquired"])
            + cell(r["duration_sec"], number(minutes(r["duration_sec"])) + " min" if r["duration_sec"] is not None else None)
            + cell(r["scans"]) + text_cell(levels) + cell(r["tic_max"]) + cell(r["tic_area"])
            + f'<td class="warnings">{html.escape("; ".join(warnings)) if warnings else "–"}</td></tr>')
    head = ("<tr><th>run</th><th>sample</th><th>acquired</th><th>duration</th><th>scans</th><th>MS levels</th>"
            "<th>TIC max</th><th>TIC area</th><th>warnings</th></tr>")
    return f'<table id="runs-table" class="runs"><thead>{head}</thead><tbody>{"".join(rows)}</tbody></table>'


def target_section(runs, t, mz, ppm):
    s = spread(runs, t)
    rows = []
    for i, r in enumerate(runs):
        if "error" in r:
            continue
        p = r["xics"][t]["peak"]
        shift = None if not p or s["rt_median_sec"] is None else p["rt_sec"] - s["rt_median_sec"]
        rows.append(f'<tr data-run="{i}"><td><span class="swatch" data-run="{i}"></span>{html.escape(r["name"])}</td>'
                    + cell(p and p["rt_sec"], number(minutes(p["rt_sec"])) if p else None)
                    + cell(shift, f"{shift:+.2f} s" if shift is not None else None)
                    + cell(p and p["height"]) + cell(p and p["area"]) + "</tr>")
    def exact(value):
        return "" if value is None else f' data-value="{value!r}"'

    summary = (f'<p class="spread" data-target="{t}">{s["runs"]} runs with a peak; '
               f'RT shift <span class="rt-shift"{exact(s["rt_shift_sec"])}>{number(s["rt_shift_sec"], 3)} s</span>, '
               f'area CV <span class="area-cv"{exact(s["area_cv_percent"])}>{number(s["area_cv_percent"], 3)} %</span></p>')
    head = "<tr><th>run</th><th>apex RT (min)</th><th>vs median</th><th>height</th><th>area</th></tr>"
    return (f'<section class="target" id="target-{t}"><h3>m/z {mz:g} ± {ppm:g} ppm</h3>'
            f'<div class="plot" id="plot-xic-{t}"></div>{summary}'
            f'<table class="target-table" data-target="{t}"><thead>{head}</thead><tbody>{"".join(rows)}</tbody></table>'
            f'</section>')


def page_data(runs, targets, ppm):
    data = {"runs": [], "targets": [{"mz": mz, "ppm": ppm} for mz in targets], "devices": []}
    # One plot per kind of trace (a pump's pressure, a UV signal), a run's first trace of that kind
    # in it: a batch from one instrument overlays the same signal of every run.
    device_kinds = {}
    titles = {"pressure": "Pump pressure", "uv": "UV"}
    for r in runs:
        entry = {"name": r["name"], "failed": "error" in r}
        if "error" not in r:
            entry["tic"] = reduce(r["times"], r["tic"])
            entry["bpc"] = reduce(r["times"], r["bpc"])
            entry["xic"] = [reduce(x["times"], x["values"]) for x in r["xics"]]
            entry["devices"] = {}
            for trace in r["devices"]:
                kind = trace["kind"]
                if kind in entry["devices"]:
                    continue
                shown = device_kinds.setdefault(kind, {"key": kind, "title": titles[kind], "unit": trace["unit"],
                                                       "signals": []})
                if trace["label"] not in shown["signals"]:
                    shown["signals"].append(trace["label"])
                entry["devices"][kind] = reduce(trace["time_sec"], trace["values"])
        data["runs"].append(entry)
    data["devices"] = list(device_kinds.values())
    return data


def script_json(value):
    # Inside <script>: nothing may close the element or open a comment.
    return json.dumps(value, separators=(",", ":")).replace("<", "\\u003c").replace(">", "\\u003e")


def render(runs, targets, ppm, title, notes=()):
    """The page; `notes`: what reading the inputs warned of (a batch log that cannot be used)."""
    from tarnwick import __version__

    data = page_data(runs, targets, ppm)
    css = (HERE / "report.css").read_text(encoding="utf-8")
    js = (HERE / "report.js").read_text(encoding="utf-8")
    now = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    targets_html = "".join(target_section(runs, t, mz, ppm) for t, mz in enumerate(targets))
    devices_html = "".join(f'<h3>{html.escape(d["title"])}{" (" + html.escape(d["unit"]) + ")" if d["unit"] else ""}'
                           f'</h3><p class="signals">{html.escape(", ".join(d["signals"]))}</p>'
                           f'<div class="plot" id="plot-device-{i}"></div>'
                           for i, d in enumerate(data["devices"]))
    failed = sum(1 for r in runs if "error" in r)
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="tarnwick {html.escape(__version__)}">
<title>{html.escape(title)}</title><style>{css}</style></head>
<body>
<header><h1>{html.escape(title)}</h1>
<p class="meta">{len(runs)} runs{f", {failed} not readable" if failed else ""} · written {html.escape(now)} by tarnwick
{html.escape(__version__)} · drag across a plot to zoom, double-click to zoom out, click a run to hide it</p></header>
<nav id="legend"></nav>
<section id="runs"><h2>Runs</h2>{run_table(runs)}{notes_list(notes)}</section>
<section id="chromatograms"><h2>Total ion current</h2><div class="plot" id="plot-tic"></div>
<h2>Base peak</h2><div class="plot" id="plot-bpc"></div></section>
<section id="targets"><h2>Targets</h2>{targets_html or '<p class="none">No target (--mz) was given.</p>'}</section>
<section id="devices"><h2>Devices</h2>{devices_html or '<p class="none">The folders hold no pump pressure or UV signal.</p>'}</section>
<script type="application/json" id="report-data">{script_json(data)}</script>
<script>{js}</script>
</body></html>
"""


def notes_list(notes):
    items = "".join(f"<li>{html.escape(note)}</li>" for note in notes)
    return f'<ul id="input-warnings" class="warnings">{items}</ul>' if notes else ""


def report(inputs, output, *, mz=(), ppm=DEFAULT_PPM, threads=None, title=None):
    """Write the quality-control report of `inputs` (runs, batches, folders of runs; paths, open
    Runs, a Batch or its entries) to `output`, atomically. `mz`: target m/z values, each with its
    ion chromatogram within `ppm`. `threads`: those that read the runs (None: the machine's cores).
    Returns {"output", "runs", "failed", "bytes", "seconds"}; a run that cannot be read gets a row
    saying why."""
    import tarnwick  # the module must be importable before anything is read

    start = time.perf_counter()
    if isinstance(inputs, (str, bytes, os.PathLike, tarnwick.Run)) or not hasattr(inputs, "__iter__"):
        inputs = [inputs]
    targets = [float(m) for m in ([mz] if isinstance(mz, (int, float)) else mz)]
    ppm = float(ppm)
    if not (math.isfinite(ppm) and ppm > 0):
        raise ValueError("ppm must be a finite number above 0")
    if any(not math.isfinite(m) or m <= 0 for m in targets):
        raise ValueError("every target m/z must be a finite number above 0")
    cores = len(os.sched_getaffinity(0))
    threads = cores if threads is None else int(threads)
    if threads < 1:
        raise ValueError("threads must be at least 1")
    output = os.fspath(output)
    log = RunLog()
    logger = logging.getLogger("tarnwick")
    logger.addHandler(log)
    try:
        sources = runs_of(inputs)
        notes = log.take()  # a batch log that cannot be used, rows of it left out
        # A few runs at once, the threads shared among them: a run's passes use its share.
        workers = max(1, min(len(sources), max(1, threads // 2), 8))
        per_run = max(1, threads // workers)
        with ThreadPoolExecutor(max_workers=workers) as pool:
            runs = list(pool.map(lambda source: read_run(source, targets, ppm, per_run, log), sources))
    finally:
        logger.removeHandler(log)
    page = render(runs, targets, ppm, title or f"Quality control of {len(runs)} runs", notes)
    with atomic_path(output) as temporary:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(page)
    return {"output": output, "runs": len(runs), "failed": sum(1 for r in runs if "error" in r),
            "bytes": os.path.getsize(output), "seconds": time.perf_counter() - start}
