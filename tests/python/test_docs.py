"""The documentation: every example of the pages runs (doc_examples.py says how), the site builds
with warnings as errors into build/docs/html, its API reference holds every public name of the
module once, and its pages render offline in headless Chromium."""

import ast
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import time
import zlib

import pytest

import tarnwick

import doc_examples
from conftest import COMMAND, DATA, REPO

SITE = REPO / "build" / "docs" / "html"
STUB = REPO / "python-module" / "tarnwick.pyi"
PAGES = sorted(
    {REPO / "README.md", REPO / "CONTRIBUTING.md", REPO / "CHANGELOG.md"}
    | set((REPO / "docs").rglob("*.md")) | set((REPO / "fuzz").rglob("*.md"))
    | set((REPO / "bench").rglob("*.md"))
)
# The optional libraries that examples use beside the module (its extras, and the readers of
# its Arrow streams, Parquet and mzML files); the examples run where they are all installed
# (.venv, which scripts/setup.sh makes).
OPTIONAL = ["pyarrow", "polars", "duckdb", "dask", "distributed", "dask_jobqueue", "pyteomics"]
# Stand-ins for SLURM's commands, which start a batch job's script on this machine.
STAND_INS = REPO / "tests" / "python" / "stand-ins"


def page_id(path):
    return str(path.relative_to(REPO))


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_examples_run(page, tmp_path):
    blocks = doc_examples.blocks(page)
    runnable = [b for b in blocks if doc_examples.runnable(b)]  # raises on an unmarked shell block
    if not runnable:
        return
    missing = [name for name in OPTIONAL if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"the examples use {', '.join(missing)}, not installed here")
    env = {
        **os.environ,
        "PATH": f"{STAND_INS}{os.pathsep}{os.environ['PATH']}",
        # The SLURM example's scheduler listens on the loopback address, where the stand-in jobs
        # (on this machine) reach it.
        "DASK_JOBQUEUE__SLURM__SCHEDULER_OPTIONS": "{'host': '127.0.0.1'}",
    }
    # A process of its own for each page: its imports, threads, clusters and logging stay there.
    # An example that waits for ever (a cluster whose workers never come) fails after 300 s.
    try:
        result = subprocess.run(
            [sys.executable, doc_examples.__file__, str(page), str(tmp_path), str(DATA), str(COMMAND.parent)],
            capture_output=True, text=True, env=env, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{page_id(page)}: the examples took more than 300 s")
    assert result.returncode == 0, result.stderr[-5000:]


def test_the_runner_checks_output_and_reports_the_page_line(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(
        "# A page\n\n```python\nimport tarnwick\nrun = tarnwick.open('tests/data/cyan.D')\n"
        "print(len(run))\n# 3\n\nfor s in run:\n    print(s.ms_level)\n# 1\n# 1\n# 2\n```\n"
    )
    with pytest.raises(doc_examples.ExampleError, match=r"page.md:11: the output shown"):
        doc_examples.run_page(page, tmp_path / "run", DATA, COMMAND.parent)
    page.write_text("```console\n$ tarnwick info tests/data/cyan.D | head -1\ncyan...\n$ false\n```\n")
    with pytest.raises(doc_examples.ExampleError, match=r"page.md:4: `false` exited with 1"):
        doc_examples.run_page(page, tmp_path / "run2", DATA, COMMAND.parent)
    page.write_text("Text.\n\n```bash\ntarnwick info x.d\n```\n")
    with pytest.raises(doc_examples.ExampleError, match=r"page.md:3: a ```bash block neither runs"):
        doc_examples.runnable(doc_examples.blocks(page)[0])
    page.write_text("<!-- not run: an example of the marker -->\n```bash\ntarnwick info x.d\n```\n")
    assert not doc_examples.runnable(doc_examples.blocks(page)[0])


def test_readme_is_short_and_its_links_resolve():
    readme = (REPO / "README.md").read_text()
    assert len(readme.splitlines()) <= 150
    for page in [REPO / "README.md", REPO / "CONTRIBUTING.md"]:
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text()):
            if "://" not in target:
                assert (page.parent / target).exists(), f"{page.name} links to missing {target}"


# ---- the site -----------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def site():
    """The site, built from scratch with warnings (and unresolved references) as errors."""
    needed = ["sphinx", "myst_parser", "furo", "autoapi"]
    if any(importlib.util.find_spec(name) is None for name in needed):
        pytest.skip("Sphinx and the site's extensions are not installed here (scripts/setup.sh puts them in .venv)")
    started = time.monotonic()
    result = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-n", "-E", "-q", "-b", "html",
         "-d", str(SITE.parent / "doctrees"), str(REPO / "docs"), str(SITE)],
        capture_output=True, text=True, env={**os.environ, "TARNWICK_COMMAND": str(COMMAND)},
    )
    assert result.returncode == 0, f"the site does not build:\n{result.stderr}{result.stdout}"
    print(f"site built in {time.monotonic() - started:.1f} s")
    return SITE


