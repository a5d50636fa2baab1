"""tarnwick.convert_many: many folders converted on a Dask cluster, one task per folder.

Each task opens its folder and converts it with the decoding on the worker's own threads (a
task's Run takes the cores of the worker's process divided among the worker's task slots); its
output appears only once complete (a temporary file renamed), and a task that fails reports its
message instead of raising, so that one folder never stops the others. A folder whose output is
already complete is skipped, which makes a re-run after an interruption cheap:
- Parquet: the file's footer reads back and holds the summary to_parquet writes last;
- mzML: the file ends with the closing tags of an indexed mzML (the command writes them last);
- mzPeak: the archive's index file reads back, names only members that are there, and holds the
  summary to_mzpeak writes into it.

mzML is written by the `tarnwick` command installed beside the worker's Python (as `pip install`
puts it), in a process of its own: the converter stays one program with one behaviour, and a
worker's memory and threads are its own again after each folder.

mzPeak archives are written by to_mzpeak in the worker's process, one "<name>.mzpeak" per run in
the destination (with the keywords unpacked and strip_zero_runs as to_mzpeak takes them).

Without a client, the folders are converted on this machine by a Dask cluster inside this process:
one worker whose threads take one folder each. The decoding, the compression and the writing all
release the interpreter lock, so threads use the cores as processes would, and no process is
started that would import the caller's script again (a spawned worker process does, and then
fails in a script without an `if __name__ == "__main__":` guard).

The study layout of Parquet outputs is hive-style, one folder per run:
    destination/run=<name>/part-0.parquet
which pyarrow.dataset, polars.scan_parquet and DuckDB's read_parquet read as one dataset; each
file also holds its run column, so a file read alone still says which run it is.
"""

import contextlib
import os
import subprocess
import sysconfig
import time

from . import filters, require
from .names import STUDY_FILE, partition, run_name, run_name_bytes
from .parquet import check_centroid

FEATURE = "tarnwick.convert_many"
MZML_TAIL = b"</fileChecksum>\n</indexedmzML>\n"


def convert_many(folders, destination, *, to="mzml", client=None, threads=None, layout="spectra",
                 compression="zstd", compression_level=None, centroid=None, ms_level=None, rt=None,
                 polarity=None, zero_samples=None, numpress=None, unpacked=False, strip_zero_runs=False):
    """Convert each folder to `destination` on a Dask cluster, one task per folder. Returns one
    dict per folder, in the order given: folder, status ("ok", "failed", "skipped"), scans,
    points, seconds, output, bytes, error. The filters select spectra and drop zero samples as
    tarnwick.to_mgf's do; numpress is mzML's, unpacked and strip_zero_runs mzPeak's."""
    if to not in ("mzml", "parquet", "mzpeak"):
        raise ValueError(f"to must be 'mzml', 'parquet' or 'mzpeak', not {to!r}")
    if layout not in ("spectra", "points"):
        raise ValueError(f"layout must be 'spectra' or 'points', not {layout!r}")
    if numpress is not None and to != "mzml":
        raise ValueError("numpress is an encoding of mzML's arrays: it needs to='mzml'")
    check_centroid(centroid)
    chosen = filters.given(ms_level, rt, polarity, zero_samples)
    filters.command_args(chosen, numpress)  # a value of no form the filters take is told here
    distributed = require("distributed", FEATURE, "dask")
    if to in ("parquet", "mzpeak"):
        require("pyarrow.parquet", FEATURE + f"(to={to!r})", "parquet")
    if not isinstance(strip_zero_runs, bool):
        raise TypeError(f"strip_zero_runs must be True or False, not {strip_zero_runs!r}")
    folders = [os.fspath(folder) for folder in folders]
    destination = os.fspath(destination)
    outputs = plan_outputs(folders, destination, to)
    os.makedirs(destination, exist_ok=True)
    options = {"to": to, "threads": threads, "layout": layout, "compression": compression,
               "compression_level": compression_level, "centroid": centroid, "filters": chosen,
               "numpress": numpress, "unpacked": bool(unpacked), "strip_zero_runs": strip_zero_runs}

    own_cluster = None
    if client is None:
        slots = max(1, min(len(folders), len(os.sched_getaffinity(0))))
        own_cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=slots, processes=False,
                                               dashboard_address=None)
        client = distributed.Client(own_cluster)
    try:
        futures = client.map(convert_one, folders, outputs, [run_name(f) for f in folders],
                             [options] * len(folders), pure=False)
        distributed.wait(futures)
        results = []
        for folder, output, future in zip(folders, outputs, futures):
            try:
                results.append(future.result())
            except Exception as error:  # the worker itself died: the task never reported
                results.append(result(folder, "failed", output=output, error=f"{type(error).__name__}: {error}"))
        return results
    finally:
        if own_cluster is not None:
            client.close()
            own_cluster.close()


