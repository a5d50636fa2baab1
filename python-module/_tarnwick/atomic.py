"""A file that appears under its final name only once it is complete: written as a temporary file
in the same folder, flushed to the disk, then renamed over the destination. A failure, or an
interruption that Python sees (KeyboardInterrupt, SystemExit, the command helpers' Stopped),
removes the temporary file."""

import contextlib
import os
import secrets

from . import stopping


@contextlib.contextmanager
def atomic_path(destination):
    """Yields a temporary path beside `destination`; on a normal exit the file written there is
    synced and renamed to `destination` (and the folder synced), else removed."""
    destination = os.fspath(destination)
    folder = os.path.dirname(destination) or "."
    temporary = None
    try:
        with stopping.held():  # no stop between the file and the removal below
            temporary = create_temporary(folder, os.path.basename(destination))
        yield temporary
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        os.replace(temporary, destination)
    except BaseException:
        if temporary is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
        raise
    sync_folder(folder)


def create_temporary(folder, name):
    """A new empty file ".<name>.<random>.tmp" in the folder, with the permissions a new file gets
    (0666 less the umask), never an existing one."""
    while True:
        path = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return path
        except FileExistsError:
            continue


def sync_folder(folder):
    # The rename reaches the disk with the folder's entry; some file systems refuse a folder fsync.
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
