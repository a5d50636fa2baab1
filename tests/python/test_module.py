"""The module object and the registration of its classes."""

import importlib.util
import shutil
import subprocess

import pytest

import tarnwick

PUBLIC = ["RawReader", "Spectrum", "SpectrumIter", "iter_spectra"]
CLASSES = ["RawReader", "Spectrum", "SpectrumIter"]
# Module attributes beside __all__: the lazy run, its Arrow export and the Python helpers.
EXTRAS = ["ArrowSpectra", "Run", "RunFollow", "SpectrumStream", "convert_many", "open", "report", "to_mgf",
          "to_mzpeak", "to_parquet"]
EXTRAS += ["Batch", "BatchEntry", "open_batch"]  # batch folders


def test_all_lists_the_public_names_in_registration_order():
    assert tarnwick.__all__ == PUBLIC
    for name in PUBLIC:
        assert hasattr(tarnwick, name)
    assert tarnwick.__doc__ == ""
    # Nothing else: internal types and the logging bridge add no attribute.
    assert [n for n in dir(tarnwick) if not n.startswith("__")] == sorted(PUBLIC + EXTRAS)


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_are_builtins_qualified(name):
    cls = getattr(tarnwick, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError, match=rf"^type 'builtins\.{name}' is not an acceptable base type$"):
        type("Sub", (getattr(tarnwick, name),), {})


@pytest.mark.parametrize("name", ["Spectrum", "SpectrumIter"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
        getattr(tarnwick, name)()


def test_a_second_module_object_shares_the_classes_but_binds_its_own_function():
    spec = importlib.util.find_spec("tarnwick")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not tarnwick
    assert other.__all__ == PUBLIC
    for name in CLASSES:
        assert getattr(other, name) is getattr(tarnwick, name)
    assert other.iter_spectra.__self__ is other
    assert tarnwick.iter_spectra.__self__ is tarnwick
    assert other.iter_spectra.__module__ == "tarnwick"


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (tarnwick.RawReader, "(path)", ""),
        (tarnwick.RawReader.read_spectrum, "($self, scan_index)", None),
        (tarnwick.RawReader.run_info, "($self)", None),
        (tarnwick.RawReader.read_chromatograms, "($self)", None),
        (
            tarnwick.RawReader.device_info,
            "($self)",
            "Instrument name and model decoded from Devices.xml, when available.",
        ),
        (
            tarnwick.RawReader.scan_index,
            "($self)",
            "The decoded MSScan.bin header and scan records.",
        ),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_registered_signatures_and_docstrings(obj, signature, doc):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc


def test_spectrum_docstring_and_undocumented_iterator():
    assert tarnwick.Spectrum.__doc__ == (
        "A complete vendor-neutral spectrum record. Peak arrays remain Python lists\n"
        "for compatibility with the original native binding."
    )
    assert tarnwick.SpectrumIter.__doc__ is None


def test_raw_reader_has_no_container_iterator_or_context_protocols():
    for name in ("__len__", "__iter__", "__enter__", "__exit__"):
        assert not hasattr(tarnwick.RawReader, name)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_init_function_is_the_only_exported_symbol():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", tarnwick.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_tarnwick"]
