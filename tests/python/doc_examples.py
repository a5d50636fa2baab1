"""Runs the code examples of Markdown pages (the site under docs/, README.md, CONTRIBUTING.md).

The convention, for whoever writes a page (CONTRIBUTING.md says the same):

- A ```python block runs. The blocks of one page run in order in one namespace, from a scratch
  folder in which `tests/data` is the repository's test data, so examples use paths such as
  "tests/data/copper.D" and may write files next to them.
- Output is checked where the page shows it: comment lines directly under a statement that calls
  print() (no blank line between) are that statement's output, `# ` stripped; `...` stands for
  any text. A comment after a blank line, or under a statement that does not print, is prose.
- A ```console block runs too: each `$ ` line is a bash command (a line ending in a backslash
  continues it), run in the same scratch folder with the `tarnwick` command under test first on
  PATH; the lines up to the next `$ ` are its output (standard output and error), `...` as
  above. A command must exit with status 0.
- Any other shell block (sh, bash, shell) must say why it does not run, on the last line before
  it: `<!-- not run: needs a SLURM cluster -->`. The same marker before a python or console block
  keeps it from running. Blocks in other languages (text, toml, ...) are shown only.
"""

import ast
import contextlib
import dataclasses
import io
import logging
import os
import pathlib
import re
import subprocess
import sys

RUN = {"python", "py", "console"}
MUST_SAY_WHY = {"sh", "bash", "shell", "shell-session", "zsh"}
NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*\S.*-->\s*$")
FENCE = re.compile(r"^(?P<indent>\s*)(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`\s]*)")


@dataclasses.dataclass
class Block:
    path: pathlib.Path
    line: int          # 1-based line of the opening fence
    language: str
    code: str
    not_run: bool      # marked `<!-- not run: ... -->`

    @property
    def where(self):
        return f"{self.path}:{self.line}"


class ExampleError(AssertionError):
    pass


def blocks(path):
    """The fenced code blocks of a Markdown file, directives (```{name}) looked into, not kept."""
    lines = pathlib.Path(path).read_text().splitlines()
    found, open_directives = [], []
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence, info, indent = match["fence"], match["info"], len(match["indent"])
        if open_directives and not info and fence[0] == open_directives[-1][0] \
                and len(fence) >= len(open_directives[-1]):
            open_directives.pop()
            i += 1
            continue
        if info.startswith("{"):
            open_directives.append(fence)
            i += 1
            continue
        start, body = i, []
        i += 1
        while i < len(lines):
            closing = FENCE.match(lines[i])
            if closing and not closing["info"] and closing["fence"][0] == fence[0] \
                    and len(closing["fence"]) >= len(fence):
                break
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i].lstrip())
            i += 1
        i += 1
        before = next((lines[j] for j in range(start - 1, -1, -1) if lines[j].strip()), "")
        found.append(Block(pathlib.Path(path), start + 1, info.lower(), "\n".join(body) + "\n",
                           bool(NOT_RUN.match(before))))
    return found


def runnable(block):
    """True if the block runs; raises if it is a shell block that does not say why it does not."""
    if block.not_run:
        return False
    if block.language in MUST_SAY_WHY:
        raise ExampleError(
            f"{block.where}: a ```{block.language} block neither runs nor says why: make it a "
            "```console block ($ before each command) or put <!-- not run: REASON --> on the line "
            "before it")
    return block.language in RUN


def matches(expected, actual):
    """Equal after trailing spaces are stripped, with `...` in `expected` matching any text."""
    expected = "\n".join(line.rstrip() for line in expected.strip("\n").splitlines())
    actual = "\n".join(line.rstrip() for line in actual.strip("\n").splitlines())
    if "..." not in expected:
        return expected == actual
    pattern = ".*?".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual, re.DOTALL) is not None


# ---- python blocks ------------------------------------------------------------------------------

def _calls_print(node):
    return any(isinstance(n, ast.Call) and isinstance(n.func, ast.Name) and n.func.id == "print"
               for n in ast.walk(node))


def _expectations(block, tree):
    """{(lineno, col_offset) of a printing statement: (expected text, line in the page)}."""
    lines = block.code.splitlines()
    statements = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.stmt):
            statements[(node.end_lineno, node.col_offset)] = node
    found = {}
    i = 0
    while i < len(lines):
        stripped = lines[i].lstrip()
        previous = lines[i - 1] if i else ""
        if stripped.startswith("#") and previous.strip() and not previous.lstrip().startswith("#"):
            column = len(lines[i]) - len(stripped)
            group = []
            while i < len(lines) and lines[i].lstrip().startswith("#") \
                    and len(lines[i]) - len(lines[i].lstrip()) == column:
                text = lines[i].lstrip()[1:]
                group.append(text[1:] if text.startswith(" ") else text)
                i += 1
            statement = statements.get((i - len(group), column))  # ends on the line above the group
            if statement is not None and _calls_print(statement):
                found[(statement.lineno, statement.col_offset)] = (
                    "\n".join(group), block.line + i - len(group) + 1)
            continue
        i += 1
    return found


