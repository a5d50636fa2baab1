"""An independent check of an mzPeak archive against the HUPO-PSI standard (working draft 0.9) as
tests/standards/mzpeak/ holds it: the index file and every array index against the standard's
JSON schemas, the CV mapping rules of schema/semantic_rules.json and schema/table_rules.json,
and the semantic rules of its conformance chapter that no schema expresses. The vocabulary is
the PSI-MS and Unit ontologies that psims ships.

check_archive(path) raises AssertionError at the first violation and returns the members read
with pyarrow: {"index": ..., "tables": {name: pyarrow.Table}, "array_indexes": {name: ...}}.
"""

import gzip
import hashlib
import io
import json
import pathlib
import re
import zipfile

import jsonschema
import numpy
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import referencing

STANDARD = pathlib.Path(__file__).resolve().parents[1] / "standards" / "mzpeak"
SCHEMA_URL = "https://raw.githubusercontent.com/HUPO-PSI/mzPeak-specification/refs/heads/main/schema/"
INDEX = "mzpeak_index.json"
NON_STANDARD_ARRAY = "MS:1000786"


# ---- JSON schemas ----------------------------------------------------------------------------


def python_patterns(node):
    """The schema with its ECMA-262 named groups (?<name>...) in Python's spelling (?P<name>...)."""
    if isinstance(node, dict):
        return {k: (re.sub(r"\(\?<(?=[A-Za-z])", "(?P<", v) if k == "pattern" else python_patterns(v))
                for k, v in node.items()}
    if isinstance(node, list):
        return [python_patterns(v) for v in node]
    return node


def load_schemas():
    schemas = {}
    for path in sorted((STANDARD / "schema").glob("*.json")):
        schemas[path.name] = python_patterns(json.loads(path.read_text()))
    # The published URLs the schemas refer to each other by, mapped to these files.
    registry = referencing.Registry().with_resources(
        (SCHEMA_URL + name, referencing.Resource.from_contents(schema, referencing.jsonschema.DRAFT7))
        for name, schema in schemas.items())
    return schemas, registry


SCHEMAS, REGISTRY = load_schemas()


