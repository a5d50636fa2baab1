#include "tarnwick_fixture/schema.hpp"

#include "tarnwick_fixture/blocks.hpp"

#include <cmath>
#include <span>
#include <stdexcept>

namespace tarnwick_fixture {
namespace {

struct Width {
    std::string_view name;
    std::size_t bytes;
    bool is_float;
    bool is_signed;
};
constexpr Width kWidths[] = {
    {"byte", 1, false, true},  {"unsignedByte", 1, false, false}, {"short", 2, false, true},
    {"unsignedShort", 2, false, false}, {"int", 4, false, true}, {"unsignedInt", 4, false, false},
    {"long", 8, false, true},  {"unsignedLong", 8, false, false}, {"float", 4, true, true},
    {"double", 8, true, true},
};

const Width* built_in(const std::string& type) {
    for (const Width& w : kWidths)
        if (w.name == type) return &w;
    return nullptr;
}

struct LaidField {
    std::string name;
    std::size_t offset;
    const Width* width;
};

// Appends the fields of `members` to `out`, starting at `offset`; returns the end offset.
std::size_t lay_out(const XsdSpec& spec, const std::vector<XsdMember>& members, const std::string& path,
                    std::size_t offset, std::vector<LaidField>& out, int depth = 0) {
    if (depth > 16) throw std::invalid_argument("fixture schema types nest too deep");
    for (const XsdMember& m : members) {
        if (m.commented) continue;
        if (const Width* w = built_in(m.type)) {
            out.push_back({path + m.name, offset, w});
            offset += w->bytes;
            continue;
        }
        const auto it = spec.types.find(m.type);
        if (it == spec.types.end()) throw std::invalid_argument("fixture schema: unknown type " + m.type);
        offset = lay_out(spec, it->second, path + m.name + ".", offset, out, depth + 1);
    }
    return offset;
}

void put_value(Bytes& out, std::size_t at, const Width& w, double v) {
    if (w.is_float) {
        if (w.bytes == 4)
            poke<float>(out, at, static_cast<float>(v));
        else
            poke<double>(out, at, v);
        return;
    }
    // Integers: two's complement of the value, cut to the field's width.
    const auto bits = w.is_signed || v < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                                           : static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < w.bytes; ++i) out[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::size_t fill(Bytes& out, std::size_t base, const std::vector<LaidField>& fields, std::size_t size,
                 const FieldValues& values) {
    for (const LaidField& f : fields) {
        const auto it = values.find(f.name);
        if (it != values.end()) put_value(out, base + f.offset, *f.width, it->second);
    }
    for (const auto& [name, value] : values) {
        bool known = false;
        for (const LaidField& f : fields) known = known || f.name == name;
        if (!known) throw std::invalid_argument("fixture schema has no field " + name);
    }
    return base + size;
}

std::string member_xml(const XsdSpec& spec, const XsdMember& m, const std::string& indent) {
    const std::string type = built_in(m.type) ? "xs:" + m.type : (spec.mstns ? "mstns:" : "") + m.type;
    std::string line = indent + "<xs:element name=\"" + m.name + "\" type=\"" + type + "\" minOccurs=\"0\"/>\n";
    return m.commented ? indent + "<!--\n" + line + indent + "-->\n" : line;
}

std::string sequence_type(const XsdSpec& spec, const std::string& name, const std::vector<XsdMember>& members,
                          const std::string& extra = {}) {
    std::string out = "  <xs:complexType name=\"" + name + "\">\n    <xs:sequence>\n";
    for (const XsdMember& m : members) out += member_xml(spec, m, "      ");
    out += extra;
    out += "    </xs:sequence>\n  </xs:complexType>\n";
    return out;
}

std::string ref(const XsdSpec& spec, const std::string& name) { return (spec.mstns ? "mstns:" : "") + name; }

}  // namespace

std::string msscan_xsd(const XsdSpec& spec) {
    std::string record;
    for (const XsdMember& m : spec.prefix) record += member_xml(spec, m, "      ");
    record += "      <xs:element name=\"SpectrumParamValues\" type=\"" + ref(spec, "SpectrumParamsType") +
              "\" maxOccurs=\"" + spec.block_max_occurs + "\"/>\n";
    for (const XsdMember& m : spec.suffix) record += member_xml(spec, m, "      ");
    record += spec.record_extra;

    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- scan record layout written for a test -->\n"
        "<xs:schema targetNamespace=\"http://tempuri.org/XMLSchema.xsd\" "
        "xmlns=\"http://tempuri.org/XMLSchema.xsd\" xmlns:mstns=\"http://tempuri.org/XMLSchema.xsd\" "
        "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" elementFormDefault=\"qualified\" version=\"1.0\">\n"
        "  <xs:element name=\"MSScanBin\">\n    <xs:complexType>\n      <xs:sequence>\n"
        "        <xs:element name=\"ScanRecord\" type=\"" +
        ref(spec, "ScanRecordType") +
        "\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n"
        "      </xs:sequence>\n    </xs:complexType>\n  </xs:element>\n"
        "  <xs:complexType name=\"ScanRecordType\">\n    <xs:sequence>\n" +
        record + "    </xs:sequence>\n  </xs:complexType>\n";
    out += sequence_type(spec, "SpectrumParamsType", spec.block);
    for (const auto& [name, members] : spec.types) out += sequence_type(spec, name, members);
    out += "</xs:schema>\n";
    return out;
}

XsdSpec tof_xsd() {
    XsdSpec s;
    s.prefix = {{"ScanID", "int"},          {"ScanMethodID", "int"},     {"TimeSegmentID", "int"},
                {"ScanTime", "double"},     {"MSLevel", "int"},          {"ScanType", "int"},
                {"TIC", "double"},          {"BasePeakMZ", "double"},    {"BasePeakValue", "double"},
                {"CalibrationID", "int"},   {"CycleNumber", "int"},      {"IonMode", "int"},
                {"IonPolarity", "int"},     {"Fragmentor", "double"},    {"CollisionEnergy", "double"},
                {"AbundanceLimit", "double"}, {"SamplingPeriod", "double"}, {"Threshold", "double"},
                {"MassCalOffset", "long"},  {"ActualsOffset", "long"},   {"NumOfActualsPerScan", "int"},
                {"Status", "int", true}};
    s.block = {{"SpectrumFormatID", "int"}, {"SpectrumOffset", "long"}, {"ByteCount", "int"},
               {"PointCount", "int"},       {"UncompressedByteCount", "int"}, {"MinX", "double"},
               {"MaxX", "double"},          {"MinY", "double"},       {"MaxY", "double"},
               {"MeasuredNoise", "double"}};
    return s;
}

XsdSpec quadrupole_xsd() {
    XsdSpec s;
    s.prefix = {{"ScanID", "int"},         {"ScanMethodID", "int"},   {"TimeSegmentID", "int"},
                {"ScanTime", "double"},    {"MSLevel", "int"},        {"ScanType", "int"},
                {"TIC", "double"},         {"BasePeakMZ", "double"},  {"BasePeakValue", "double"},
                {"CycleNumber", "int"},    {"Status", "int"},         {"IonMode", "int"},
                {"IonPolarity", "int"},    {"Fragmentor", "double"},  {"CollisionEnergy", "double"},
                {"MzOfInterest", "double"}, {"AbundanceLimit", "double", true}, {"SamplingPeriod", "double"},
                {"MeasuredMassRangeMin", "double"}, {"MeasuredMassRangeMax", "double"}, {"Threshold", "double"},
                {"IsFragmentorDynamic", "int"}, {"IsCollisionEnergyDynamic", "int"},
                {"MassCalOffset", "long", true}};
    s.block = {{"SpectrumFormatID", "int"}, {"SpectrumOffset", "long"}, {"ByteCount", "int"},
               {"PointCount", "int"},       {"UncompressedByteCount", "int", true}, {"MinY", "double"},
               {"MaxY", "double"},          {"MinX", "double"},       {"MaxX", "double"}};
    return s;
}

std::vector<FormatSpec> tof_formats(std::uint32_t profile_compression) {
    return {FormatSpec{1, 2, profile_compression, 1, {AxisSpec{7, 6, 1.0, 3}, AxisSpec{15, 3, 1.0, 2}}},
            FormatSpec{2, 3, 0, 8, {AxisSpec{7, 6, 1.0, 2}, AxisSpec{15, 5, 1.0, 2}}}};
}

FieldSlot field_slot(const XsdSpec& spec, const std::string& name) {
    std::vector<LaidField> prefix, block, suffix;
    const std::size_t p = lay_out(spec, spec.prefix, "", 0, prefix);
    const std::size_t b = lay_out(spec, spec.block, "", 0, block);
    lay_out(spec, spec.suffix, "", 0, suffix);
    for (const auto& [fields, base] : {std::pair{&prefix, std::size_t{0}}, std::pair{&block, p}, std::pair{&suffix, p + b}})
        for (const LaidField& f : *fields)
            if (f.name == name) return FieldSlot{base + f.offset, f.width->bytes, f.width->is_float, f.width->is_signed};
    throw std::invalid_argument("fixture schema has no field " + name);
}

std::size_t record_size(const XsdSpec& spec, std::size_t blocks) {
    std::vector<LaidField> fields;
    return lay_out(spec, spec.prefix, "", 0, fields) + blocks * lay_out(spec, spec.block, "", 0, fields) +
           lay_out(spec, spec.suffix, "", 0, fields);
}

void put_field(Bytes& out, std::size_t record, const FieldSlot& slot, double value) {
    put_value(out, record + slot.offset, Width{"", slot.width, slot.is_float, slot.is_signed}, value);
}

Bytes msscan_schema_header(std::uint32_t blocks_per_record, const std::vector<FormatSpec>& formats) {
    ByteWriter w;
    w.put<std::uint32_t>(257).zeros(72);
    w.put<std::uint32_t>(blocks_per_record).put<std::uint32_t>(static_cast<std::uint32_t>(formats.size()));
    w.put<std::uint32_t>(0).put<std::uint32_t>(0);  // @84, and @88 set below
    for (const FormatSpec& f : formats) {
        w.put(f.id).put(f.kind).put(f.compression).put(f.w3).put(static_cast<std::uint32_t>(f.axes.size()));
        for (std::size_t a = 0; a < f.axes.size(); ++a)
            w.put(static_cast<std::uint32_t>(a + 1)).put(f.axes[a].unit).put(f.axes[a].scale)
                .put(f.axes[a].data_type).put(f.axes[a].w5);
    }
    Bytes out = w.take();
    poke<std::uint32_t>(out, 88, static_cast<std::uint32_t>(out.size()));
    return out;
}

Bytes schema_record_bytes(const XsdSpec& spec, const FieldValues& record, const std::vector<FieldValues>& blocks) {
    std::vector<LaidField> prefix, block, suffix;
    const std::size_t p = lay_out(spec, spec.prefix, "", 0, prefix);
    const std::size_t b = lay_out(spec, spec.block, "", 0, block);
    const std::size_t s = lay_out(spec, spec.suffix, "", 0, suffix);
    Bytes out(p + blocks.size() * b + s, 0);
    // Record values name prefix or suffix fields; a name in neither is a mistake in the test.
    FieldValues prefix_values, suffix_values;
    for (const auto& [name, value] : record) {
        bool in_prefix = false;
        for (const LaidField& f : prefix) in_prefix = in_prefix || f.name == name;
        (in_prefix ? prefix_values : suffix_values)[name] = value;
    }
    std::size_t at = fill(out, 0, prefix, p, prefix_values);
    for (const FieldValues& values : blocks) at = fill(out, at, block, b, values);
    fill(out, at, suffix, s, suffix_values);
    return out;
}

namespace {

void put_arrays(ByteWriter& w, std::span<const AxisSpec> axes, const std::vector<std::vector<double>>& values) {
    if (axes.size() != values.size()) throw std::invalid_argument("one value array per axis");
    for (std::size_t a = 0; a < axes.size(); ++a) {
        if (values[a].size() != values.front().size()) throw std::invalid_argument("axis arrays differ in length");
        for (double v : values[a]) {
            switch (axes[a].data_type) {
                case 3: w.put(static_cast<std::int32_t>(v)); break;
                case 5: w.put(static_cast<float>(v)); break;
                default: w.put(v); break;
            }
        }
    }
}

}  // namespace

Bytes axis_arrays_bytes(const std::vector<AxisSpec>& axes, const std::vector<std::vector<double>>& values) {
    ByteWriter w;
    put_arrays(w, axes, values);
    return w.take();
}

FormatBlock format_block(const FormatSpec& format, const std::optional<SampledAxisSpec>& sampled,
                         const std::vector<std::vector<double>>& values) {
    const std::span<const AxisSpec> axes(format.axes);
    if (axes.empty() || values.empty()) throw std::invalid_argument("a format block needs axes and values");
    const std::size_t n = values.front().size();
    if (format.compression == 4096) {
        if (!sampled) throw std::invalid_argument("a run-length block has a sampled X axis");
        const std::vector<std::int64_t> counts(values.front().begin(), values.front().end());
        const ProfileBlock block = run_length_block(sampled->x0, sampled->dx, counts);
        return {block.bytes, block.point_count, block.uncompressed_byte_count};
    }
    ByteWriter w;
    if (sampled) w.put(sampled->x0).put(sampled->dx);
    put_arrays(w, sampled ? axes.subspan(1) : axes, values);
    Bytes content = w.take();
    const auto size = static_cast<std::uint32_t>(content.size());
    if (format.compression == 512) return {lzf_compress_bytes(content), static_cast<std::uint32_t>(n), size};
    return {std::move(content), static_cast<std::uint32_t>(n), size};
}

void write_schema_folder(const std::filesystem::path& dir, const SchemaFolderSpec& spec) {
    const auto acq = dir / "AcqData";
    Bytes profile_file(spec.data_file_header, 0);
    Bytes peak_file(spec.data_file_header, 0);
    const auto profile_kind = [&](double format_id) {
        for (const FormatSpec& f : spec.formats)
            if (f.id == format_id) return f.kind == 2;
        return format_id == 1;  // no table: the fixed meaning
    };
    const std::uint32_t blocks = spec.blocks_per_record.value_or(
        spec.scans.empty() ? 1u : static_cast<std::uint32_t>(spec.scans.front().blocks.size()));
    Bytes msscan = msscan_schema_header(blocks, spec.formats);
    for (const SchemaScan& scan : spec.scans) {
        std::vector<FieldValues> block_values;
        for (const SchemaBlock& block : scan.blocks) {
            FieldValues values = block.values;
            if (block.data) {
                Bytes& file = profile_kind(values["SpectrumFormatID"]) ? profile_file : peak_file;
                values.try_emplace("SpectrumOffset", static_cast<double>(file.size()));
                values.try_emplace("ByteCount", static_cast<double>(block.data->size()));
                file.insert(file.end(), block.data->begin(), block.data->end());
            }
            block_values.push_back(std::move(values));
        }
        const Bytes record = schema_record_bytes(spec.xsd, scan.values, block_values);
        msscan.insert(msscan.end(), record.begin(), record.end());
    }
    msscan.insert(msscan.end(), spec.msscan_tail.begin(), spec.msscan_tail.end());

    FolderSpec files = spec.files;
    files.scans.clear();
    files.msscan_override = std::move(msscan);
    files.write_profile_file = false;
    files.write_peak_file = false;
    files.msscan_xsd = spec.xsd_text ? *spec.xsd_text : msscan_xsd(spec.xsd);
    write_folder(dir, files);
    write_file(acq / "MSProfile.bin", profile_file);
    write_file(acq / "MSPeak.bin", peak_file);
}

std::string msts_xml(const std::vector<std::uint64_t>& scans_per_segment) {
    std::string out = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TimeSegments>\n    <Version>3</Version>\n";
    for (std::size_t i = 0; i < scans_per_segment.size(); ++i)
        out += "    <TimeSegment TimeSegmentID=\"" + std::to_string(i + 1) + "\">\n        <NumOfScans>" +
               std::to_string(scans_per_segment[i]) + "</NumOfScans>\n    </TimeSegment>\n";
    out += "</TimeSegments>\n";
    return out;
}

}  // namespace tarnwick_fixture
