// The JSON readers shared by the fixture tool's folder specs: checked keys, numbers, hex bytes
// and encoded spectrum blocks. Every problem throws, naming the place in the JSON input.
#pragma once

#include <cctype>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick_fixture/batch.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/icp.hpp"
#include "tarnwick_fixture/schema.hpp"

namespace tarnwick_fixture::tool {

using nlohmann::json;

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

inline void check_keys(const json& object, const std::set<std::string>& allowed, const std::string& where) {
    if (!object.is_object()) fail(where + ": expected an object");
    for (const auto& item : object.items())
        if (!allowed.contains(item.key())) fail(where + ": unknown key \"" + item.key() + "\"");
}

inline double to_double(const json& value, const std::string& where) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || text.empty()) fail(where + ": bad number " + text);
        return d;
    }
    fail(where + ": expected a number");
}

template <class T>
T to_int(const json& value, const std::string& where) {
    if (!value.is_number_integer()) fail(where + ": expected an integer");
    return value.get<T>();
}

inline Bytes from_hex(const json& value, const std::string& where) {
    if (!value.is_string()) fail(where + ": expected a hex string");
    std::string hex;
    for (char c : value.get<std::string>())
        if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
    if (hex.size() % 2) fail(where + ": odd number of hex digits");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string byte = hex.substr(i, 2);
        char* end = nullptr;
        const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        if (end != byte.c_str() + 2) fail(where + ": bad hex digits " + byte);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

template <class T>
std::vector<T> numbers(const json& value, const std::string& where) {
    if (!value.is_array()) fail(where + ": expected an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (const json& v : value) {
        if constexpr (std::is_floating_point_v<T>)
            out.push_back(static_cast<T>(to_double(v, where)));
        else
            out.push_back(to_int<T>(v, where));
    }
    return out;
}

inline ParamsSpec params_spec(const json& j, const std::string& where) {
    check_keys(j, {"format_id", "offset", "byte_count", "point_count", "uncompressed_byte_count"},
               where);
    ParamsSpec p;
    if (j.contains("format_id")) p.format_id = to_int<std::uint32_t>(j["format_id"], where);
    if (j.contains("offset")) p.offset = to_int<std::uint64_t>(j["offset"], where);
    if (j.contains("byte_count")) p.byte_count = to_int<std::uint32_t>(j["byte_count"], where);
    if (j.contains("point_count")) p.point_count = to_int<std::uint32_t>(j["point_count"], where);
    if (j.contains("uncompressed_byte_count"))
        p.uncompressed_byte_count = to_int<std::uint32_t>(j["uncompressed_byte_count"], where);
    return p;
}

// The encoded profile block, and its parameters when it was encoded here (not raw hex).
inline std::pair<Bytes, std::optional<ParamsSpec>> profile_block(const json& j, const std::string& where) {
    check_keys(j, {"form", "x0", "dx", "intensities", "tail", "realistic", "hex"}, where);
    if (j.contains("hex")) return {from_hex(j["hex"], where), std::nullopt};
    const std::string form = j.value("form", "rle");
    if (form != "rle" && form != "lzf") fail(where + ": form must be rle or lzf");
    double x0 = j.contains("x0") ? to_double(j["x0"], where) : 35920.0;
    double dx = j.contains("dx") ? to_double(j["dx"], where) : 0.5;
    std::vector<std::int64_t> values;
    if (j.contains("realistic")) {
        const json& r = j["realistic"];
        check_keys(r, {"points", "seed"}, where + ".realistic");
        RealisticProfile profile = realistic_profile(r.value("points", 120000u), r.value("seed", 1u));
        x0 = profile.x0;
        dx = profile.dx;
        values = std::move(profile.intensities);
    } else {
        values = numbers<std::int64_t>(j.value("intensities", json::array()), where);
    }
    ProfileBlock block;
    if (form == "rle") {
        block = run_length_block(x0, dx, values);
    } else {
        const std::vector<std::int32_t> narrow(values.begin(), values.end());
        block = lzf_profile_block(x0, dx, narrow, j.value("tail", 0u));
    }
    return {block.bytes, block.params()};
}

inline std::pair<Bytes, std::optional<ParamsSpec>> centroid_block(const json& j, const std::string& where) {
    check_keys(j, {"format", "flight_times", "mz", "intensities", "hex"}, where);
    if (j.contains("hex")) return {from_hex(j["hex"], where), std::nullopt};
    const auto format = to_int<std::uint32_t>(j.value("format", json(3)), where);
    const auto intensities = numbers<float>(j.value("intensities", json::array()), where);
    Bytes bytes;
    if (format == 2)
        bytes = peak_block_format2(numbers<double>(j.value("flight_times", json::array()), where),
                                   intensities);
    else if (format == 3)
        bytes = peak_block_format3(numbers<double>(j.value("mz", json::array()), where), intensities);
    else
        fail(where + ": format must be 2 or 3");
    ParamsSpec p;
    p.format_id = format;
    p.point_count = static_cast<std::uint32_t>(intensities.size());
    return {bytes, p};
}

// Defined in schema_spec.cpp.
SchemaFolderSpec schema_folder_spec(const json& j);
std::string msts(const json& j);
// Defined in icp_json.cpp.
IcpFolder icp_folder_from_json(const json& j);
// Defined in devices_json.cpp: the device files, actuals, sample_info.xml and any further files
// of a folder spec, added to its extra files.
void add_device_files(const json& j, FolderSpec& out);
// Defined in batch_json.cpp; the batch's name is its folder's, as the logs record it.
BatchSpec batch_from_json(const json& j, const std::string& batch_name);
// Defined in main.cpp: a run folder from a folder spec (with "icp" or "schema", or neither).
void write_spec_folder(const std::filesystem::path& dir, const json& spec);

}  // namespace tarnwick_fixture::tool
