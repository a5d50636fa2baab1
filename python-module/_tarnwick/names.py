"""Where the outputs of a run go: the run's name and the study layout.

run_name gives what the Run's `name` gives (and so the run column of its Arrow data) without
opening the folder: the folder's own name, its symbolic links resolved, without ".d", or "run".
"""

import os
import urllib.parse


def run_name_bytes(folder):
    """The name in the file system's bytes, as `tarnwick convert` names its files."""
    path = os.path.realpath(os.fsencode(folder))
    name = os.path.basename(path)
    if not name:
        name = os.path.basename(os.path.dirname(path))
    if len(name) > 2 and name[-2:] in (b".d", b".D"):
        name = name[:-2]
    if name in (b"", b".", b"..", b"/"):
        return b"run"
    return name


def is_batch(folder):
    """Whether the folder is a batch folder (<name>.b, any case), which stands for its runs: the
    rule of the command (tarnwick::batch::is_batch_folder)."""
    name = os.path.basename(os.path.realpath(os.fsencode(folder)))
    return len(name) > 2 and name[-2:] in (b".b", b".B") and os.path.isdir(folder)


def run_name(folder):
    """The name as text: invalid UTF-8 bytes become U+FFFD, as in the run column."""
    return run_name_bytes(folder).decode("utf-8", "replace")


def partition(name):
    """The hive-style folder of a run in a study: run=<name>, with every character outside
    letters, digits and "-._~" percent-encoded, as the dataset readers decode it."""
    return "run=" + urllib.parse.quote(name, safe="")


# The file inside each run's folder of a study.
STUDY_FILE = "part-0.parquet"
