#include "tarnwick/raw/metadata.hpp"

#include <cerrno>
#include <limits>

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
    auto time = child_text(doc.document_element(), "AcquiredTime");
    if (!time || time->empty()) return std::nullopt;
    return time;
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
