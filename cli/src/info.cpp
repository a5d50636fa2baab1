#include "tarnwick_cli/info.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/text.hpp"

namespace tarnwick_cli {
namespace {

using nlohmann::json;
using tarnwick::cat;

// "label (n)" items joined by ", ", or "-" when there are none.
template <class Map, class Label>
std::string counts(const Map& map, Label label) {
    std::string out;
    for (const auto& [key, count] : map) {
        if (count == 0) continue;
        if (!out.empty()) out += ", ";
        out += cat(label(key), " (", count, ")");
    }
    return out.empty() ? "-" : out;
}

void line(std::string& out, std::string_view label, std::string_view value) {
    out += cat("  ", label, std::string(15 - label.size(), ' '), value, "\n");
}

// A summary for reading: milliseconds are enough, and minutes times 60 would otherwise print as
// 510.28000000000003. The JSON form keeps the exact values.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Whether the scans keep the instrument's own centroids: in every scan, in some, or in none.
std::string centroids_text(const tarnwick::RunSummary& s) {
    if (s.scan_count == 0) return "-";
    if (s.instrument_centroid_scans == 0) return "none of the instrument's";
    if (s.instrument_centroid_scans == s.scan_count) return "the instrument's, in every scan";
    return cat("the instrument's, in ", s.instrument_centroid_scans, " of ", s.scan_count, " scans");
}

// "250 to 800 nm"; the wavelengths as the detector steps them, the times to the millisecond.
std::string nm_text(double nm) { return tarnwick::float_text(nm); }

// The lines of a folder's modules: one per module, one per module's signals, one per detector's
// spectra on one axis, the actuals and the sample.
void device_lines(std::string& out, const tarnwick::devices::DeviceSummary& d) {
    for (std::size_t i = 0; i < d.devices.size(); ++i) {
        const auto& m = d.devices[i];
        line(out, i == 0 ? "modules" : "",
             printable(cat(m.file_stem(), ": ", m.model.empty() ? "-" : m.model,
                           m.serial_number.empty() ? "" : cat(", serial number ", m.serial_number))));
    }
    std::vector<std::string> signal_lines;
    for (std::size_t i = 0; i < d.signals.size(); ++i) {
        const auto& sig = d.signals[i];
        const bool first_of_device = i == 0 || d.signals[i - 1].device != sig.device;
        const std::string item = cat(sig.name, sig.unit.empty() ? "" : cat(" (", sig.unit, ")"));
        if (first_of_device)
            signal_lines.push_back(cat(sig.device, ": ", item));
        else
            signal_lines.back() += cat(", ", item);
    }
    if (signal_lines.empty()) line(out, "signals", "-");
    for (std::size_t i = 0; i < signal_lines.size(); ++i) line(out, i == 0 ? "signals" : "", printable(signal_lines[i]));
    if (d.spectra.empty()) line(out, "DAD spectra", "-");
    for (std::size_t i = 0; i < d.spectra.size(); ++i) {
        const auto& sp = d.spectra[i];
        line(out, i == 0 ? "DAD spectra" : "",
             printable(cat(sp.device, ": ", sp.spectra, sp.spectra == 1 ? " spectrum, " : " spectra, ",
                           nm_text(sp.wavelength_nm.first), " to ", nm_text(sp.wavelength_nm.second), " nm (",
                           sp.wavelengths, " wavelengths), ", seconds_text(sp.time_sec.first), " to ",
                           seconds_text(sp.time_sec.second), " s", sp.unit.empty() ? "" : cat(", ", sp.unit))));
    }
    line(out, "MS actuals", d.actuals ? cat(d.actuals) : std::string("-"));
    line(out, "sample", d.sample_name ? printable(*d.sample_name) : std::string("-"));
}

nlohmann::json devices_json(const tarnwick::devices::DeviceSummary& d) {
    const auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); };
    json modules = json::array();
    for (const auto& m : d.devices)
        modules.push_back({{"name", m.name}, {"model", m.model}, {"serial_number", m.serial_number},
                           {"type", optional_int(m.type)}, {"ordinal", optional_int(m.ordinal)}});
    json signals = json::array();
    for (const auto& sig : d.signals)
        signals.push_back({{"device", sig.device}, {"name", sig.name}, {"unit", sig.unit}, {"points", sig.points}});
    json spectra = json::array();
    for (const auto& sp : d.spectra)
        spectra.push_back({{"device", sp.device}, {"unit", sp.unit}, {"spectra", sp.spectra},
                           {"wavelengths", sp.wavelengths},
                           {"wavelength_nm", {{"min", sp.wavelength_nm.first}, {"max", sp.wavelength_nm.second}}},
                           {"time_sec", {{"min", sp.time_sec.first}, {"max", sp.time_sec.second}}}});
    return {{"modules", std::move(modules)}, {"signals", std::move(signals)}, {"wavelength_spectra", std::move(spectra)},
            {"actuals", d.actuals}, {"sample_name", d.sample_name ? json(*d.sample_name) : json(nullptr)}};
}