def inventory(site):
    """{(role, name): uri} from the site's objects.inv."""
    raw = (site / "objects.inv").read_bytes()
    body = zlib.decompress(raw.split(b"\n", 4)[4]).decode()
    entries = {}
    for line in body.splitlines():
        name, role, _, uri = re.match(r"(.+?)\s+(\S+:\S+)\s+(-?\d+)\s+(\S*)", line).groups()
        entries[(role, name)] = uri.replace("$", name)
    return entries


def public_names():
    """Every public name of the built module and of its classes, dotted."""
    names = [name for name in dir(tarnwick) if not name.startswith("_")] + ["__version__"]
    dotted = [f"tarnwick.{name}" for name in names]
    for name in names:
        value = getattr(tarnwick, name)
        if isinstance(value, type):
            dotted += [f"tarnwick.{name}.{member}" for member in vars(value)
                       if not member.startswith("_") or member.startswith("__arrow_c_")]
    return dotted


def typing_only_names():
    """The stub's names that exist only for type checkers: TypedDicts (and their keys), aliases."""
    names = set()
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef) and any(getattr(b, "id", "") == "TypedDict" for b in node.bases):
            names.add(f"tarnwick.{node.name}")
            names |= {f"tarnwick.{node.name}.{item.target.id}" for item in node.body
                      if isinstance(item, ast.AnnAssign)}
        elif isinstance(node, ast.Assign) and node.targets[0].id != "__all__":
            names.add(f"tarnwick.{node.targets[0].id}")
    return names


def test_api_reference_holds_every_public_name_once(site):
    documented = inventory(site)
    by_name = {}
    for (role, name), uri in documented.items():
        if role.startswith("py:"):
            by_name.setdefault(name, []).append(uri)
    pages = {}
    for name in public_names():
        assert name in by_name, f"{name} is not in the API reference"
        assert len(by_name[name]) == 1, f"{name} is described {len(by_name[name])} times"
        page, _, anchor = by_name[name][0].partition("#")
        text = pages.setdefault(page, (site / page).read_text())
        assert text.count(f'id="{anchor}"') == 1, f"{name}: anchor {anchor} not once on {page}"
    # ... and nothing that the module does not have, except the names only type checkers see and
    # the types of objects that the module hands out without exporting them.
    handed_out = {"tarnwick.DeviceTable"}  # made by Run.device_arrow only
    stale = [name for name in by_name if name.startswith("tarnwick.") and name != "tarnwick"
             and name not in public_names() and name not in typing_only_names()
             and ".".join(name.split(".")[:2]) not in handed_out
             and not name.split(".")[-1].startswith("__")]
    assert stale == [], f"the reference documents names the module lacks: {stale}"


def test_every_stub_entry_has_a_docstring():
    undocumented = []

    def visit(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                if ast.get_docstring(node) is None and not (
                        isinstance(node, ast.FunctionDef) and node.name.startswith("__")
                        and node.name not in ("__arrow_c_stream__", "__arrow_c_schema__")):
                    overloaded = any(getattr(d, "id", "") == "overload" for d in node.decorator_list)
                    if not overloaded:
                        undocumented.append(prefix + node.name)
                if isinstance(node, ast.ClassDef):
                    visit(node.body, f"{prefix}{node.name}.")

    visit(ast.parse(STUB.read_text()).body, "")
    assert undocumented == [], f"stub entries without a docstring: {undocumented}"


def test_command_reference_is_the_commands_own_help(site):
    page = (site / "commands.html").read_text()
    top = subprocess.run([str(COMMAND), "--help"], capture_output=True, text=True, check=True).stdout
    subcommands = re.search(r"^Subcommands:\n((?:  \S.*\n?)+)", top, re.MULTILINE)[1]
    for name in [line.split()[0] for line in subcommands.splitlines()]:
        assert f'id="tarnwick-{name}"' in page
        first_option = re.search(r"^  (--?\S+)", subprocess.run(
            [str(COMMAND), name, "--help"], capture_output=True, text=True, check=True).stdout,
            re.MULTILINE)[1]
        assert first_option in page


@pytest.mark.parametrize("page", ["index.html", "api/tarnwick/index.html", "commands.html",
                                  "tasks/read-spectra.html", "search.html?q=chromatogram"])
def test_pages_render_offline_without_errors(site, browser, page):
    url = (site / page.partition("?")[0]).as_uri() + (f"?{page.partition('?')[2]}" if "?" in page else "")
    loaded = browser.load(url, allowed=site)
    try:
        assert loaded.console_errors == []
        assert loaded.outside_requests == []
        assert loaded.failed_requests == []
        if not page.startswith("search.html"):
            assert loaded.evaluate("document.querySelector('article h1') !== null")
        else:
            # The search runs in the page from the local index: wait for its results.
            found = loaded.evaluate(
                "new Promise(done => { const t0 = Date.now(); (function poll() {"
                " const n = document.querySelectorAll('#search-results li').length;"
                " if (n || Date.now() - t0 > 5000) done(n); else setTimeout(poll, 50); })(); })")
            assert found > 0
            assert loaded.console_errors == []
    finally:
        loaded.close()