class _Wrap(ast.NodeTransformer):
    """Wraps each statement whose output is shown in `with __expect__(key): ...`."""

    def __init__(self, keys):
        self.keys = keys

    def visit(self, node):
        node = super().visit(node)
        if isinstance(node, ast.stmt) and (node.lineno, node.col_offset) in self.keys:
            key = (node.lineno, node.col_offset)
            call = ast.Call(ast.Name("__expect__", ast.Load()),
                            [ast.Constant(key[0]), ast.Constant(key[1])], [])
            wrapped = ast.With([ast.withitem(call)], [node])
            return ast.copy_location(wrapped, node)
        return node


def run_python(block, namespace):
    try:
        tree = ast.parse(block.code, filename=block.where)
    except SyntaxError as error:
        raise ExampleError(f"{block.where}: {error}") from None
    expected = _expectations(block, tree)
    tree = ast.fix_missing_locations(_Wrap(set(expected)).visit(tree))

    @contextlib.contextmanager
    def expect(line, column):
        text, page_line = expected[(line, column)]
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            yield
        output = captured.getvalue()
        print(output, end="")  # to whatever captures the statements around this one
        if not matches(text, output):
            raise ExampleError(
                f"{block.path}:{page_line}: the output shown is not what the example prints\n"
                f"--- shown\n{text}\n--- printed\n{output.rstrip()}")

    namespace["__expect__"] = expect
    code = compile(tree, str(block.path), "exec")
    try:
        exec(code, namespace)
    except ExampleError:
        raise
    except Exception as error:
        line = _failing_line(error, block)
        raise ExampleError(f"{block.path}:{line}: {type(error).__name__}: {error}") from error


def _failing_line(error, block):
    traceback = error.__traceback__
    line = None
    while traceback is not None:
        if traceback.tb_frame.f_code.co_filename == str(block.path):
            line = traceback.tb_lineno
        traceback = traceback.tb_next
    return block.line + line if line else block.line


# ---- console blocks -----------------------------------------------------------------------------

def commands(block):
    """[(command, expected output, line in the page)] of a console block."""
    found, current = [], None
    lines = block.code.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("$ "):
            command = line[2:]
            start = i
            while command.endswith("\\") and i + 1 < len(lines):
                i += 1
                command += "\n" + lines[i].removeprefix("> ")
            current = [command, [], block.line + start + 1]
            found.append(current)
        elif current is None:
            if line.strip():
                raise ExampleError(f"{block.where}: a console block starts with `$ COMMAND`")
        else:
            current[1].append(line)
        i += 1
    return [(command, "\n".join(output), line) for command, output, line in found]


def run_console(block, folder, path_prefix):
    env = {**os.environ, "PATH": f"{path_prefix}{os.pathsep}{os.environ.get('PATH', '')}",
           "COLUMNS": "100"}
    for command, expected, line in commands(block):
        result = subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=300)
        if result.returncode != 0:
            raise ExampleError(f"{block.path}:{line}: `{command}` exited with {result.returncode}:\n"
                               f"{result.stdout.rstrip()}")
        if expected.strip() and not matches(expected, result.stdout):
            raise ExampleError(
                f"{block.path}:{line}: the output shown is not what `{command}` prints\n"
                f"--- shown\n{expected.rstrip()}\n--- printed\n{result.stdout.rstrip()}")


# ---- a page -------------------------------------------------------------------------------------

@contextlib.contextmanager
def _logging_restored():
    """Pages may configure logging as a user would; the test session's configuration returns."""
    root = logging.getLogger()
    ours = logging.getLogger("tarnwick")
    saved = (root.level, list(root.handlers), ours.level, list(ours.handlers))
    try:
        yield
    finally:
        root.setLevel(saved[0])
        root.handlers[:] = saved[1]
        ours.setLevel(saved[2])
        ours.handlers[:] = saved[3]


def run_page(path, folder, data, command_dir):
    """Run every runnable block of the page at `path` in `folder` (a new scratch folder), where
    `tests/data` becomes a link to `data`. Returns the number of blocks run."""
    path, folder = pathlib.Path(path).resolve(), pathlib.Path(folder)
    command_dir = pathlib.Path(command_dir).resolve()
    (folder / "tests").mkdir(parents=True, exist_ok=True)
    (folder / "tests" / "data").symlink_to(pathlib.Path(data).resolve(), target_is_directory=True)
    namespace = {"__name__": "__main__"}
    ran = 0
    page = blocks(path)
    previous = os.getcwd()
    os.chdir(folder)
    try:
        with _logging_restored():
            for block in page:
                if not runnable(block):
                    continue
                if block.language == "console":
                    run_console(block, folder, command_dir)
                else:
                    run_python(block, namespace)
                ran += 1
    finally:
        os.chdir(previous)
    return ran


def main(argv):
    """python doc_examples.py PAGE FOLDER DATA COMMAND_DIR: run one page in a process of its own
    (the tests do, so that a page's imports, threads and clusters leave the test process as it
    was); exit status 1 with the reason on standard error when an example fails."""
    page, folder, data, command_dir = argv
    try:
        ran = run_page(page, folder, data, command_dir)
    except ExampleError as error:
        sys.stderr.write(f"{error}\n")
        return 1
    print(f"{ran} blocks ran")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
