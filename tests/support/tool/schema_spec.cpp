// The "schema" and "msts" parts of a folder spec (see main.cpp for the whole format).
#include "spec.hpp"

namespace tarnwick_fixture::tool {
namespace {

std::vector<XsdMember> xsd_members(const json& j, const std::string& where) {
    if (!j.is_array()) fail(where + ": expected an array of members");
    std::vector<XsdMember> out;
    for (const json& m : j) {
        if (!m.is_array() || m.size() < 2 || m.size() > 3) fail(where + ": a member is [name, type(, \"commented\")]");
        out.push_back({m[0].get<std::string>(), m[1].get<std::string>(),
                       m.size() == 3 && m[2].get<std::string>() == "commented"});
    }
    return out;
}

XsdSpec xsd_spec(const json& j) {
    if (j.is_string()) {
        const std::string name = j.get<std::string>();
        if (name == "tof") return tof_xsd();
        if (name == "quadrupole") return quadrupole_xsd();
        fail("schema.xsd: only \"tof\" and \"quadrupole\" are known");
    }
    check_keys(j, {"prefix", "block", "suffix", "types", "mstns", "block_max_occurs", "record_extra"}, "schema.xsd");
    XsdSpec spec;
    spec.prefix = xsd_members(j.value("prefix", json::array()), "schema.xsd.prefix");
    spec.block = xsd_members(j.value("block", json::array()), "schema.xsd.block");
    spec.suffix = xsd_members(j.value("suffix", json::array()), "schema.xsd.suffix");
    const json types = j.value("types", json::object());
    for (const auto& item : types.items())
        spec.types[item.key()] = xsd_members(item.value(), "schema.xsd.types");
    spec.mstns = j.value("mstns", false);
    spec.block_max_occurs = j.value("block_max_occurs", std::string("unbounded"));
    spec.record_extra = j.value("record_extra", std::string());
    return spec;
}

std::vector<FormatSpec> format_specs(const json& j) {
    if (j.is_string()) {
        const std::string name = j.get<std::string>();
        if (name == "tof") return tof_formats(4096);
        if (name == "tof-lzf") return tof_formats(512);
        fail("schema.formats: only \"tof\" and \"tof-lzf\" are known");
    }
    if (!j.is_array()) fail("schema.formats: expected an array");
    std::vector<FormatSpec> out;
    for (const json& f : j) {
        check_keys(f, {"id", "kind", "compression", "w3", "axes"}, "schema.formats");
        FormatSpec spec;
        spec.id = to_int<std::uint32_t>(f.at("id"), "id");
        spec.kind = to_int<std::uint32_t>(f.value("kind", json(3)), "kind");
        spec.compression = to_int<std::uint32_t>(f.value("compression", json(0)), "compression");
        spec.w3 = to_int<std::uint32_t>(f.value("w3", json(8)), "w3");
        for (const json& a : f.value("axes", json::array())) {
            check_keys(a, {"unit", "data_type", "scale", "w5"}, "schema.formats.axes");
            AxisSpec axis;
            axis.unit = to_int<std::uint32_t>(a.value("unit", json(5)), "unit");
            axis.data_type = to_int<std::uint32_t>(a.value("data_type", json(6)), "data_type");
            if (a.contains("scale")) axis.scale = to_double(a["scale"], "scale");
            axis.w5 = to_int<std::uint32_t>(a.value("w5", json(2)), "w5");
            spec.axes.push_back(axis);
        }
        out.push_back(std::move(spec));
    }
    return out;
}

FieldValues field_values(const json& j, const std::string& where) {
    FieldValues out;
    if (j.is_null()) return out;
    if (!j.is_object()) fail(where + ": expected an object of field values");
    for (const auto& item : j.items()) out[item.key()] = to_double(item.value(), where + "." + item.key());
    return out;
}

bool has_member(const std::vector<XsdMember>& members, const std::string& name) {
    for (const XsdMember& m : members)
        if (m.name == name && !m.commented) return true;
    return false;
}

SchemaBlock schema_block(const json& j, const XsdSpec& xsd, const std::vector<FormatSpec>& formats,
                         const std::string& where) {
    check_keys(j, {"values", "profile", "centroid", "arrays", "sampled", "hex"}, where);
    SchemaBlock block;
    block.values = field_values(j.value("values", json()), where + ".values");
    const auto set = [&](const char* name, double value) {
        if (has_member(xsd.block, name)) block.values.try_emplace(name, value);
    };
    if (j.contains("hex")) block.data = from_hex(j["hex"], where + ".hex");
    if (j.contains("profile")) {
        auto [bytes, params] = profile_block(j["profile"], where + ".profile");
        block.data = std::move(bytes);
        if (params) {
            set("PointCount", params->point_count);
            set("UncompressedByteCount", params->uncompressed_byte_count);
        }
    }
    if (j.contains("centroid")) {
        auto [bytes, params] = centroid_block(j["centroid"], where + ".centroid");
        block.data = std::move(bytes);
        if (params) set("PointCount", params->point_count);
    }
    if (j.contains("arrays")) {
        const double id = block.values.contains("SpectrumFormatID") ? block.values["SpectrumFormatID"] : 0;
        const FormatSpec* format = nullptr;
        for (const FormatSpec& f : formats)
            if (f.id == id) format = &f;
        if (!format) fail(where + ".arrays: SpectrumFormatID names no format of the table");
        std::optional<SampledAxisSpec> sampled;
        if (j.contains("sampled")) {
            const json& axis = j["sampled"];
            check_keys(axis, {"x0", "dx"}, where + ".sampled");
            sampled = SampledAxisSpec{to_double(axis.at("x0"), where + ".sampled.x0"),
                                      to_double(axis.at("dx"), where + ".sampled.dx")};
        }
        std::vector<std::vector<double>> values;
        for (const json& axis : j["arrays"]) values.push_back(numbers<double>(axis, where + ".arrays"));
        try {
            FormatBlock encoded = format_block(*format, sampled, values);
            block.data = std::move(encoded.bytes);
            set("PointCount", encoded.point_count);
            set("UncompressedByteCount", encoded.uncompressed_byte_count);
        } catch (const std::invalid_argument& e) {
            fail(where + ".arrays: " + e.what());
        }
    }
    return block;
}

}  // namespace

SchemaFolderSpec schema_folder_spec(const json& j) {
    check_keys(j, {"xsd", "formats", "blocks_per_record", "scans", "tail_hex", "data_file_header"}, "schema");
    SchemaFolderSpec spec;
    if (j.contains("xsd")) {
        if (j["xsd"].is_object() && j["xsd"].contains("text"))
            spec.xsd_text = j["xsd"]["text"].get<std::string>();
        else
            spec.xsd = xsd_spec(j["xsd"]);
    }
    if (j.contains("formats")) spec.formats = format_specs(j["formats"]);
    if (j.contains("blocks_per_record"))
        spec.blocks_per_record = to_int<std::uint32_t>(j["blocks_per_record"], "blocks_per_record");
    const json scans = j.value("scans", json::array());
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const std::string where = "schema.scans[" + std::to_string(i) + "]";
        check_keys(scans[i], {"values", "blocks"}, where);
        SchemaScan scan;
        scan.values = field_values(scans[i].value("values", json()), where + ".values");
        const json blocks = scans[i].value("blocks", json::array());
        for (std::size_t k = 0; k < blocks.size(); ++k)
            scan.blocks.push_back(
                schema_block(blocks[k], spec.xsd, spec.formats, where + ".blocks[" + std::to_string(k) + "]"));
        spec.scans.push_back(std::move(scan));
    }
    if (j.contains("tail_hex")) spec.msscan_tail = from_hex(j["tail_hex"], "schema.tail_hex");
    if (j.contains("data_file_header"))
        spec.data_file_header = to_int<std::size_t>(j["data_file_header"], "data_file_header");
    return spec;
}

std::string msts(const json& j) {
    check_keys(j, {"segments", "text"}, "msts");
    if (j.contains("text")) return j["text"].get<std::string>();
    return msts_xml(numbers<std::uint64_t>(j.value("segments", json::array()), "msts.segments"));
}

}  // namespace tarnwick_fixture::tool
