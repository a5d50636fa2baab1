"""Sphinx configuration of tarnwick's documentation (MyST Markdown pages, furo theme)."""

import builtins
import logging
import pathlib
import re
import sys

from docutils import nodes
from sphinx import addnodes
from sphinx.transforms.post_transforms import SphinxPostTransform

DOCS = pathlib.Path(__file__).resolve().parent
REPO = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "tarnwick"
author = "the tarnwick developers"
copyright = "the tarnwick developers"
# The version is written once, in project() of CMakeLists.txt.
release = re.search(r"project\(tarnwick\s+VERSION\s+(\S+?)[\s)]", (REPO / "CMakeLists.txt").read_text())[1]
version = release

extensions = ["myst_parser", "autoapi.extension", "command_help"]
# .rst: the pages that sphinx-autoapi writes for the API reference.
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_ext", "_templates"]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

# A reference to a name that does not exist fails the build (the test command builds with -W).
nitpicky = True
# Names from outside the project that the stub's annotations mention; ours must all resolve.
# (The builtins are shown as plain names: see plain_builtin_names below.)
nitpick_ignore_regex = [
    ("py:(class|obj|data)", r"(typing|types|os|collections\.abc|numpy|numpy\.typing)\..*"),
    ("py:(class|obj|data)", r"(Literal|TypedDict|Iterable|Iterator|Sequence|TracebackType)"),
]

# The API reference: read from the stub, python-module/tarnwick.pyi, and its docstrings.
autoapi_type = "python"
autoapi_dirs = [str(REPO / "python-module")]
autoapi_file_patterns = ["tarnwick.pyi"]
autoapi_ignore = ["*_tarnwick*"]
autoapi_root = "api"
autoapi_add_toctree_entry = False
autoapi_keep_files = False
autoapi_member_order = "bysource"
autoapi_options = ["members", "undoc-members", "special-members", "show-module-summary"]

autoapi_python_class_content = "class"
# A TypedDict without a docstring of its own would show dict's.
autoapi_inherit_docstrings = False

html_theme = "furo"
html_title = f"tarnwick {release}"
html_static_path = []
html_copy_source = False
html_show_sourcelink = False
# Search results without summaries: fetching each page for its summary is refused for pages
# opened from the file system, which this site is meant to be.
html_show_search_summary = False


def document_the_whole_module(app, what, name, obj, skip, options):
    """The stub's __all__ keeps the four names of `from tarnwick import *`; the reference shows
    every public name of the module, which sphinx-autoapi would otherwise hide."""
    public = not obj.short_name.startswith("_") or obj.short_name == "__version__"
    if name.count(".") == 1 and obj.obj.get("hide") and public:
        return False
    return None


class PlainBuiltinNames(SphinxPostTransform):
    """int, str, bytes, ... in signatures stay plain text: no page here describes them, and a
    lookup of `bytes` would otherwise find ParquetResult.bytes."""

    default_priority = 5  # before the references are resolved

    def run(self):
        for node in list(self.document.findall(addnodes.pending_xref)):
            if node.get("refdomain") == "py" and node.get("reftarget") in BUILTINS:
                node.replace_self(node.children or [nodes.Text(node["reftarget"])])


BUILTINS = {name for name in dir(builtins) if not name.startswith("_")} | {"None"}


class TasksGlobMayBeEmpty(logging.Filter):
    """docs/tasks/index.md lists the task pages in order, then picks up any other page of
    docs/tasks with a glob, which may match none; Sphinx's warning for that has no type that
    suppress_warnings could name."""

    def filter(self, record):
        location = str(getattr(record, "location", ""))
        return not (getattr(record, "subtype", None) == "empty_glob" and "tasks/index" in location)


def setup(app):
    logging.getLogger("sphinx.sphinx.directives.other").addFilter(TasksGlobMayBeEmpty())
    app.connect("autoapi-skip-member", document_the_whole_module)
    app.add_post_transform(PlainBuiltinNames)
