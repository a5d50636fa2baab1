// tarnwick-fixture: command-line front of the fixture writer, for the Python tests, the
// benchmarks and the demo.
//
//   tarnwick-fixture realistic DIR [--scans N] [--points N] [--form rle|lzf] [--seed N] [--ms2-every K]
//   tarnwick-fixture folder DIR FOLDER.json      (FOLDER.json may be - for standard input)
//   tarnwick-fixture single-particle DIR [--scans N] [--channels N] [--seed N]
//                                                an ICP-MS run of many short scans (icp.hpp)
//   tarnwick-fixture acquire DIR FOLDER.json [--plan | --units FROM TO | [--interval S] [--pause S]
//                    [--stop-after N] [--seed N]]
//       the folder of FOLDER.json written over time as an instrument writes it (acquisition.hpp):
//       --plan prints {"units": total, "scans": [the unit after which each scan is complete]} and
//       writes nothing; --units writes units [FROM, TO) into a folder that holds [0, FROM); else
//       the whole acquisition, waiting S seconds after each scan (--interval) and S seconds at a
//       random byte of each scan's blocks or record (--pause), or stopping at a random byte
//       inside the scan after the first N (--stop-after: the run stays at AcqStatus 1); --log stdout
//       prints {"scan": i, "t": seconds of the steady clock} as each scan becomes complete
//   tarnwick-fixture centroids DIR vendor|picked|auto
//       the library's centroid record of each scan of the folder (centroid_spectrum, one scan
//       after another), one JSON line a scan: {"index", "native_id", "scan_mode", "mz",
//       "intensity", "extra"} or {"index", "error"}; for the Python tests to compare with
//
// A folder spec is a JSON object; every key is optional and unknown keys are refused, so that a
// misspelt test fixture fails loudly instead of writing something else:
//
//   stride, global_header_size             scan-record layout (default 220) and header size
//   write_msscan, write_profile_file, write_peak_file    booleans (default true)
//   msscan_hex                              raw MSScan.bin written instead of the generated one
//   scans: [ scan ... ]
//   mass_cal          {"records": [{"coefficients": [...], "count": n, "filler": x}],
//                      "trailing": n} | {"hex": "..."}
//   default_mass_cal  "typical" | {"entries": [{"id": n, "a": x, "t0": x,
//                      "polynomial": [8 values], "flags": n}], "bom": bool} | {"text": "..."}
//   devices           [{"name": "...", "model": "..."}] | {"text": "..."}
//   contents          {"acquired_time": "...", "facts": {"AcqStatus": "2", ...}} | {} | {"text": "..."}
//   msscan_xsd        "..."  (MSScan.xsd written as is)
//   msts              {"segments": [n, ...]} | {"text": "..."}
//   schema            records described by MSScan.xsd instead of the fixed layouts (then
//                     stride, global_header_size, scans and msscan_hex are not allowed):
//     xsd               "tof" | "quadrupole" | {"text": "..."} | {"prefix": [member ...],
//                       "block": [...], "suffix": [...], "types": {"Name": [...]}, "mstns": bool,
//                       "block_max_occurs": "...", "record_extra": "..."};
//                       a member is ["Name", "int"] or ["Name", "int", "commented"]
//     formats           "tof" | "tof-lzf" | [{"id", "kind", "compression", "w3",
//                       "axes": [{"unit", "data_type", "scale", "w5"}]}]
//     blocks_per_record header word @76 (default: the first scan's block count)
//     scans             [{"values": {"Field": x, ...}, "blocks": [{"values": {...},
//                       "profile": {...} | "centroid": {...} | "arrays": [[...], ...] | "hex": "..."}]}]
//                       "arrays" are stored as the block's format says (format_block in
//                       schema.hpp): with "sampled": {"x0": x, "dx": x} the X axis header and
//                       an array for each later axis, else one array for every axis; then
//                       compressed by the format (512 LZF, 4096 run-length)
//     tail_hex          bytes appended to MSScan.bin;  data_file_header  bytes before the first block
//   icp               an ICP-MS folder (icp.hpp) instead; only devices goes with it:
//     segments          [{"id": n | null, "scan_type": "SingleQuad", "masses": [{"index": n,
//                       "product": x, "precursor": x}], "names": [[channel, "element"] or
//                       [channel, "element", accumulation seconds], ...]}]; the seconds are
//                       written as the instrument writes them (a float32 widened, 15 digits)
//     scans             [{"segment": n, "time": minutes, "ms_level": n, "channels": [...],
//                       "counts": [...]}]
//     xaddition, xspecific   MSTS_XAddition.xml / MSTS_XSpecific.xml: generated from the segments
//                       when absent, {"text": "..."} written as given, null for no file
//     schemas           false: no MSScan.xsd and MSScan_XSpecific.xsd (as a 7700 or 8900 writes)
//   batch             a batch folder (DIR named like <name>.b, batch.hpp) instead; no other key:
//     runs              [{"name": "1.d", "folder": {folder spec, with icp or schema or neither}}
//                       | {"name": "2.d", "acq_data": "empty" | null}]  (null: no AcqData)
//     log               [row ...]: both logs, each row {"run": "1.d" (the data file as the
//                       acquiring computer names it) | "data_file": "...", "sample_name",
//                       "sample_type", "vial", "acquired", "result"}, a value text or null
//     xml, csv          Method/BatchLog.xml / BatchLog.csv on their own: [row ...],
//                       {"text": "..."} written as given, or null for no file (default: log's rows,
//                       or no file without log)
//
// A scan holds the ScanSpec fields (scan_id, mrm_channel_id, retention_time_min, ms_level, tic,
// base_peak_mz, base_peak_intensity, calibration_id, ion_polarity, collision_energy, target_mz,
// min_x, max_x, first_block, second_block: {format_id, offset, byte_count, point_count,
// uncompressed_byte_count}), keep_params, and its blocks:
//
//   profile   {"form": "rle"|"lzf", "x0": x, "dx": x, "intensities": [...], "tail": n}
//             | {"realistic": {"points": n, "seed": n}, "form": ...} | {"hex": "..."}
//   centroid  {"format": 2, "flight_times": [...], "intensities": [...]}
//             | {"format": 3, "mz": [...], "intensities": [...]} | {"hex": "..."}
//
// An encoded block gets its parameter block automatically when the scan names none: the profile
// block takes first_block, the centroid block the first free one (second_block only in the
// 284-byte layout). Floats may be given as strings ("NaN", "inf", "-inf", "0x1p-3").
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenbrook_core/enums.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/acquisition.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"
#include "tarnwick_fixture/icp.hpp"

