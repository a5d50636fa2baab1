#include "tarnwick/raw/metadata.hpp"

#include <cerrno>
#include <limits>
#include <unordered_set>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::metadata {

std::optional<std::string> read_optional_xml(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (text) return std::move(*text);
    const Error& error = text.error();
    // An absent file is normal (both files are optional); anything else is worth a warning.
    if (error.kind() == Error::Kind::Io && error.io_code() == ENOENT) return std::nullopt;
    // read_text_file fails only with Io errors; the log shows the system's text.
    TARNWICK_LOG(log::Level::Warn, log::kMetadataTarget, cat(path.string(), ": read failed: ", error.message()));
    return std::nullopt;
}

bool parse_xml_logged(const std::filesystem::path& path, const std::string& text,
                      pugi::xml_document& doc) {
    auto parsed = xml::parse(doc, text);
    if (parsed) return true;
    TARNWICK_LOG(log::Level::Warn, log::kMetadataTarget,
                 cat(path.string(), ": XML parse failed: ", parsed.error()));
    return false;
}

std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view name) {
    const pugi::xml_node node = xml::child(element, name);
    if (!node) return std::nullopt;
    const auto text = xml::text(node);
    if (!text) return std::nullopt;
    return std::string(xml::trim(*text));
}

std::optional<DeviceInfo> devices_from_text(const std::filesystem::path& path, const std::string& text) {
    pugi::xml_document doc;
    if (!parse_xml_logged(path, text, doc)) return std::nullopt;
    // Only the first Device counts, even when it is incomplete.
    const pugi::xml_node device = xml::find_descendant(doc, "Device");
    if (!device) return std::nullopt;
    auto name = child_text(device, "Name");
    if (!name || name->empty()) return std::nullopt;
    auto model = child_text(device, "ModelNumber");
    if (!model || model->empty()) return std::nullopt;
    return DeviceInfo{std::move(*name), std::move(*model)};
}

std::optional<std::string> acquired_time_from_text(const std::filesystem::path& path,
                                                   const std::string& text) {
    pugi::xml_document doc;
    if (!parse_xml_logged(path, text, doc)) return std::nullopt;
    return contents_from_document(doc).text("AcquiredTime");
}

Contents contents_from_document(const pugi::xml_document& doc) {
    Contents out;
    std::unordered_set<std::string_view> seen;  // views into the document, which outlives the loop
    const pugi::xml_node root = doc.document_element();
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) continue;
        const std::string_view name = xml::local_name(node);
        if (!seen.insert(name).second) continue;
        const auto text = xml::text(node);
        out.fields.emplace_back(std::string(name),
                                text ? std::optional<std::string>(std::string(xml::trim(*text))) : std::nullopt);
    }
    return out;
}

Result<Contents> decode_contents(std::string_view text) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, text); !parsed) return parse_error(cat("XML parse failed: ", parsed.error()));
    return contents_from_document(doc);
}

std::optional<std::string> Contents::text(std::string_view name) const {
    for (const auto& [field, value] : fields)
        if (field == name) return value && !value->empty() ? value : std::nullopt;
    return std::nullopt;
}

std::optional<int> Contents::code(std::string_view name) const {
    const auto recorded = text(name);
    const auto number = recorded ? xml::whole_number(*recorded, -1000000, 1000000) : std::nullopt;
    if (!number) return std::nullopt;
    return static_cast<int>(*number);
}

std::optional<int> acquisition_status(const Contents& contents) { return contents.code("AcqStatus"); }

AcquisitionFacts acquisition_facts(const Contents& contents) {
    AcquisitionFacts f;
    const auto named = [](std::optional<int> code, auto name) {
        return code ? name(*code) : std::optional<std::string_view>();
    };
    f.acquired_time = contents.text("AcquiredTime");
    f.status_code = contents.code("AcqStatus");
    f.status = named(f.status_code, status_name);
    f.instrument_name = contents.text("InstrumentName");
    f.measurement_type_code = contents.code("MeasurementType");
    f.measurement_type = named(f.measurement_type_code, measurement_type_name);
    f.separation_technique_code = contents.code("SeparationTechnique");
    f.separation_technique = named(f.separation_technique_code, separation_name);
    if (const auto duration = contents.text("TotalRunDuration")) f.total_run_duration_sec = xml::decimal(*duration);
    f.acquisition_software_version = contents.text("AcqSoftwareVersion");
    return f;
}

std::optional<std::string_view> status_name(int code) noexcept {
    switch (code) {
        case 0: return "initialised";
        case 1: return "started";
        case 2: return "ended";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> separation_name(int code) noexcept {
    switch (code) {
        case 0: return "unspecified";
        case 1: return "none";
        case 2: return "GC";
        case 3: return "LC";
        case 4: return "CE";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> measurement_type_name(int code) noexcept {
    switch (code) {
        case 0: return "unknown";
        case 1: return "infusion";
        case 2: return "chromatographic";
        default: return std::nullopt;
    }
}

std::optional<DeviceInfo> parse_devices_xml(const std::filesystem::path& path) {
    const auto text = read_optional_xml(path);
    return text ? devices_from_text(path, *text) : std::nullopt;
}

std::optional<std::string> parse_acquired_time(const std::filesystem::path& path) {
    const auto text = read_optional_xml(path);
    return text ? acquired_time_from_text(path, *text) : std::nullopt;
}

std::optional<std::uint64_t> parse_msts_scan_count(const std::filesystem::path& path) {
    const auto text = read_optional_xml(path);
    if (!text) return std::nullopt;
    pugi::xml_document doc;
    if (!parse_xml_logged(path, *text, doc)) return std::nullopt;
    std::uint64_t total = 0;
    bool any = false;
    for (pugi::xml_node node = doc.first_child(); node; node = xml::next_in_order(node, doc)) {
        if (node.type() != pugi::node_element || xml::local_name(node) != "TimeSegment") continue;
        const auto count = child_text(node, "NumOfScans");
        if (!count || count->empty() || count->size() > 12) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : *count) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
        total += value;
        any = true;
    }
    if (!any) return std::nullopt;
    return total;
}

}  // namespace tarnwick::raw::metadata