def plan_outputs(folders, destination, to):
    """The output of each folder; two folders that would share one are refused."""
    outputs = []
    for folder in folders:
        if to == "parquet":
            outputs.append(os.path.join(destination, partition(run_name(folder)), STUDY_FILE))
        elif to == "mzpeak":
            outputs.append(os.path.join(destination, os.fsdecode(run_name_bytes(folder)) + ".mzpeak"))
        else:
            outputs.append(os.path.join(destination, os.fsdecode(run_name_bytes(folder)) + ".mzML"))
    first = {}
    for folder, output in zip(folders, outputs):
        if output in first:
            raise ValueError(f"{first[output]!r} and {folder!r} would both be written to {output!r}")
        first[output] = folder
    return outputs


def result(folder, status, *, scans=None, points=None, seconds=0.0, output=None, bytes=None, error=None):
    return {"folder": folder, "status": status, "scans": scans, "points": points, "seconds": seconds,
            "output": output, "bytes": bytes, "error": error}


def task_threads(threads):
    """The decoding threads of a task: as asked, else this worker's cores per task slot."""
    if threads is not None:
        return threads
    slots = 1
    try:
        from distributed import get_worker
        slots = max(1, get_worker().state.nthreads)
    except (ImportError, ValueError, AttributeError):
        pass
    return max(1, len(os.sched_getaffinity(0)) // slots)


def convert_one(folder, output, name, options):
    """One folder, on a worker; never raises."""
    start = time.perf_counter()
    try:
        import tarnwick

        done = complete(output, options["to"])
        if done is not None:
            if done["scans"] is None:  # mzML: the counts of the scan index, when the folder opens
                with contextlib.suppress(RuntimeError), tarnwick.open(folder, threads=1) as run:
                    done = {"scans": len(run), "points": int(run.scan_table()["point_count"].sum())}
            return result(folder, "skipped", scans=done["scans"], points=done["points"],
                          seconds=time.perf_counter() - start, output=output, bytes=output_bytes(output))
        with tarnwick.open(folder, threads=task_threads(options["threads"])) as run:
            if run.name != name:
                raise RuntimeError(f"the run is named {run.name!r} here, not {name!r} as planned")
            if options["to"] == "parquet":
                from .parquet import write_run

                folder_made = make_folder(os.path.dirname(output))
                try:
                    written = write_run(run, output, options["layout"], options["compression"],
                                        options["compression_level"], centroid=options["centroid"],
                                        chosen=options["filters"])
                except BaseException:
                    if folder_made:  # a failed run leaves no trace in the study
                        with contextlib.suppress(OSError):
                            os.rmdir(os.path.dirname(output))
                    raise
                scans, points = written["scans"], written["points"]
            elif options["to"] == "mzpeak":
                from .mzpeak import write_run as write_mzpeak

                written = write_mzpeak(run, output, {key: options[key] for key in (
                    "centroid", "strip_zero_runs", "unpacked", "compression", "compression_level", "filters")})
                scans, points = written["scans"], written["points"]
            else:
                write_mzml(folder, output, run.threads, options["compression"], options["centroid"],
                           filters.command_args(options["filters"], options["numpress"]))
                if options["filters"]:  # the selected spectra: counted by the Arrow selection
                    scans = len(run.arrow(centroid=options["centroid"], **options["filters"]))
                    points = None
                else:
                    scans, points = len(run), stored_points(run, options["centroid"])
        return result(folder, "ok", scans=scans, points=points, seconds=time.perf_counter() - start,
                      output=output, bytes=output_bytes(output))
    except Exception as error:
        return result(folder, "failed", seconds=time.perf_counter() - start, output=output, error=str(error))


def make_folder(path):
    """Whether the folder was made here (False if it was there already)."""
    try:
        os.mkdir(path)
        return True
    except FileExistsError:
        return False


def output_bytes(output):
    """The size of an output: a file's, or the files' of an unpacked archive."""
    if os.path.isdir(output):
        return sum(entry.stat().st_size for entry in os.scandir(output) if entry.is_file())
    return os.path.getsize(output)


def complete(output, to):
    """{"scans", "points"} of a complete output already there, else None."""
    if to == "parquet":
        from .parquet import written_summary

        return written_summary(output)
    if to == "mzpeak":
        from .mzpeak import written_summary

        return written_summary(output)
    try:
        with open(output, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - len(MZML_TAIL)))
            if f.read() != MZML_TAIL:
                return None
    except OSError:
        return None
    return {"scans": None, "points": None}


def command_path():
    return os.path.join(sysconfig.get_path("scripts"), "tarnwick")


def stored_points(run, centroid):
    """The points the mzML holds: the scan index's counts, or for centroids those of the spectra."""
    if centroid is None:
        return int(run.scan_table()["point_count"].sum())
    return sum(len(s) for s in run.spectra(centroid=centroid))


def write_mzml(folder, output, threads, compression, centroid=None, filter_args=()):
    command = command_path()
    if not os.access(command, os.X_OK):
        raise RuntimeError(f"converting to mzML needs the tarnwick command beside this worker's Python "
                           f"({command}): pip install tarnwick")
    args = [command, "convert", "--quiet", "--threads", str(threads), folder, "-o", output]
    if compression in (None, "none"):
        args.append("--no-compress")
    if centroid is not None:
        args += ["--centroid", centroid]
    args += filter_args
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        text = message[-1] if message else f"exit status {done.returncode}"
        raise RuntimeError(text.removeprefix("tarnwick: "))