// A coded fact as the line shows it: its name, else the code, else the text as recorded.
std::string coded_text(const tarnwick::raw::metadata::Contents& c, std::string_view field,
                       std::optional<std::string_view> name) {
    if (name) return std::string(*name);
    if (const auto code = c.code(field)) return cat("code ", *code);
    return printable(c.text(field).value_or("-"));
}

// Contents.xml's facts that it records, a line each, and the worklist's rows.
void acquisition_lines(std::string& out, const tarnwick::devices::AcquisitionInfo& a) {
    namespace md = tarnwick::raw::metadata;
    if (a.contents) {
        const md::Contents& c = *a.contents;
        const md::AcquisitionFacts f = md::acquisition_facts(c);
        if (c.text("AcqStatus")) line(out, "status", coded_text(c, "AcqStatus", f.status));
        if (c.text("SeparationTechnique"))
            line(out, "separation", coded_text(c, "SeparationTechnique", f.separation_technique));
        if (const auto duration = c.text("TotalRunDuration"))
            line(out, "run duration",
                 f.total_run_duration_sec ? cat(seconds_text(*f.total_run_duration_sec), " s") : printable(*duration));
        if (f.instrument_name) line(out, "instr. name", printable(*f.instrument_name));
        if (f.acquisition_software_version) line(out, "software", printable(*f.acquisition_software_version));
    }
    if (a.worklist) {
        const auto& rows = a.worklist->rows;
        std::string text = cat(rows.size(), rows.size() == 1 ? " row" : " rows");
        if (rows.size() == 1)
            for (const auto& [name, value] : rows[0])
                if (name == "Name" && !value.empty()) text += cat(": ", printable(value));
        line(out, "worklist", text);
    }
}

nlohmann::json acquisition_json(const tarnwick::devices::AcquisitionInfo& a) {
    namespace md = tarnwick::raw::metadata;
    const md::AcquisitionFacts f = a.contents ? md::acquisition_facts(*a.contents) : md::AcquisitionFacts{};
    const auto optional = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    const auto fields = [](const tarnwick::raw::folder_xml::SampleFields& list) {
        json object = json::object();
        for (const auto& [name, value] : list) object[name] = value;
        return object;
    };
    json contents = json::object();
    if (a.contents)
        for (const auto& [name, text] : a.contents->fields) contents[name] = text.value_or("");
    json worklist = nullptr;
    if (a.worklist) {
        json attributes = json::array(), rows = json::array();
        for (const auto& attribute : a.worklist->attributes) attributes.push_back(fields(attribute));
        for (const auto& row : a.worklist->rows) rows.push_back(fields(row));
        worklist = {{"version", optional(a.worklist->version)}, {"parameters", fields(a.worklist->parameters)},
                    {"attributes", std::move(attributes)}, {"rows", std::move(rows)}};
    }
    return {{"acquired_time", optional(f.acquired_time)},
            {"status", optional(f.status)},
            {"status_code", optional(f.status_code)},
            {"instrument_name", optional(f.instrument_name)},
            {"measurement_type", optional(f.measurement_type)},
            {"measurement_type_code", optional(f.measurement_type_code)},
            {"separation_technique", optional(f.separation_technique)},
            {"separation_technique_code", optional(f.separation_technique_code)},
            {"total_run_duration_sec", optional(f.total_run_duration_sec)},
            {"acquisition_software_version", optional(f.acquisition_software_version)},
            {"contents", std::move(contents)},
            {"worklist", std::move(worklist)}};
}

}  // namespace