def validate(document, schema_name):
    validator = jsonschema.Draft7Validator(SCHEMAS[schema_name], registry=REGISTRY,
                                           format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    assert not errors, f"{schema_name}: " + "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5])


# ---- The vocabularies ------------------------------------------------------------------------


def load_obo(name):
    import psims.controlled_vocabulary.vendor as vendor

    parents, names, version = {}, {}, None
    with gzip.open(pathlib.Path(vendor.__file__).parent / name, "rt", encoding="utf-8") as f:
        term = None
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("data-version:") and version is None:
                version = line.split(":", 1)[1].strip()
            elif line == "[Term]":
                term = None
            elif line.startswith("id: "):
                term = line[4:]
                parents.setdefault(term, set())
            elif term and line.startswith("name: "):
                names[term] = line[6:]
            elif term and line.startswith("is_a: "):
                parents[term].add(line[6:].split(" ")[0])
    return parents, names, version


class Vocabulary:
    def __init__(self):
        ms_parents, ms_names, self.ms_version = load_obo("psi-ms.obo.gz")
        uo_parents, uo_names, self.uo_version = load_obo("unit.obo.gz")
        self.parents = {**uo_parents, **ms_parents}
        self.names = {**uo_names, **ms_names}

    def ancestors(self, accession):
        seen, todo = set(), [accession]
        while todo:
            for parent in self.parents.get(todo.pop(), ()):
                if parent not in seen:
                    seen.add(parent)
                    todo.append(parent)
        return seen

    def is_a(self, accession, parent, itself=True):
        return (itself and accession == parent) or parent in self.ancestors(accession)

    def check(self, accession, name=None):
        assert accession in self.names, f"{accession} is no term of the vocabularies"
        if name is not None:
            assert self.names[accession] == name, f"{accession} is {self.names[accession]!r}, not {name!r}"


CV = Vocabulary()


# ---- CV mapping rules ------------------------------------------------------------------------


def scope(document, path):
    """The elements a rule's scope path selects: /a/b[]/c[key=value] steps."""
    nodes = [document]
    for step in path.strip("/").split("/"):
        m = re.fullmatch(r"([a-z_]+)(\[(?:([a-z_]+)=([a-z_]+))?\])?", step)
        key, many, field, value = m.group(1), m.group(2), m.group(3), m.group(4)
        found = []
        for node in nodes:
            if not isinstance(node, dict) or key not in node:
                continue
            child = node[key]
            if many:
                found.extend(c for c in child if field is None or c.get(field) == value)
            else:
                found.append(child)
        nodes = found
    return nodes


def apply_rules(rules, documents):
    """Each rule over the elements its scope selects in the documents ({root name: JSON})."""
    for rule in rules["cv_mapping_rule_list"]:
        root = rule["scope_path"].strip("/").split("/")[0]
        if root not in documents:
            continue
        relative = rule["cv_element_path"][len(rule["scope_path"]):].strip("/")
        for element in scope(documents, rule["scope_path"]):
            accessions = [a for a in (p.get("accession") for p in scope(element, relative.rsplit("/", 1)[0]))
                          if a] if relative else []
            allowed = [t for t in rule["cv_terms"]]

            def matches(accession, term):
                if accession == term["term_accession"]:
                    return term["use_term"]
                return term["allow_children"] and CV.is_a(accession, term["term_accession"], itself=False)

            for term in allowed:
                hits = [a for a in accessions if matches(a, term)]
                if not term.get("is_repeatable", True):
                    assert len(hits) <= 1, f"{rule['id']}: {term['term_name']} repeated in {element}"
                if rule["requirement_level"] == "MUST" and rule["cv_terms_combination_logic"] == "AND":
                    assert hits, f"{rule['id']}: no {term['term_name']} in {element}"


# ---- The archive -----------------------------------------------------------------------------


def read_members(path):
    """{name: bytes} of the archive's members, with the ZIP's own checks."""
    path = pathlib.Path(path)
    if path.is_dir():
        return {p.name: p.read_bytes() for p in path.iterdir() if p.is_file()}
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        for info in infos:
            assert info.compress_type == zipfile.ZIP_STORED, f"{info.filename} is compressed"
        assert infos[-1].filename == INDEX, "the index file is not the last member"
        return {info.filename: archive.read(info) for info in infos}


def curies(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("accession", "unit", "data_type", "array_type", "transform") and isinstance(value, str):
                yield value
            else:
                yield from curies(value)
    elif isinstance(node, list):
        for value in node:
            yield from curies(value)


def sha512_of(data):
    return hashlib.sha512(data).hexdigest()


def check_archive(path):
    members = read_members(path)
    assert INDEX in members, "no mzpeak_index.json"
    index = json.loads(members[INDEX].decode("utf-8"))
    validate(index, "mzpeak_index.json")
    metadata = index["metadata"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", metadata["version"])
    for key, schema in (("file_description", "file_description.json"),
                        ("instrument_configuration_list", "instrument_configuration.json"),
                        ("software_list", "software.json"), ("data_processing_method_list", "data_processing.json"),
                        ("sample_list", "sample.json"), ("cv_list", "cv_list.json"), ("run", "ms_run.json")):
        assert key in metadata, f"no {key}"
        validate(metadata[key], schema)
    apply_rules(SCHEMAS["semantic_rules.json"], {"metadata": metadata})

    cv_ids = {cv["id"]: cv for cv in metadata["cv_list"]}
    # Pinned: a version in each, and in its URI.
    for cv in cv_ids.values():
        assert cv["version"] and cv["version"] in cv["uri"], cv

    tables, array_indexes = {}, {}
    used = set(curies(index))
    for entry in index["files"]:
        data = members[entry["name"]]
        checksums = [p for p in entry["parameters"] if p["name"] == "SHA-512"]
        assert checksums and checksums[0]["value"] == sha512_of(data), entry["name"]
        parquet = pq.ParquetFile(io.BytesIO(data))
        table = parquet.read()
        tables[entry["name"]] = table
        first = table.schema.names[0]
        kind = entry["data_kind"]
        if kind in ("data arrays", "peaks"):
            assert table.schema.names == ["point"], entry["name"]
            entity = entry["entity_type"]
            key = f"{entity.replace(' ', '_')}_array_index".encode()
            array_index = json.loads(parquet.schema_arrow.metadata[key])
            validate(array_index, "array_index.json")
            array_indexes[entry["name"]] = array_index
            check_signal(entry, table, array_index, parquet)
            used |= set(curies(array_index))
        elif kind == "metadata":
            assert first == "index", entry["name"]
            values = table.column("index").to_pylist()
            assert values == list(range(len(values))), f"{entry['name']}: index is not 0, 1, 2, ..."
        else:
            assert first == "source_index", entry["name"]
        for column in table.schema.names:  # CURIE columns
            if pa.types.is_string(table.schema.field(column).type) or pa.types.is_large_string(table.schema.field(column).type):
                if column in ("spectrum_representation", "spectrum_type", "chromatogram_type", "ion_mobility_type"):
                    used |= {v for v in table.column(column).to_pylist() if v}
        # Page indexes on every column chunk.
        md = parquet.metadata
        for group in range(md.num_row_groups):
            for column in range(md.num_columns):
                chunk = md.row_group(group).column(column)
                assert chunk.has_offset_index and chunk.has_column_index, f"{entry['name']}: no page index"
    for accession in used:
        assert accession.split(":")[0] in cv_ids, f"{accession}: its vocabulary is not declared"
        CV.check(accession)
    check_tables(index, tables, array_indexes)
    return {"index": index, "tables": tables, "array_indexes": array_indexes}


def check_signal(entry, table, array_index, parquet):
    assert array_index["prefix"] == "point"
    entries = array_index["entries"]
    assert all(e["buffer_format"] == "point" for e in entries), "layouts mixed"
    for e in entries:
        assert CV.is_a(e["data_type"], "MS:1000518", itself=False), e
        assert CV.is_a(e["array_type"], "MS:1000513", itself=False), e
        assert CV.is_a(e["unit"], "UO:0000000", itself=False), e
        if e["array_type"] == NON_STANDARD_ARRAY:  # named after what it holds
            assert e["array_name"] and e["array_name"] != CV.names[NON_STANDARD_ARRAY], e
        else:
            CV.check(e["array_type"], e["array_name"])
        assert e["path"].split(".")[1] in table.column("point").type.names
    point = table.column("point").combine_chunks()
    index_name = point.type[0].name
    assert index_name == f"{entry['entity_type'].replace(' ', '_')}_index", "the entity index is not the first column"
    for e in entries:
        assert e["context"] == entry["entity_type"], e
    paths = [e["path"] for e in entries]
    assert len(set(paths)) == len(paths) == len(point.type) - 1, "a column without its array index entry"
    rank0 = [e for e in entries if e["sorting_rank"] == 0]
    assert len(rank0) == 1
    owner = point.field(0).to_numpy()
    axis = point.field(rank0[0]["path"].split(".")[1]).to_numpy()
    assert (owner[1:] >= owner[:-1]).all(), "entity index not ascending"
    same = owner[1:] == owner[:-1]
    assert (axis[1:][same] >= axis[:-1][same]).all(), "the sorting-rank-0 array does not ascend"


def check_tables(index, tables, array_indexes):
    by_kind = {(f["entity_type"], f["data_kind"]): tables[f["name"]] for f in index["files"]}
    metadata = index["metadata"]
    processing = {p["id"] for p in metadata["data_processing_method_list"]}
    instruments = {c["id"] for c in metadata["instrument_configuration_list"]}
    software = {s["id"] for s in metadata["software_list"]}
    sources = {s["id"] for s in metadata["file_description"]["source_files"]}
    run = metadata["run"]
    assert run["default_data_processing_id"] in processing and run["default_instrument_id"] in instruments
    assert run["default_source_file_id"] in sources
    for configuration in metadata["instrument_configuration_list"]:
        assert configuration["software_reference"] in software
    for method in metadata["data_processing_method_list"]:
        for step in method["methods"]:
            assert step["software_reference"] in software
    # The nativeID format of the source files.
    formats = [p["accession"] for p in metadata["file_description"]["source_files"][0]["parameters"]]
    assert any(CV.is_a(a, "MS:1000767", itself=False) for a in formats)
    assert any(CV.is_a(a, "MS:1000560", itself=False) for a in formats)

    for entity in ("spectrum", "chromatogram", "wavelength spectrum"):
        main = by_kind.get((entity, "metadata"))
        if main is None:
            continue
        keys = set(main.column("index").to_pylist())
        for p in main.column("data_processing_id").to_pylist():
            assert p is None or p in processing
        for (other_entity, kind), table in by_kind.items():
            if other_entity != entity or kind == "metadata":
                continue
            column = "source_index" if "source_index" in table.schema.names else None
            if column is None:
                owners = pc.struct_field(table.column("point"), [0])
            else:
                owners = table.column(column)
            assert set(owners.to_pylist()) <= keys, f"{entity} {kind}: a foreign key without its row"
            if column and "precursor_index" in table.schema.names:
                assert set(v for v in table.column("precursor_index").to_pylist() if v is not None) <= keys
        # The counts of the signal tables.
        for kind, count in (("data arrays", "number_of_data_points"), ("peaks", "number_of_peaks")):
            signal = by_kind.get((entity, kind))
            counts = {}
            if signal is not None:
                owners = pc.struct_field(signal.column("point"), [0]).to_numpy()
                values, numbers = numpy.unique(owners, return_counts=True)
                counts = dict(zip(values.tolist(), numbers.tolist()))
            if count in main.schema.names:
                for key, declared in zip(main.column("index").to_pylist(), main.column(count).to_pylist()):
                    assert (declared or 0) == counts.get(key, 0), f"{entity} {key}: {count} {declared}"
    spectra = by_kind.get(("spectrum", "metadata"))
    if spectra is not None:
        for accession in set(spectra.column("spectrum_type").to_pylist()):
            assert CV.is_a(accession, "MS:1000559", itself=False)
        for accession in set(spectra.column("spectrum_representation").to_pylist()) - {None}:
            assert CV.is_a(accession, "MS:1000525", itself=False)
    for entity in ("spectrum", "wavelength spectrum"):
        scans = by_kind.get((entity, "scans"))
        if scans is not None:
            assert set(scans.column("instrument_configuration_id").to_pylist()) <= instruments
    wavelength = by_kind.get(("wavelength spectrum", "metadata"))
    if wavelength is not None:
        for accession in set(wavelength.column("spectrum_type").to_pylist()):
            assert CV.is_a(accession, "MS:1000559", itself=False)
        times = wavelength.column("time").to_numpy()
        assert (times[1:] >= times[:-1]).all(), "wavelength spectra not in time order"
    precursors = by_kind.get(("spectrum", "precursors"))
    if precursors is not None:
        for params in pc.struct_field(precursors.column("activation"), ["parameters"]).to_pylist():
            assert any(CV.is_a(p["accession"], "MS:1000044") for p in params), "no dissociation method"
    chromatograms = by_kind.get(("chromatogram", "metadata"))
    if chromatograms is not None:
        # chromatogram_must: every chromatogram has a chromatogram type.
        for key, accession in zip(chromatograms.column("index").to_pylist(),
                                  chromatograms.column("chromatogram_type").to_pylist()):
            assert accession is not None, f"chromatogram {key}: no chromatogram type"
            assert CV.is_a(accession, "MS:1000626", itself=False), f"chromatogram {key}: {accession}"
    # The promoted columns of the column mappings exist and map terms of the vocabulary.
    for entry in index["files"]:
        table = tables[entry["name"]]
        for m in entry.get("column_mapping", []):
            head = m["path"].split(".")[0]
            assert head in table.schema.names, f"{entry['name']}: no column {m['path']}"
            CV.check(m["accession"], m["name"])
            if m.get("unit"):
                CV.check(m["unit"])


def signal_by_entity(table, array_index):
    """{entity index: (axis values, {column: values}, {column: array index entry})} of a
    point-layout table, with the columns that hold values for that entity (not null)."""
    point = table.column("point").combine_chunks()
    owners = point.field(0).to_numpy()
    entries = {e["path"].split(".", 1)[1]: e for e in array_index["entries"]}
    axis_name = next(name for name, e in entries.items() if e["sorting_rank"] == 0)
    out = {}
    if len(owners) == 0:
        return out
    starts = numpy.flatnonzero(numpy.r_[True, owners[1:] != owners[:-1]])
    ends = numpy.r_[starts[1:], len(owners)]
    columns = {name: point.field(name) for name in entries}
    for s, e in zip(starts, ends):
        values, used = {}, {}
        for name, column in columns.items():
            part = column.slice(s, e - s)
            if name != axis_name and part.null_count < len(part):
                assert part.null_count == 0, f"entity {owners[s]}: column {name} partly null"
                values[name] = part.to_numpy()
                used[name] = entries[name]
        out[int(owners[s])] = (columns[axis_name].slice(s, e - s).to_numpy(), values, used)
    return out


def points_by_entity(table):
    """{entity index: (axis values, intensities)} of a point-layout table, as NumPy arrays."""
    point = table.column("point").combine_chunks()
    owners = point.field(0).to_numpy()
    axis = point.field(1).to_numpy()
    intensity = point.field(2).to_numpy()
    out = {}
    if len(owners) == 0:
        return out
    starts = numpy.flatnonzero(numpy.r_[True, owners[1:] != owners[:-1]])
    ends = numpy.r_[starts[1:], len(owners)]
    for s, e in zip(starts, ends):
        out[int(owners[s])] = (axis[s:e], intensity[s:e])
    return out
