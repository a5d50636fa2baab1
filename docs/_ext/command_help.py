"""The command reference, written at build time from the `tarnwick` command's own help.

``{command-help}`` (a MyST directive with no argument) runs ``tarnwick --help``, finds the
subcommands it lists and runs ``tarnwick SUBCOMMAND --help`` for each, and emits one section per
command with its help text as a literal block: a new subcommand or option appears without any
page being edited, and the reference cannot drift from the program.

The command is TARNWICK_COMMAND when set, else the one installed beside the Python that runs
Sphinx (``pip install .`` puts it there), else ``build/cli/tarnwick``.
"""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig

from docutils import nodes
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

REPO = pathlib.Path(__file__).resolve().parents[2]


def command_path():
    named = os.environ.get("TARNWICK_COMMAND")
    candidates = [pathlib.Path(named)] if named else [
        pathlib.Path(sysconfig.get_path("scripts")) / "tarnwick",
        pathlib.Path(sys.executable).parent / "tarnwick",
        REPO / "build" / "cli" / "tarnwick",
    ]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    raise ExtensionError(f"the tarnwick command is not at {', '.join(map(str, candidates))}: "
                         "`pip install .` installs it, or set TARNWICK_COMMAND")


def help_text(*args):
    result = subprocess.run([str(command_path()), *args, "--help"], capture_output=True, text=True,
                            env={**os.environ, "COLUMNS": "100"})
    if result.returncode != 0:
        raise ExtensionError(f"tarnwick {' '.join(args)} --help exited with {result.returncode}: "
                             f"{result.stderr.strip()}")
    return result.stdout.rstrip()


def subcommands(text):
    """The names that the top-level help lists under "Subcommands:"."""
    section = re.search(r"^Subcommands:\n((?:  \S.*\n?)+)", text, re.MULTILINE)
    if not section:
        raise ExtensionError("tarnwick --help lists no subcommands")
    return [line.split()[0] for line in section[1].splitlines()]


class CommandHelp(SphinxDirective):
    has_content = False

    def run(self):
        top = help_text()
        result = [self.section("tarnwick", "tarnwick", top)]
        for name in subcommands(top):
            result.append(self.section(f"tarnwick {name}", f"tarnwick-{name}", help_text(name)))
        return result

    def section(self, title, ident, text):
        section = nodes.section(ids=[ident], names=[nodes.fully_normalize_name(title)])
        section += nodes.title(title, "", nodes.literal(title, title))
        block = nodes.literal_block(text, text, language="text")
        section += block
        self.state.document.note_implicit_target(section, section)
        return section


def setup(app):
    app.add_directive("command-help", CommandHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