std::string info_text(const tarnwick::RunSummary& s, const std::vector<std::string>& warnings,
                      const tarnwick::devices::DeviceSummary* devices,
                      const tarnwick::devices::AcquisitionInfo* acquisition) {
    std::string out = printable(s.source_file_name) + "\n";
    line(out, "scans", cat(s.scan_count));
    line(out, "retention time",
         s.retention_time_range_sec
             ? cat(seconds_text(s.retention_time_range_sec->first), " to ",
                   seconds_text(s.retention_time_range_sec->second), " s")
             : std::string("-"));
    line(out, "MS levels", counts(s.ms_levels, [](std::uint32_t level) { return cat("MS", level); }));
    const std::pair<const char*, std::size_t> modes[] = {{"profile", s.profile_scans},
                                                          {"centroid", s.centroid_scans}};
    line(out, "scan modes", counts(modes, [](const char* name) { return std::string(name); }));
    line(out, "centroids", centroids_text(s));
    std::vector<std::pair<std::string, std::size_t>> polarities = {{"positive", s.positive_scans},
                                                                  {"negative", s.negative_scans}};
    for (const auto& [value, count] : s.unknown_polarities)
        polarities.emplace_back(cat("unrecognized value ", value), count);
    line(out, "polarities", counts(polarities, [](const std::string& name) { return name; }));
    line(out, "instrument", cat(printable(s.instrument.name), " (", s.instrument.accession, ")"));
    line(out, "analyzer", fenbrook_core::to_text(s.analyzer));
    line(out, "device", s.device ? cat(printable(s.device->name), ", model ", printable(s.device->model))
                                 : std::string("-"));
    line(out, "acquired", s.acquired_time ? printable(*s.acquired_time) : std::string("-"));
    if (acquisition) acquisition_lines(out, *acquisition);
    line(out, "calibration", calibration_text(s));
    const std::vector<std::string> channels = channel_lines(s);
    for (std::size_t i = 0; i < channels.size(); ++i) line(out, i == 0 ? "channels" : "", printable(channels[i]));
    if (s.icp_segments) line(out, "traces", printable(traces_text(s)));
    if (devices && devices->any_data())
        device_lines(out, *devices);
    else if (devices && devices->sample_name)
        line(out, "sample", printable(*devices->sample_name));
    if (warnings.empty()) line(out, "warnings", "-");
    for (std::size_t i = 0; i < warnings.size(); ++i)
        line(out, i == 0 ? "warnings" : "", printable(warnings[i]));
    return out;
}

