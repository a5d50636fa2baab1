"""The report writer of `tarnwick report` and `tarnwick watch --report`: the command checks its
arguments, then runs

    <the Python beside the command> -I -m _tarnwick.report_command --output FILE [--mz MZ ...]
        [--ppm P] [--threads N] -- INPUT...

and reads its standard output, one JSON object:
    {"ok": {"runs": .., "failed": .., "bytes": ..}}      the file is complete
    {"failed": {"kind": "input" | "output" | "usage" | "setup", "message": ..}}
A termination signal ends the writer by that signal without leaving a file (the report is written
atomically; see stopping).
"""

import argparse
import json
import logging
import os
import sys

from . import stopping


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m _tarnwick.report_command")
    parser.add_argument("--output", required=True)
    parser.add_argument("--mz", type=float, action="append", default=[])
    parser.add_argument("--ppm", type=float, default=None)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args(argv)
    # Warnings go into the report's table; none is printed as well.
    logging.getLogger("tarnwick").propagate = False
    stopping.run(lambda: say(**write(args)))
    return 0


def write(args):
    try:
        from .report import DEFAULT_PPM, report
    except ImportError as error:
        return {"failed": {"kind": "setup", "message": f"{error} (in {sys.executable})"}}
    try:
        written = report(args.inputs, args.output, mz=args.mz, ppm=args.ppm or DEFAULT_PPM,
                         threads=args.threads or None)
    except (FileNotFoundError, NotADirectoryError) as error:
        return {"failed": {"kind": "input", "message": str(error)}}
    except ValueError as error:
        return {"failed": {"kind": "usage" if "holds no run" not in str(error) else "input", "message": str(error)}}
    except OSError as error:
        return {"failed": {"kind": "output", "message": f"cannot write {args.output!r}: "
                                                        f"{os.strerror(error.errno) if error.errno else error}"}}
    return {"ok": {key: written[key] for key in ("runs", "failed", "bytes")}}

if __name__ == "__main__":
    sys.exit(main())
