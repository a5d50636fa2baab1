// Devices.xml (instrument name and model), Contents.xml (acquisition time) and MSTS.xml (scans
// per time segment). Nothing here fails: missing or broken files give absent values, and
// problems other than a missing file are logged as warnings under the target
// tarnwick::raw::metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <pugixml.hpp>

namespace tarnwick::raw::metadata {

struct DeviceInfo {
    std::string name;   // trimmed, not empty
    std::string model;  // trimmed, not empty

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

std::optional<DeviceInfo> parse_devices_xml(const std::filesystem::path& path);
std::optional<std::string> parse_acquired_time(const std::filesystem::path& path);
// The sum of <NumOfScans> over every <TimeSegment>; nothing when a segment has no such count.
std::optional<std::uint64_t> parse_msts_scan_count(const std::filesystem::path& path);

// The same from text already read; `path` only names the file in warnings.
std::optional<DeviceInfo> devices_from_text(const std::filesystem::path& path, const std::string& text);
std::optional<std::string> acquired_time_from_text(const std::filesystem::path& path,
                                                   const std::string& text);

std::optional<std::string> read_optional_xml(const std::filesystem::path& path);
bool parse_xml_logged(const std::filesystem::path& path, const std::string& text,
                      pugi::xml_document& doc);
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view name);

}  // namespace tarnwick::raw::metadata