std::string info_json(const std::filesystem::path& path, const tarnwick::RunSummary& s,
                      const std::vector<std::string>& warnings, const tarnwick::devices::DeviceSummary* devices,
                      const tarnwick::devices::AcquisitionInfo* acquisition) {
    json j;
    j["path"] = path.native();
    j["source_file_name"] = s.source_file_name;
    j["scan_count"] = s.scan_count;
    j["retention_time_sec"] = s.retention_time_range_sec
                                  ? json{{"min", s.retention_time_range_sec->first},
                                         {"max", s.retention_time_range_sec->second}}
                                  : json(nullptr);
    json levels = json::object();
    for (const auto& [level, count] : s.ms_levels) levels[std::to_string(level)] = count;
    j["ms_levels"] = levels;
    j["scan_modes"] = {{"profile", s.profile_scans}, {"centroid", s.centroid_scans}};
    j["instrument_centroid_scans"] = s.instrument_centroid_scans;
    json unrecognized = json::object();
    for (const auto& [value, count] : s.unknown_polarities) unrecognized[std::to_string(value)] = count;
    j["polarities"] = {{"positive", s.positive_scans}, {"negative", s.negative_scans},
                       {"unrecognized", unrecognized}};
    j["instrument"] = {{"accession", s.instrument.accession}, {"name", s.instrument.name}};
    j["analyzer"] = fenbrook_core::to_text(s.analyzer);
    j["device"] = s.device ? json{{"name", s.device->name}, {"model", s.device->model}} : json(nullptr);
    j["acquired_time"] = s.acquired_time ? json(*s.acquired_time) : json(nullptr);
    j["calibration"] = s.needs_calibration
                           ? json{{"MSMassCal.bin", s.calibrated_by_own_record},
                                  {"DefaultMassCal.xml", s.calibrated_by_default},
                                  {"none", s.without_calibration}}
                           : json(nullptr);
    if (s.icp_segments) {
        json segments = json::array();
        for (const tarnwick::icp::Segment& segment : *s.icp_segments) {
            json channels = json::array();
            for (const tarnwick::icp::Channel& c : segment.channels)
                channels.push_back({{"channel", c.value},
                                    {"element", c.element.empty() ? json(nullptr) : json(c.element)},
                                    {"mz", c.mz ? json(*c.mz) : json(nullptr)},
                                    {"precursor_mz", c.precursor_mz ? json(*c.precursor_mz) : json(nullptr)},
                                    {"label", tarnwick::icp::label(c, segment.acquisition)}});
            segments.push_back({{"time_segment", segment.time_segment_id ? json(*segment.time_segment_id) : json(nullptr)},
                                {"scan_type", segment.scan_type.empty() ? json(nullptr) : json(segment.scan_type)},
                                {"channels", std::move(channels)}});
        }
        j["channels"] = std::move(segments);
        // What the channel traces (after the TIC and BPC) are in: counts per second where every
        // channel has an accumulation time, counts where none has; the channels kept in counts.
        const std::vector<std::string> untimed = untimed_channels(s);
        const std::size_t channels = channel_count(s);
        const json unit = untimed.size() == channels ? json{{"accession", "MS:1000131"}, {"name", "number of detector counts"}}
                          : untimed.empty()          ? json{{"accession", "MS:1000814"}, {"name", "counts per second"}}
                                                     : json(nullptr);
        j["traces"] = {{"intensity_unit", unit}, {"in_counts", untimed}};
    }
    if (devices && devices->any_data()) j["devices"] = devices_json(*devices);
    if (devices && devices->sample_name) j["sample_name"] = *devices->sample_name;
    if (acquisition && !acquisition->empty()) j["acquisition"] = acquisition_json(*acquisition);
    j["warnings"] = warnings;
    // Folder names need not be UTF-8: bytes that are not become U+FFFD rather than an exception.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int run_info(const std::vector<std::filesystem::path>& folders, bool as_json) {
    int status = kOk;
    bool first = true;
    for (const auto& folder : folders) {
        if (tarnwick::batch::is_batch_folder(folder)) {  // one line per run (info_batch.cpp)
            const int done = run_batch_info(folder, as_json, first);
            if (status == kOk) status = done;
            continue;
        }
        auto opened = open_folder(folder);
        if (!opened) {
            report(opened.error());
            if (status == kOk) status = opened.error().code;
            continue;
        }
        const tarnwick::RunSummary summary = tarnwick::summarize(opened->reader);
        std::vector<std::string> warnings = std::move(opened->warnings);
        tarnwick::devices::DeviceSummary devices;
        tarnwick::devices::AcquisitionInfo acquisition;
        {
            WarningCapture capture(warnings);  // a damaged file says so beside the open's warnings
            devices = tarnwick::devices::summarize(opened->reader);
            acquisition = tarnwick::devices::read_acquisition_info(opened->reader);
        }
        const std::string text = as_json ? info_json(folder, summary, warnings, &devices, &acquisition) + "\n"
                                         : info_text(summary, warnings, &devices, &acquisition);
        if (!as_json && !std::exchange(first, false)) std::fputs("\n", stdout);
        std::fputs(text.c_str(), stdout);
    }
    return status;
}

}  // namespace tarnwick_cli
