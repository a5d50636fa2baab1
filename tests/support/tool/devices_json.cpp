// The fixture tool's JSON for a folder's device files:
//   "device_files": {"DAD1": {"signals": [...], "spectra": [...], "upper_case": false, ...}}
//   "actuals": {"definitions": [...], "records": [...], "version": 1, "trailing": 0}
//   "sample_info": [["Sample Name", "x"], ...]
//   "worklist": {"version": "3.6", "parameters": [["OperatorName", "x"], ["DataFileName/DefaultPath", "D:\\"]],
//                "attributes": [[["SystemName", "Sample Name"], ...], ...], "rows": [[["Name", "x"], ...], ...]}
//   "files": {"name": {"hex": "..."} | {"text": "..."}}   any further file, as given
#include <bit>

#include "spec.hpp"
#include "tarnwick_fixture/devices.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace tarnwick_fixture::tool {
namespace {

// Copies the characters unchanged, with no terminating zero.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A text gives {0, text} and a number gives {number, ""}, so the JSON sets one half of the unit
// and the other stays zero or empty.
UnitSpec unit_spec(const json& j, const std::string& where) {
    if (j.is_string()) return UnitSpec{0, j.get<std::string>()};
    return UnitSpec{to_int<std::uint32_t>(j, where), ""};
}

// Optional keys are copied only when present, so a missing one leaves the default of the spec
// struct in force rather than a second default kept here.
SignalFilesSpec signal_files_spec(const json& j, const std::string& where) {
    SignalFilesSpec spec;
    for (const json& s : j.value("signals", json::array())) {
        check_keys(s, {"letter", "name", "unit", "first_min", "step_min", "values", "offset", "point_count"},
                   where + ".signals");
        SignalSpec signal;
        // Signals that give no letter all become "A"; a device with several signals should name
        // them.
        signal.letter = s.value("letter", "A");
        signal.name = s.value("name", "Signal");
        if (s.contains("unit")) signal.unit = unit_spec(s["unit"], where + ".unit");
        if (s.contains("first_min")) signal.first_min = to_double(s["first_min"], where);
        if (s.contains("step_min")) signal.step_min = to_double(s["step_min"], where);
        signal.values = numbers<double>(s.value("values", json::array()), where);
        if (s.contains("offset")) signal.offset = to_int<std::uint64_t>(s["offset"], where);
        if (s.contains("point_count")) signal.point_count = to_int<std::uint32_t>(s["point_count"], where);
        spec.signals.push_back(std::move(signal));
    }
    // The key names carry the file they belong to because signals and spectra share one JSON
    // object; the struct's own field is just `version`. These keys are checked in add_device, not
    // here.
    if (j.contains("cd_version")) spec.version = to_int<std::uint32_t>(j["cd_version"], where);
    if (j.contains("signal_count")) spec.signal_count = to_int<std::uint32_t>(j["signal_count"], where);
    if (j.contains("cd_kind")) spec.cd_kind = to_int<std::uint16_t>(j["cd_kind"], where);
    if (j.contains("cg_kind")) spec.cg_kind = to_int<std::uint16_t>(j["cg_kind"], where);
    if (j.contains("cd_trailing")) spec.cd_trailing = to_int<std::size_t>(j["cd_trailing"], where);
    return spec;
}

// Works like signal_files_spec, for the spectra half of the same device object.
DadFilesSpec dad_files_spec(const json& j, const std::string& where) {
    DadFilesSpec spec;
    for (const json& s : j.value("spectra", json::array())) {
        check_keys(s, {"time_min", "first_nm", "step_nm", "values", "sp_first_nm", "byte_count", "offset",
                       "wavelength_count"},
                   where + ".spectra");
        DadSpectrumSpec spectrum;
        if (s.contains("time_min")) spectrum.time_min = to_double(s["time_min"], where);
        if (s.contains("first_nm")) spectrum.first_nm = to_double(s["first_nm"], where);
        if (s.contains("step_nm")) spectrum.step_nm = to_double(s["step_nm"], where);
        spectrum.values = numbers<double>(s.value("values", json::array()), where);
        // Held apart from first_nm, so a test can give the two different values.
        if (s.contains("sp_first_nm")) spectrum.sp_first_nm = to_double(s["sp_first_nm"], where);
        if (s.contains("byte_count")) spectrum.byte_count = to_int<std::uint32_t>(s["byte_count"], where);
        if (s.contains("offset")) spectrum.offset = to_int<std::uint64_t>(s["offset"], where);
        if (s.contains("wavelength_count"))
            spectrum.wavelength_count = to_int<std::uint32_t>(s["wavelength_count"], where);
        spec.spectra.push_back(std::move(spectrum));
    }
    if (j.contains("spectrum_unit")) spec.unit = unit_spec(j["spectrum_unit"], where + ".spectrum_unit");
    if (j.contains("sd_version")) spec.version = to_int<std::uint32_t>(j["sd_version"], where);
    if (j.contains("record_offset")) spec.record_offset = to_int<std::uint32_t>(j["record_offset"], where);
    if (j.contains("record_count")) spec.record_count = to_int<std::uint32_t>(j["record_count"], where);
    if (j.contains("sd_kind")) spec.sd_kind = to_int<std::uint16_t>(j["sd_kind"], where);
    if (j.contains("sp_kind")) spec.sp_kind = to_int<std::uint16_t>(j["sp_kind"], where);
    return spec;
}

// One device yields up to four files: cd and cg from its signals, sd and sp from its spectra. The
// JSON key is the file stem.
void add_device(const std::string& stem, const json& j, FolderSpec& out) {
    const std::string where = "device_files." + stem;
    // This list must cover the keys that signal_files_spec and dad_files_spec read from the
    // object, since they check only the entries inside their arrays. A new key there has to be
    // added here too.
    check_keys(j, {"signals", "cd_version", "signal_count", "cd_kind", "cg_kind", "cd_trailing", "spectra",
                   "spectrum_unit", "sd_version", "record_offset", "record_count", "sd_kind", "sp_kind",
                   "upper_case", "write"},
               where);
    const bool upper = j.value("upper_case", false);
    // Which of the four files to write (all that the JSON describes when absent).
    std::set<std::string> write;
    // The names are compared in lower case, even with upper_case set. An unknown name matches
    // nothing and raises no error, and an empty array writes no file.
    for (const json& w : j.value("write", json::array({"cd", "cg", "sd", "sp"}))) write.insert(w.get<std::string>());
    // Takes the extension by value, as it changes it in place. Only the extension is raised: stem
    // DAD1 and "cd" give DAD1.CD. The cast to unsigned char is needed because toupper is undefined
    // for negative values.
    const auto name = [&](std::string ext) {
        if (upper)
            for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return stem + "." + ext;
    };
    // Both files are built together and `write` then picks which to keep, so a file that is left
    // out doesn't alter its partner. Without "signals" neither is made, whatever `write` says,
    // while an empty array still makes them.
    if (j.contains("signals")) {
        SignalFiles files = signal_files(signal_files_spec(j, where));
        if (write.contains("cd")) out.extra_files.emplace_back(name("cd"), std::move(files.cd));
        if (write.contains("cg")) out.extra_files.emplace_back(name("cg"), std::move(files.cg));
    }
    if (j.contains("spectra")) {
        DadFiles files = dad_files(dad_files_spec(j, where));
        if (write.contains("sd")) out.extra_files.emplace_back(name("sd"), std::move(files.sd));
        if (write.contains("sp")) out.extra_files.emplace_back(name("sp"), std::move(files.sp));
    }
}

// Definitions and records are read separately and not matched, so a record may use an id that no
// definition has.
void add_actuals(const json& j, FolderSpec& out) {
    check_keys(j, {"definitions", "records", "version", "trailing", "kind", "write"}, "actuals");
    std::vector<ActualDefinitionSpec> definitions;
    for (const json& d : j.value("definitions", json::array())) {
        check_keys(d, {"id", "name", "type", "unit"}, "actuals.definitions");
        ActualDefinitionSpec spec;
        // Definitions keep the id as text, which lets a test give one that is no number; 7 and "7"
        // end up the same. The id of a record must be an integer.
        spec.id = d.at("id").is_string() ? d["id"].get<std::string>() : std::to_string(d["id"].get<std::int64_t>());
        spec.name = d.value("name", "");
        // A type may be a number or a text as well, and is "6" when missing.
        spec.data_type = d.contains("type") ? (d["type"].is_string() ? d["type"].get<std::string>()
                                                                      : std::to_string(d["type"].get<std::int64_t>()))
                                            : "6";
        spec.unit = d.value("unit", "");
        definitions.push_back(std::move(spec));
    }
    std::vector<ActualRecordSpec> records;
    for (const json& r : j.value("records", json::array())) {
        check_keys(r, {"id", "time_min", "value", "integer"}, "actuals.records");
        ActualRecordSpec spec;
        spec.id = to_int<std::uint32_t>(r.at("id"), "actuals.records.id");
        spec.time_min = to_double(r.value("time_min", json(0.0)), "actuals.records.time_min");
        // The 64 bits are stored raw. "integer" gives two's complement, so -1 becomes sixty-four
        // one bits; "value" gives the pattern of the double, so 1.0 becomes 0x3FF0000000000000.
        // When both are present "integer" wins, and with neither the bits are those of 0.0.
        spec.bits = r.contains("integer")
                        ? static_cast<std::uint64_t>(to_int<std::int64_t>(r["integer"], "actuals.records.integer"))
                        : std::bit_cast<std::uint64_t>(to_double(r.value("value", json(0.0)), "actuals.records.value"));
        records.push_back(spec);
    }
    std::set<std::string> write;
    // Leaving out one name gives a folder with definitions but no records, or the reverse.
    for (const json& w : j.value("write", json::array({"defs", "bin"}))) write.insert(w.get<std::string>());
    if (write.contains("defs"))
        out.extra_files.emplace_back("MSActualDefs.xml", text_bytes(actual_definitions_xml(definitions)));
    if (write.contains("bin"))
        out.extra_files.emplace_back(
            "MSPeriodicActuals.bin",
            periodic_actuals(records, j.value("version", 1u), j.value("trailing", std::size_t{0}),
                             static_cast<std::uint16_t>(j.value("kind", 0x0109))));
}

}  // namespace

