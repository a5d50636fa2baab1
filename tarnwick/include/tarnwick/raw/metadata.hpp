// Devices.xml (instrument name and model), Contents.xml (the acquisition's facts) and MSTS.xml
// (scans per time segment). The readers of files never fail: missing or broken files give absent
// values, and problems other than a missing file are logged as warnings under the target
// tarnwick::raw::metadata. decode_contents, the pure decoder of Contents.xml's text, gives its
// parse error as a value instead, for callers that report it their own way.
//
// Contents.xml is one root element (<Contents>) whose direct children each hold one fact as text:
//   <Version>4</Version>
//   <AcquiredTime>2026-02-03T14:29:18.3823691-05:00</AcquiredTime>
//   <AcqStatus>2</AcqStatus>                  0 initialised, 1 started, 2 ended
//   <InstrumentName>LCQTOF</InstrumentName>
//   <LockedMode>0</LockedMode>                0 false, -1 true
//   <MeasurementType>0</MeasurementType>      0 unknown, 1 infusion, 2 chromatographic
//   <SeparationTechnique>3</SeparationTechnique>  0 unspecified, 1 none, 2 GC, 3 LC, 4 CE
//   <TotalRunDuration>50.5</TotalRunDuration> seconds
//   <AcqSoftwareVersion>6200 series TOF/6500 series Q-TOF (11.0.230.2)</AcqSoftwareVersion>
// Every reading of the file (the acquisition time at open, the status of a run being acquired,
// the facts asked for) goes through contents_from_document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "tarnwick/error.hpp"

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

// Contents.xml's facts as recorded: each direct child element of the root, by local name, with its
// trimmed text (none when its first child node is not character data), in the file's order; of
// two elements of one name the first counts.
struct Contents {
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;

    // The recorded text of a fact: none when absent, without text or blank.
    std::optional<std::string> text(std::string_view name) const;
    // AcqStatus, MeasurementType, SeparationTechnique as whole numbers, when they are.
    std::optional<int> code(std::string_view name) const;

    friend bool operator==(const Contents&, const Contents&) = default;
};
Contents contents_from_document(const pugi::xml_document& doc);
// Parses the text (document type declarations refused); "XML parse failed: ..." when it is none.
Result<Contents> decode_contents(std::string_view text);

// The facts decoded: texts as recorded, codes as whole numbers with their names (none for a code
// of no known meaning), the duration as a decimal. TotalRunDuration is in seconds: files of
// version 4 say so; version 3's comment says milliseconds, but only as seconds are its values
// (masshunter.d: 81.38) at least as long as the run's scans.
struct AcquisitionFacts {
    std::optional<std::string> acquired_time;
    std::optional<int> status_code;
    std::optional<std::string_view> status;
    std::optional<std::string> instrument_name;
    std::optional<int> measurement_type_code;
    std::optional<std::string_view> measurement_type;
    std::optional<int> separation_technique_code;
    std::optional<std::string_view> separation_technique;
    std::optional<double> total_run_duration_sec;
    std::optional<std::string> acquisition_software_version;
};
AcquisitionFacts acquisition_facts(const Contents& contents);
// AcqStatus alone.
std::optional<int> acquisition_status(const Contents& contents);
// The names of the codes (pure), or none for a code of no known meaning.
std::optional<std::string_view> status_name(int code) noexcept;             // "initialised", "started", "ended"
std::optional<std::string_view> separation_name(int code) noexcept;         // "unspecified", "none", "GC", "LC", "CE"
std::optional<std::string_view> measurement_type_name(int code) noexcept;   // "unknown", "infusion", "chromatographic"

std::optional<std::string> read_optional_xml(const std::filesystem::path& path);
bool parse_xml_logged(const std::filesystem::path& path, const std::string& text,
                      pugi::xml_document& doc);
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view name);

}  // namespace tarnwick::raw::metadata
