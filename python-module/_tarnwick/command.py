"""The Parquet and mzPeak writers of `tarnwick convert --to parquet|mzpeak`: the command checks its
arguments and opens each folder itself, then runs

    <the Python beside the command> -I -m _tarnwick.command FOLDER OUTPUT [--threads N]
        [--to parquet|mzpeak] [--no-compress] [--centroid METHOD] [--unpacked] [--strip-zero-runs]
        [--ms-level L] [--rt R] [--polarity P] [--zero-samples Z] [--progress]

once per folder and reads its standard output, one JSON object per line:
    {"progress": [done, total]}                       while writing (with --progress)
    {"warning": ".."}                                  what reading the run warns of after the open
    {"ok": {"scans": .., "points": .., "bytes": ..}}   the file is complete
    {"failed": {"kind": "scan" | "output" | "input" | "setup", "message": ..}}
The command turns these into its own messages, progress bar and exit statuses. A termination
signal removes the file in progress, then ends this process by the same signal (see stopping).
"""

import argparse
import json
import logging
import os
import re
import sys

from . import filters, stopping


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m _tarnwick.command")
    parser.add_argument("folder")
    parser.add_argument("output")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--no-compress", action="store_true")
    parser.add_argument("--progress", action="store_true")
    parser.add_argument("--centroid", choices=["vendor", "picked", "auto"])
    parser.add_argument("--to", choices=["parquet", "mzpeak"], default="parquet")
    parser.add_argument("--unpacked", action="store_true")
    parser.add_argument("--strip-zero-runs", action="store_true")
    # The filters in the command's canonical texts, which the keywords take as they are.
    for key in filters.KEYWORDS:
        parser.add_argument("--" + key.replace("_", "-"), dest=key)
    args = parser.parse_args(argv)
    # The command has shown the warnings of the open already; nothing is logged twice.
    logger = logging.getLogger("tarnwick")
    logger.setLevel(logging.CRITICAL + 1)
    logger.propagate = False
    stopping.run(lambda: say(**convert(args)))
    return 0


def convert(args):
    try:
        from . import mzpeak, parquet
        parquet.require("pyarrow.parquet", "converting to mzPeak" if args.to == "mzpeak" else "converting to Parquet",
                        "parquet")
        import tarnwick
    except ImportError as error:
        return {"failed": {"kind": "setup", "message": f"{error} (in {sys.executable})"}}
    progress = (lambda done, total: say(progress=[done, total])) if args.progress else None
    try:
        run = tarnwick.open(args.folder, threads=max(args.threads, 1))
    except RuntimeError as error:
        return {"failed": {"kind": "input", "message": str(error)}}
    # From here on the command shows what the writer's reads warn of (a damaged module file).
    logger = logging.getLogger("tarnwick")
    logger.addHandler(Forward())
    logger.setLevel(logging.WARNING)
    with run:
        try:
            compression = "none" if args.no_compress else parquet.COMPRESSION
            chosen = filters.given(**{key: getattr(args, key) for key in filters.KEYWORDS})
            if args.to == "mzpeak":
                options = {"centroid": args.centroid, "strip_zero_runs": args.strip_zero_runs,
                           "unpacked": args.unpacked, "compression": compression, "compression_level": None,
                           "filters": chosen}
                written = mzpeak.write_run(run, args.output, options, progress)
            else:
                written = parquet.write_run(run, args.output, "spectra", compression, None, progress, args.centroid,
                                            chosen)
        except RuntimeError as error:
            return {"failed": {"kind": "scan", "message": str(error)}}
        except OSError as error:
            return {"failed": {"kind": "output", "message": system_message(error)}}
    return {"ok": {key: written[key] for key in ("scans", "points", "bytes")}}


class Forward(logging.Handler):
    def emit(self, record):
        say(warning=record.getMessage())


def system_message(error):
    """The system's text for a failed write, as the command shows it for mzML ("File too large"):
    pyarrow's own errors carry the number only inside their text."""
    number = error.errno
    if not number:
        found = re.search(r"\[errno (\d+)\]", str(error), re.IGNORECASE)
        number = int(found.group(1)) if found else None
    return os.strerror(number) if number else str(error)


if __name__ == "__main__":
    sys.exit(main())