// Each section is optional and independent of the others. Results are appended to extra_files in
// the order of the code, and an entry with a name already in the list is added beside it, not put
// in its place.
void add_device_files(const json& j, FolderSpec& out) {
    if (j.contains("device_files")) {
        const json& devices = j["device_files"];
        if (!devices.is_object()) fail("device_files: expected an object");
        for (const auto& item : devices.items()) add_device(item.key(), item.value(), out);
    }
    if (j.contains("actuals")) add_actuals(j["actuals"], out);
    if (j.contains("sample_info")) {
        // A list of pairs keeps the order of the fields and allows a name to occur twice, which a
        // JSON object would not.
        std::vector<std::pair<std::string, std::string>> fields;
        for (const json& f : j["sample_info"]) {
            if (!f.is_array() || f.size() != 2) fail("sample_info: expected [name, value] pairs");
            fields.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
        }
        out.extra_files.emplace_back("sample_info.xml", text_bytes(sample_info_xml(fields)));
    }
    if (j.contains("worklist")) {
        const json& w = j["worklist"];
        check_keys(w, {"version", "parameters", "attributes", "rows"}, "worklist");
        // Shared by the three worklist parts so that they accept the same pair form. Its local
        // `out` hides the folder parameter, so nothing reaches the folder until the worklist is
        // complete.
        const auto fields = [](const json& pairs, const std::string& where) {
            Fields out;
            for (const json& f : pairs) {
                if (!f.is_array() || f.size() != 2) fail(where + ": expected [name, text] pairs");
                out.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
            }
            return out;
        };
        WorklistSpec spec;
        if (w.contains("version")) spec.version = w["version"].get<std::string>();
        spec.parameters = fields(w.value("parameters", json::array()), "worklist.parameters");
        // Attributes and rows are lists of pair lists, one level deeper than the parameters: each
        // inner list becomes one entry.
        for (const json& a : w.value("attributes", json::array())) spec.attributes.push_back(fields(a, "worklist.attributes"));
        for (const json& r : w.value("rows", json::array())) spec.rows.push_back(fields(r, "worklist.rows"));
        out.extra_files.emplace_back("Worklist.xml", text_bytes(worklist_xml(spec)));
    }
    if (j.contains("files")) {
        // An entry must hold "hex" or "text", and "hex" is taken when both are there. The key is
        // used as the file name as it stands.
        for (const auto& item : j["files"].items()) {
            check_keys(item.value(), {"hex", "text"}, "files." + item.key());
            out.extra_files.emplace_back(item.key(), item.value().contains("hex")
                                                         ? from_hex(item.value()["hex"], "files." + item.key())
                                                         : text_bytes(item.value()["text"].get<std::string>()));
        }
    }
}

}  // namespace tarnwick_fixture::tool