#include "spec.hpp"

namespace {

using namespace tarnwick_fixture;
using namespace tarnwick_fixture::tool;

FolderScan folder_scan(const json& j, std::uint32_t stride, const std::string& where) {
    check_keys(j,
               {"scan_id", "mrm_channel_id", "retention_time_min", "ms_level", "tic", "base_peak_mz",
                "base_peak_intensity", "calibration_id", "ion_polarity", "collision_energy",
                "target_mz", "min_x", "max_x", "first_block", "second_block", "keep_params",
                "profile", "centroid"},
               where);
    FolderScan fs;
    ScanSpec& s = fs.scan;
    auto dbl = [&](const char* key, double& field) {
        if (j.contains(key)) field = to_double(j[key], where + "." + key);
    };
    if (j.contains("scan_id")) s.scan_id = to_int<std::uint32_t>(j["scan_id"], where);
    if (j.contains("mrm_channel_id"))
        s.mrm_channel_id = to_int<std::uint32_t>(j["mrm_channel_id"], where);
    dbl("retention_time_min", s.retention_time_min);
    if (j.contains("ms_level")) s.ms_level = to_int<std::uint16_t>(j["ms_level"], where);
    dbl("tic", s.tic);
    dbl("base_peak_mz", s.base_peak_mz);
    dbl("base_peak_intensity", s.base_peak_intensity);
    if (j.contains("calibration_id")) s.calibration_id = to_int<std::int32_t>(j["calibration_id"], where);
    if (j.contains("ion_polarity")) s.ion_polarity = to_int<std::int32_t>(j["ion_polarity"], where);
    dbl("collision_energy", s.collision_energy);
    dbl("target_mz", s.target_mz);
    dbl("min_x", s.min_x);
    dbl("max_x", s.max_x);
    if (j.contains("first_block")) s.first_block = params_spec(j["first_block"], where + ".first_block");
    if (j.contains("second_block"))
        s.second_block = params_spec(j["second_block"], where + ".second_block");
    fs.keep_params = j.value("keep_params", false);

    if (j.contains("profile")) {
        auto [bytes, params] = profile_block(j["profile"], where + ".profile");
        fs.profile_block = std::move(bytes);
        if (params && !s.first_block) s.first_block = params;
    }
    if (j.contains("centroid")) {
        auto [bytes, params] = centroid_block(j["centroid"], where + ".centroid");
        fs.centroid_block = std::move(bytes);
        if (params) {
            if (!s.first_block)
                s.first_block = params;
            else if (stride == 284 && !s.second_block)
                s.second_block = params;
        }
    }
    return fs;
}

std::string default_mass_cal(const json& j) {
    if (j.is_string()) {
        if (j.get<std::string>() != "typical") fail("default_mass_cal: only \"typical\" is known");
        DefaultMassCalSpec spec;
        spec.entries = typical_cal_entries();
        return defaultmasscal_xml(spec);
    }
    check_keys(j, {"entries", "bom", "text"}, "default_mass_cal");
    if (j.contains("text")) return j["text"].get<std::string>();
    DefaultMassCalSpec spec;
    spec.bom = j.value("bom", true);
    for (const json& e : j.value("entries", json::array())) {
        check_keys(e, {"id", "a", "t0", "polynomial", "flags"}, "default_mass_cal.entries");
        const double a = to_double(e.at("a"), "a");
        const double t0 = to_double(e.at("t0"), "t0");
        CalEntrySpec entry;
        entry.id = std::to_string(to_int<std::int32_t>(e.at("id"), "id"));
        entry.steps.push_back(traditional_step(a, t0));
        if (e.contains("polynomial")) {
            const auto values = numbers<double>(e["polynomial"], "polynomial");
            if (values.size() != 8) fail("default_mass_cal: polynomial needs 8 values");
            std::array<double, 8> poly{};
            std::copy(values.begin(), values.end(), poly.begin());
            entry.steps.push_back(polynomial_step(e.value("flags", 0u), poly));
        }
        spec.entries.push_back(std::move(entry));
    }
    return defaultmasscal_xml(spec);
}

Bytes mass_cal(const json& j) {
    check_keys(j, {"records", "trailing", "hex"}, "mass_cal");
    if (j.contains("hex")) return from_hex(j["hex"], "mass_cal.hex");
    std::vector<MassCalRecordSpec> records;
    for (const json& r : j.value("records", json::array())) {
        check_keys(r, {"coefficients", "count", "filler"}, "mass_cal.records");
        MassCalRecordSpec spec;
        spec.coefficients = numbers<double>(r.value("coefficients", json::array()), "coefficients");
        if (r.contains("count")) spec.count = to_int<std::uint32_t>(r["count"], "count");
        if (r.contains("filler")) spec.filler = to_double(r["filler"], "filler");
        records.push_back(std::move(spec));
    }
    return msmasscal_bytes(records, j.value("trailing", 0u));
}

std::string devices(const json& j) {
    if (j.is_object()) {
        check_keys(j, {"text"}, "devices");
        return j.at("text").get<std::string>();
    }
    if (!j.is_array()) fail("devices: expected an array or {\"text\": ...}");
    std::vector<DeviceSpec> list;
    for (const json& d : j) {
        check_keys(d, {"name", "model", "ordinal", "serial_number", "type"}, "devices");
        DeviceSpec spec;
        if (d.contains("name")) spec.name = d["name"].get<std::string>();
        if (d.contains("model")) spec.model = d["model"].get<std::string>();
        if (d.contains("ordinal")) spec.ordinal = d["ordinal"].get<std::string>();
        if (d.contains("serial_number")) spec.serial_number = d["serial_number"].get<std::string>();
        if (d.contains("type")) spec.type = d["type"].get<std::string>();
        list.push_back(std::move(spec));
    }
    return devices_xml(list);
}

std::string contents(const json& j) {
    check_keys(j, {"acquired_time", "facts", "text"}, "contents");
    if (j.contains("text")) return j["text"].get<std::string>();
    std::optional<std::string> time;
    if (j.contains("acquired_time")) time = j["acquired_time"].get<std::string>();
    std::vector<std::pair<std::string, std::string>> facts;
    const json given = j.value("facts", json::object());
    for (const auto& item : given.items()) facts.emplace_back(item.key(), item.value().get<std::string>());
    return contents_xml(time, true, facts);
}

FolderSpec folder_spec(const json& j) {
    check_keys(j,
               {"stride", "global_header_size", "write_msscan", "write_profile_file",
                "write_peak_file", "msscan_hex", "scans", "mass_cal", "default_mass_cal", "devices",
                "contents", "msscan_xsd", "msts", "schema", "device_files", "actuals", "sample_info", "worklist",
                "files"},
               "spec");
    FolderSpec spec;
    if (j.contains("stride")) spec.stride = to_int<std::uint32_t>(j["stride"], "stride");
    if (j.contains("global_header_size"))
        spec.global_header_size = to_int<std::uint32_t>(j["global_header_size"], "global_header_size");
    spec.write_msscan = j.value("write_msscan", true);
    spec.write_profile_file = j.value("write_profile_file", true);
    spec.write_peak_file = j.value("write_peak_file", true);
    if (j.contains("msscan_hex")) spec.msscan_override = from_hex(j["msscan_hex"], "msscan_hex");
    const json scans = j.value("scans", json::array());
    for (std::size_t i = 0; i < scans.size(); ++i)
        spec.scans.push_back(folder_scan(scans[i], spec.stride, "scans[" + std::to_string(i) + "]"));
    if (j.contains("mass_cal")) spec.mass_cal_bin = mass_cal(j["mass_cal"]);
    if (j.contains("default_mass_cal")) spec.default_mass_cal_xml = default_mass_cal(j["default_mass_cal"]);
    if (j.contains("devices")) spec.devices_xml = devices(j["devices"]);
    if (j.contains("contents")) spec.contents_xml = contents(j["contents"]);
    if (j.contains("msscan_xsd")) spec.msscan_xsd = j["msscan_xsd"].get<std::string>();
    if (j.contains("msts")) spec.msts_xml = msts(j["msts"]);
    add_device_files(j, spec);
    return spec;
}

int usage() {
    std::cerr << "usage: tarnwick-fixture realistic DIR [--scans N] [--points N] [--form rle|lzf] "
                 "[--seed N] [--ms2-every K]\n"
                 "       tarnwick-fixture folder DIR FOLDER.json   (- reads it from stdin)\n"
                 "       tarnwick-fixture single-particle DIR [--scans N] [--channels N] [--seed N]\n"
                 "       tarnwick-fixture centroids DIR vendor|picked|auto\n";
    return 2;
}

// Doubles are written so that they read back to the same bits; the floats as the doubles they
// widen to exactly.
int print_centroids(const std::filesystem::path& dir, const std::string& method_name) {
    std::optional<tarnwick::CentroidMethod> method;
    for (const auto m : {tarnwick::CentroidMethod::Vendor, tarnwick::CentroidMethod::Picked,
                         tarnwick::CentroidMethod::Auto})
        if (fenbrook_core::to_text(m) == method_name) method = m;
    if (!method) return usage();
    auto reader = tarnwick::Reader::open(dir);
    if (!reader) fail(reader.error().display());
    const auto& records = reader->msscan().records;
    for (std::size_t i = 0; i < records.size(); ++i) {
        json line = {{"index", i}};
        auto record = tarnwick::centroid_spectrum(*reader, i, records[i], *method);
        if (!record) {
            line["error"] = tarnwick::to_core_error(record.error()).display();
        } else {
            line["native_id"] = record->native_id;
            line["scan_mode"] = record->scan_mode ? fenbrook_core::to_text(*record->scan_mode) : "";
            line["mz"] = record->mz;
            line["intensity"] = std::vector<double>(record->intensity.begin(), record->intensity.end());
            line["extra"] = json(record->extra);
        }
        std::cout << line.dump() << "\n";
    }
    return 0;
}

std::uint32_t count_arg(const std::string& text) {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used);
    if (used != text.size() || v > 0xFFFFFFFFul) fail("bad number " + text);
    return static_cast<std::uint32_t>(v);
}

