// The "icp" part of the fixture tool's JSON input (see main.cpp for the whole format).
#include "tarnwick_fixture/icp.hpp"

#include "spec.hpp"

namespace tarnwick_fixture::tool {
namespace {

IcpSegment segment_from_json(const json& j, const std::string& where) {
    check_keys(j, {"id", "scan_type", "masses", "names"}, where);
    IcpSegment s;
    if (j.contains("id")) s.id = j["id"].is_null() ? std::nullopt : std::optional(to_int<std::int32_t>(j["id"], where + ".id"));
    s.scan_type = j.value("scan_type", std::string("SingleQuad"));
    for (const json& m : j.value("masses", json::array())) {
        check_keys(m, {"index", "product", "precursor"}, where + ".masses");
        IcpMass mass(to_int<std::uint32_t>(m.at("index"), where + ".masses.index"),
                         to_double(m.at("product"), where + ".masses.product"));
        if (m.contains("precursor")) mass.precursor_mz = to_double(m["precursor"], where + ".masses.precursor");
        s.masses.push_back(mass);
    }
    for (const json& n : j.value("names", json::array())) {
        if (!n.is_array() || n.size() < 2 || n.size() > 3 || !n[1].is_string())
            fail(where + ".names: a name is [channel, \"element\"] or [channel, \"element\", accumulation seconds]");
        IcpName name{to_double(n[0], where + ".names"), n[1].get<std::string>()};
        if (n.size() == 3) name.accumulation_time_s = to_double(n[2], where + ".names");
        s.names.push_back(std::move(name));
    }
    return s;
}

// Generated (key absent), written as given ({"text": ...}) or left out (null).
void description(const json& j, const char* key, std::optional<std::string>& text, bool& write) {
    if (!j.contains(key)) return;
    if (j[key].is_null()) {
        write = false;
        return;
    }
    check_keys(j[key], {"text"}, std::string("icp.") + key);
    text = j[key].at("text").get<std::string>();
}

}  // namespace

IcpFolder icp_folder_from_json(const json& j) {
    check_keys(j, {"segments", "scans", "xaddition", "xspecific", "schemas"}, "icp");
    IcpFolder folder;
    folder.write_schemas = j.value("schemas", true);
    const json segments = j.value("segments", json::array());
    for (std::size_t i = 0; i < segments.size(); ++i)
        folder.segments.push_back(segment_from_json(segments[i], "icp.segments[" + std::to_string(i) + "]"));
    const json scans = j.value("scans", json::array());
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const std::string where = "icp.scans[" + std::to_string(i) + "]";
        check_keys(scans[i], {"segment", "time", "ms_level", "channels", "counts"}, where);
        IcpScan scan;
        scan.segment = to_int<std::int32_t>(scans[i].value("segment", json(1)), where + ".segment");
        scan.retention_time_min = to_double(scans[i].value("time", json(0.0)), where + ".time");
        scan.ms_level = to_int<std::uint32_t>(scans[i].value("ms_level", json(2)), where + ".ms_level");
        scan.channels = numbers<double>(scans[i].value("channels", json::array()), where + ".channels");
        scan.counts = numbers<double>(scans[i].value("counts", json::array()), where + ".counts");
        if (scan.channels.size() != scan.counts.size()) fail(where + ": one count per channel");
        folder.scans.push_back(std::move(scan));
    }
    description(j, "xaddition", folder.xaddition_text, folder.write_xaddition);
    description(j, "xspecific", folder.xspecific_text, folder.write_xspecific);
    return folder;
}

}  // namespace tarnwick_fixture::tool
