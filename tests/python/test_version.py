"""One version, written once in project() of CMakeLists.txt: tarnwick.__version__, the command's
--version, run_info(), the written mzML and the installed package's metadata all carry it."""

import importlib.metadata
import re
import xml.etree.ElementTree as ET

import pytest

import tarnwick
from conftest import REPO

MZML = "{http://psi.hupo.org/ms/mzml}"


@pytest.fixture(scope="module")
def version():
    text = (REPO / "CMakeLists.txt").read_text()
    written = re.findall(r"^project\(tarnwick VERSION (\S+?)[\s)]", text, re.MULTILINE)
    assert len(written) == 1
    return written[0]


def test_version_is_a_release_number_and_not_public(version):
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    assert type(tarnwick.__version__) is str
    assert "__version__" not in tarnwick.__all__


def test_every_place_reports_the_written_version(version, magenta, tarnwick_command, tmp_path):
    command = tarnwick_command("--version")
    converted = tarnwick_command("convert", "--quiet", magenta, "-o", tmp_path / "m.mzML")
    assert (command.returncode, converted.returncode) == (0, 0)
    software = ET.parse(tmp_path / "m.mzML").getroot().find(
        f"{MZML}mzML/{MZML}softwareList/{MZML}software[@id='tarnwick']")
    assert {
        "__version__": tarnwick.__version__,
        "tarnwick --version": command.stdout.decode(),
        "run_info()": tarnwick.RawReader(magenta).run_info()["software_version"],
        "mzML": software.get("version"),
    } == {
        "__version__": version,
        "tarnwick --version": f"tarnwick {version}\n",
        "run_info()": version,
        "mzML": version,
    }


def test_installed_metadata_carries_the_written_version(version):
    # Only where pip installed the package (the module tested from a build tree has no metadata).
    try:
        installed = importlib.metadata.distribution("tarnwick")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tarnwick is not installed as a distribution here")
    assert installed.version == version
    assert installed.metadata["License-Expression"] == "Apache-2.0"
    assert "LICENSE" in installed.metadata.get_all("License-File")