json read_spec(const std::string& source) {
    if (source == "-") return json::parse(std::cin);
    std::ifstream in(source);
    if (!in) fail("cannot read " + source);
    return json::parse(in);
}

double seconds_arg(const std::string& text) {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used != text.size() || !(v >= 0)) fail("bad number of seconds " + text);
    return v;
}

int acquire(const std::filesystem::path& dir, const json& spec, int argc, char** argv) {
    const TempDir staging("tarnwick-acquire");
    write_spec_folder(staging.path() / "run.d", spec);
    const Acquisition acquisition = acquisition_of(staging.path() / "run.d");
    const std::vector<std::uint64_t> complete = acquisition.scan_complete_at();
    double interval = 0, pause = 0;
    std::optional<std::size_t> stop_after;
    std::uint32_t seed = 1;
    bool log_scans = false;  // a JSON line per scan once it is complete: {"scan", "t": steady clock s}
    for (int i = 0; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--plan" && argc == 1) {
            std::cout << json{{"units", acquisition.units()}, {"scans", complete}}.dump() << "\n";
            return 0;
        }
        if (flag == "--units" && argc == 3) {
            write_units(dir, acquisition, std::stoull(argv[1]), std::stoull(argv[2]));
            return 0;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (flag == "--interval")
            interval = seconds_arg(value);
        else if (flag == "--pause")
            pause = seconds_arg(value);
        else if (flag == "--stop-after")
            stop_after = count_arg(value);
        else if (flag == "--seed")
            seed = count_arg(value);
        else if (flag == "--log" && value == "stdout")
            log_scans = true;
        else
            return usage();
    }
    // Each scan's bytes lie between the end of the one before and the end of its record: the pause
    // (or the stop) falls on a random unit strictly inside them.
    std::mt19937_64 random(seed);
    const std::vector<std::uint64_t> begin = acquisition.scan_begin_at();
    const auto inside_scan = [&](std::size_t scan) {
        const std::uint64_t span = complete[scan] - begin[scan];
        return span < 2 ? begin[scan] : begin[scan] + 1 + random() % (span - 1);
    };
    const auto sleep = [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    std::uint64_t written = 0;
    const auto write_to = [&](std::uint64_t to) {
        write_units(dir, acquisition, written, to);
        written = to;
    };
    for (std::size_t scan = 0; scan < complete.size(); ++scan) {
        if (stop_after && scan == *stop_after) {
            write_to(inside_scan(scan));
            return 0;
        }
        if (pause > 0) {
            write_to(inside_scan(scan));
            sleep(pause);
        }
        write_to(complete[scan]);
        if (log_scans) {
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            std::cout << json{{"scan", scan}, {"t", now}}.dump() << std::endl;
        }
        sleep(interval);
    }
    write_to(acquisition.units());
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::filesystem::path dir = argv[2];
    if (command == "realistic") {
        RealisticOptions options;
        for (int i = 3; i < argc; i += 2) {
            const std::string flag = argv[i];
            if (i + 1 >= argc) return usage();
            const std::string value = argv[i + 1];
            if (flag == "--scans")
                options.scans = count_arg(value);
            else if (flag == "--points")
                options.points = count_arg(value);
            else if (flag == "--seed")
                options.seed = count_arg(value);
            else if (flag == "--ms2-every")
                options.ms2_every = count_arg(value);
            else if (flag == "--form" && (value == "rle" || value == "lzf"))
                options.form = value == "rle" ? ProfileForm::RunLength : ProfileForm::LzfArray;
            else
                return usage();
        }
        write_realistic_folder(dir, options);
        return 0;
    }
    if (command == "single-particle") {
        SingleParticleOptions options;
        for (int i = 3; i < argc; i += 2) {
            const std::string flag = argv[i];
            if (i + 1 >= argc) return usage();
            if (flag == "--scans")
                options.scans = count_arg(argv[i + 1]);
            else if (flag == "--channels")
                options.channels = count_arg(argv[i + 1]);
            else if (flag == "--seed")
                options.seed = count_arg(argv[i + 1]);
            else
                return usage();
        }
        write_single_particle_folder(dir, options);
        return 0;
    }
    if (command == "centroids" && argc == 4) return print_centroids(dir, argv[3]);
    if (command == "folder" && argc == 4) {
        const json spec = read_spec(argv[3]);
        if (spec.contains("batch")) {
            if (spec.size() != 1) fail("batch goes with no other key");
            write_batch(dir, batch_from_json(spec["batch"], dir.filename().string()));
        } else {
            write_spec_folder(dir, spec);
        }
        return 0;
    }
    if (command == "acquire" && argc >= 4) return acquire(dir, read_spec(argv[3]), argc - 4, argv + 4);
    return usage();
}

}  // namespace

namespace tarnwick_fixture::tool {

void write_spec_folder(const std::filesystem::path& dir, const json& spec) {
    if (spec.contains("icp")) {
        if (spec.size() != (spec.contains("devices") ? 2u : 1u)) fail("icp goes with no other key but devices");
        write_icp_folder(dir, icp_folder_from_json(spec["icp"]));
        if (spec.contains("devices")) write_file(dir / "AcqData" / "Devices.xml", devices(spec["devices"]));
    } else if (spec.contains("schema")) {
        for (const char* key : {"stride", "global_header_size", "scans", "msscan_hex"})
            if (spec.contains(key)) fail(std::string("spec: ") + key + " does not go with schema");
        SchemaFolderSpec schema = schema_folder_spec(spec["schema"]);
        json rest = spec;
        rest.erase("schema");
        schema.files = folder_spec(rest);
        write_schema_folder(dir, schema);
    } else {
        write_folder(dir, folder_spec(spec));
    }
}

}  // namespace tarnwick_fixture::tool

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-fixture: " << e.what() << "\n";
        return 1;
    }
}
