/*
 * Builds the archive's metadata object as JSON text. file_metadata reads the run's facts, hashes
 * the acquisition files and puts together the sections that the helpers above it return. The
 * sections refer to each other by id (software, data processing, source file, instrument
 * configuration), so an id has to be the same where it is defined and where it is used. An
 * acquisition file that cannot be read for its checksum ends the work with a message. The JSON
 * type is the ordered one, so keys come out in the order in which they are written here.
 */
#include "mzpeak/metadata.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mzml/cv.hpp"
#include "mzml/document.hpp"
#include "mzml/output.hpp"
#include "mzml/xml.hpp"
#include "tarnwick/summary.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"

namespace mzpeak {
namespace {

namespace fs = std::filesystem;
namespace cv = mzml::cv;
using Json = nlohmann::ordered_json;

// The vocabularies every term written here is checked against (tests/python/test_mzpeak.py).
constexpr std::string_view kMsVersion = "4.1.258";
// Goes into both the version and the address in cv_list, so the two cannot drift apart.
constexpr std::string_view kUoVersion = "2026-07-31";

constexpr cv::Term kFileFormatConversion{"MS:1000530", "file format conversion"};
constexpr cv::Term kZeroTrimming{"MS:1003901", "zero intensity point trimming"};
constexpr cv::Term kAgilentInstrumentModel{"MS:1000490", "Agilent instrument model"};
constexpr cv::Term kMassHunterDataAcquisition{"MS:1000678", "MassHunter Data Acquisition"};
constexpr cv::Term kPhotodiodeArrayDetector{"MS:1000621", "photodiode array detector"};
constexpr cv::Term kSampleName{"MS:1000002", "sample name"};
constexpr std::string_view kAdditionalDescription = "MS:1000461";
// This id and the next are defined in software_list and used in each software_reference; a
// reference to another id would point at nothing.
constexpr const char* kTarnwickSoftware = "tarnwick";
constexpr const char* kAcquisitionSoftware = "MassHunter_Data_Acquisition";

// dump() throws on a string that is not valid UTF-8, so text from the folder has to pass through
// here before it enters the JSON.
Json text(std::string_view value) { return tarnwick::utf8::lossy(std::string(value)); }

// Leaves out the "value" key altogether; the template below adds it when there is a value.
Json param(std::string_view accession, std::string_view name) {
    return Json{{"accession", text(accession)}, {"name", text(name)}};
}
Json param(const cv::Term& term) { return param(term.accession, term.name); }
Json param(const fenbrook_core::CvTerm& term) { return param(term.accession, term.name); }
template <class Value>
Json param(const cv::Term& term, Value value) {
    Json p = param(term);
    // Stored as given, without the UTF-8 repair of text(); callers with text from the folder wrap
    // it themselves, and the SHA-1 is plain hex.
    p["value"] = value;
    return p;
}
// An uncontrolled parameter (mzML's userParam).
Json user_param(std::string_view name, std::string_view value) {
    // The null accession is what sets this apart from a controlled term.
    return Json{{"accession", nullptr}, {"name", text(name)}, {"value", text(value)}};
}

Json cv_list() {
    return Json::array({
        Json{{"id", "MS"},
             {"full_name", "Proteomics Standards Initiative Mass Spectrometry Ontology"},
             {"uri", tarnwick::cat("http://purl.obolibrary.org/obo/ms/", kMsVersion, "/psi-ms.obo")},
             {"version", kMsVersion}},
        Json{{"id", "UO"},
             {"full_name", "Units of measurement ontology"},
             {"uri", tarnwick::cat("http://purl.obolibrary.org/obo/uo/releases/", kUoVersion, "/uo.obo")},
             {"version", kUoVersion}},
    });
}

Json source_file(const fs::path& file, std::size_t number, const fenbrook_core::RunMetadata& m,
                 const std::string& sha1) {
    std::error_code ec;
    // The location is the folder, not the file. The overload with an error code does not throw; if
    // the absolute path cannot be formed, the path is used as the reader gave it.
    fs::path location = fs::absolute(file.parent_path(), ec);
    if (ec) location = file.parent_path();
    return Json{{"id", tarnwick::cat("source_file_", number)},
                {"name", text(file.filename().native())},
                {"location", text(mzml::xml::file_uri(location))},
                {"parameters", Json::array({param(m.native_id_format), param(m.source_file_format),
                                            param(cv::kSha1, sha1)})}};
}

// A module of the LC or GC (a detector, a pump, a thermostat) by its model and serial number; a
// detector that records spectra has its detector component.
Json module_configuration(const ModuleConfiguration& c) {
    Json parameters = Json::array();
    // The model term is written in any case, but has a value only when the module's entry names a
    // model. c.module is empty for a detector known only by its spectra, hence the check before
    // each use.
    Json model = param(cv::kInstrumentModel);
    if (c.module && !c.module->model.empty()) model["value"] = text(c.module->model);
    parameters.push_back(std::move(model));
    if (c.module && !c.module->serial_number.empty())
        parameters.push_back(param(cv::kInstrumentSerialNumber, text(c.module->serial_number)));
    // The stem is written even when there is no module entry, so each configuration can be traced
    // to its device.
    parameters.push_back(user_param("tarnwick.device", c.stem));
    if (c.module && c.module->type) parameters.push_back(user_param("tarnwick.device_type", std::to_string(*c.module->type)));
    Json components = Json::array();
    // A pump or a thermostat keeps an empty component list; only a module with spectra gets a
    // detector.
    if (c.records_spectra)
        components.push_back(Json{{"component_type", "detector"}, {"order", 1},
                                  {"parameters", Json::array({param(kPhotodiodeArrayDetector)})}});
    // The id that read_device_data gave, which the module's spectrum stretches also carry as their
    // instrument_configuration.
    return Json{{"id", c.id},
                {"components", std::move(components)},
                {"parameters", std::move(parameters)},
                {"software_reference", kAcquisitionSoftware}};
}

Json instrument_configuration(const fenbrook_core::RunMetadata& m, const DeviceData& devices) {
    Json parameters = Json::array();
    // Without a model in Devices.xml the reader names the instrument by a text under MS:1000461,
    // "additional description", which is no instrument model: the model is then the vendor's
    // generic one, and the text a parameter beside it.
    if (m.instrument.accession == kAdditionalDescription) {
        parameters.push_back(param(kAgilentInstrumentModel));
        parameters.push_back(user_param("tarnwick.instrument", m.instrument.name));
    } else {
        parameters.push_back(param(m.instrument));
    }
    // The serial number in the run's metadata wins; the one from the mass spectrometer's device
    // entry is used only when that is absent, and an empty one is not written.
    if (m.instrument_serial_number)
        parameters.push_back(param(cv::kInstrumentSerialNumber, text(*m.instrument_serial_number)));
    else if (devices.mass_spectrometer && !devices.mass_spectrometer->serial_number.empty())
        parameters.push_back(param(cv::kInstrumentSerialNumber, text(devices.mass_spectrometer->serial_number)));
    // Neither the ion source nor the detector is recorded: their generic terms say "unknown".
    Json components = Json::array();
    // Counts along the ion path. Two analyzers give source 1, analyzers 2 and 3, detector 4; with
    // no analyzer known, one generic analyzer takes 2 and the detector 3.
    int order = 1;
    components.push_back(Json{{"component_type", "ionsource"}, {"order", order++},
                              {"parameters", Json::array({param(cv::kIonizationType)})}});
    for (const fenbrook_core::Analyzer analyzer : m.analyzers)
        components.push_back(Json{{"component_type", "analyzer"}, {"order", order++},
                                  {"parameters", Json::array({param(mzml::analyzer_term(analyzer))})}});
    if (m.analyzers.empty())
        components.push_back(Json{{"component_type", "analyzer"}, {"order", order++},
                                  {"parameters", Json::array({param(cv::kMassAnalyzerType)})}});
    components.push_back(Json{{"component_type", "detector"}, {"order", order},
                              {"parameters", Json::array({param(cv::kDetectorType)})}});
    // Id 0 must match the run's default_instrument_id; the modules' ids start at 1, so they cannot
    // collide with it.
    Json list = Json::array({Json{{"id", 0},
                                  {"components", std::move(components)},
                                  {"parameters", std::move(parameters)},
                                  {"software_reference", kAcquisitionSoftware}}});
    for (const ModuleConfiguration& c : devices.configurations) list.push_back(module_configuration(c));
    return list;
}

// The sample as sample_info.xml records it: its name (the run's when it records none), then every
// other field that has a value, by its own name.
Json sample_list(const std::string& run_name, const tarnwick::devices::SampleFields& fields) {
    const std::optional<std::string> name = tarnwick::devices::sample_name(fields);
    Json parameters = Json::array();
    // The parameter appears only for a recorded name. The run's name serves just as the entry's
    // "name" below, so it is not passed off as a recorded sample name.
    if (name) parameters.push_back(param(kSampleName, text(*name)));
    for (const auto& [field, value] : fields)
        if (field != "Sample Name" && !value.empty()) parameters.push_back(user_param(field, value));
    return Json::array({Json{{"id", "sample_1"}, {"name", text(name.value_or(run_name))},
                             {"parameters", std::move(parameters)}}});
}

Json software_list(const fenbrook_core::RunMetadata& m, const DeviceData& devices) {
    // The acquisition software's version comes from the run's metadata, else from the device data,
    // else it is "unknown", so the key always holds a text.
    return Json::array({
        Json{{"id", kTarnwickSoftware},
             {"version", text(m.software_version)},
             {"parameters", Json::array({param(cv::kCustomSoftware, text(m.software_name))})}},
        Json{{"id", kAcquisitionSoftware},
             {"version", text(m.acquisition_software_version.value_or(
                             devices.acquisition_software_version.value_or("unknown")))},
             {"parameters", Json::array({param(kMassHunterDataAcquisition)})}},
    });
}

Json method(int order, const char* software, Json parameters) {
    return Json{{"order", order}, {"software_reference", software}, {"parameters", std::move(parameters)}};
}

// The conversion (with the module data it leaves out), then what the filters did, each a method
// from `order` on.
Json conversion_methods(int order, const SpectrumOptions& options, const DeviceData& devices) {
    // The module data left out is noted on the conversion step itself, so a reader of the archive
    // can see what it lacks.
    Json conversion = Json::array({param(kFileFormatConversion)});
    // As the mzML names them.
    for (const std::string& signal : devices.without_type)
        conversion.push_back(user_param("tarnwick.signal_without_chromatogram_type", signal));
    for (const std::string& left_out : devices.left_out)
        conversion.push_back(user_param("tarnwick.signal_without_unit_term", left_out));
    Json methods = Json::array({method(order, kTarnwickSoftware, std::move(conversion))});
    for (const fenbrook_core::FilterStep& step : options.filters.steps()) {
        Json parameters = Json::array({param(step.term)});
        for (const auto& [name, value] : step.notes) parameters.push_back(user_param(name, value));
        // The order is raised before use: the conversion keeps `order`, and the filters follow it.
        // Starting at 1 with two filters, the methods get 1, 2 and 3.
        methods.push_back(method(++order, kTarnwickSoftware, std::move(parameters)));
    }
    return methods;
}

Json data_processing(const tarnwick::Reader& reader, std::optional<tarnwick::CentroidMethod> centroid,
                     const SpectrumOptions& options, const DeviceData& devices) {
    // The conversion (and the filters) as methods from `order` on, then `more` after them.
    const auto conversion = [&](int order, std::vector<Json> more = {}) {
        Json methods = conversion_methods(order, options, devices);
        for (Json& m : more) {
            // Replaces the placeholder order that callers pass as 0. After a conversion at 0 and
            // two filters the list holds three methods, so the next gets 3; the size must be read
            // before the push.
            m["order"] = order + static_cast<int>(methods.size());
            methods.push_back(std::move(m));
        }
        return methods;
    };
    Json list = Json::array();
    // Written whatever the options are, because the run names this id as its default.
    list.push_back(Json{{"id", kConversionProcessing}, {"methods", conversion(0)}});
    // Stripping concerns profile arrays, so no such entry is made when centroids are asked for.
    if (options.strip_zero_runs && !centroid)
        list.push_back(Json{
            {"id", kStrippedProcessing},
            {"methods", conversion(0, {method(0, kTarnwickSoftware,
                                              Json::array({param(kZeroTrimming),
                                                           user_param("tarnwick.zero_runs",
                                                                      "of every run of three or more zero "
                                                                      "intensities, the first and the last point "
                                                                      "kept")}))})}});
    if (!centroid) return list;
    // Counts the scans by where their centroids come from. One run can have both kinds, and an
    // entry is written only for a kind that occurs.
    std::size_t instrument = 0, picked = 0;
    for (const tarnwick::raw::ScanRecord& record : reader.msscan().records)
        ++(tarnwick::centroid_source(reader, record, *centroid) == tarnwick::CentroidSource::Instrument ? instrument
                                                                                                       : picked);
    if (instrument > 0) {
        // The instrument made these centroids before the conversion, so peak picking has order 0
        // under the acquisition software and the conversion starts at 1. In the picked entry
        // further down the conversion is first and the picking last.
        Json methods = Json::array({method(0, kAcquisitionSoftware, Json::array({param(cv::kPeakPicking)}))});
        for (Json& m : conversion(1)) methods.push_back(std::move(m));
        list.push_back(Json{{"id", kVendorProcessing}, {"methods", std::move(methods)}});
    }
    if (picked > 0) {
        // Default-constructed, so the two thresholds written below are the defaults of
        // PickerOptions. A change to those defaults shows up here by itself, while the apex and
        // noise descriptions are fixed text and have to be kept in step by hand.
        const tarnwick::PickerOptions picker;
        list.push_back(Json{
            {"id", kPickedProcessing},
            {"methods",
             conversion(0, {method(0, kTarnwickSoftware,
                                 Json::array({param(cv::kPeakPicking),
                                              user_param("tarnwick.picker.apex",
                                                         "vertex of the Gaussian through the apex sample and its two "
                                                         "neighbours"),
                                              user_param("tarnwick.picker.noise",
                                                         "median of the scan's positive intensities, to a sixteenth "
                                                         "of an octave"),
                                              user_param("tarnwick.picker.signal_to_noise",
                                                         tarnwick::float_text(picker.signal_to_noise)),
                                              user_param("tarnwick.picker.min_intensity",
                                                         tarnwick::float_text(picker.min_intensity))}))})}});
    }
    return list;
}

// RFC 3339 needs the offset from UTC that xs:dateTime leaves optional.
bool is_rfc3339(std::string_view t) {
    if (!mzml::xml::is_date_time(t)) return false;
    if (t.ends_with('Z')) return true;
    // Looks for an ending such as "+02:00": a sign six characters from the end and a colon three
    // from it. A time without an offset ends like ":00:00", where the sixth character from the end
    // is a colon, so it fails. The size test keeps the indexing within the text.
    return t.size() > 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':';
}

}  // namespace

std::expected<std::string, std::string> file_metadata(const tarnwick::Reader& reader, const std::string& run_name,
                                                      std::optional<tarnwick::CentroidMethod> centroid,
                                                      const SpectrumOptions& options, const DeviceData& devices) {
    const fenbrook_core::RunMetadata m = reader.run_metadata();
    const tarnwick::RunSummary summary = tarnwick::summarize(reader);

    Json sources = Json::array();
    std::size_t number = 0;
    // Each file is read through for its checksum, and the first failure returns at once, with no
    // partial metadata. Numbering starts at 0, so the first file is source_file_0.
    for (const fs::path& file : tarnwick::acquisition_files(reader)) {
        auto sha1 = mzml::sha1_file(file);
        if (!sha1) return std::unexpected(tarnwick::cat("cannot read ", file.native(), ": ", sha1.error().message));
        sources.push_back(source_file(file, number++, m, *sha1));
    }
    Json contents = Json::array();
    // Looks at the lowest level for MS1 and, on the next line, at the highest for MSn. Levels 1
    // and 2 give both terms; level 2 alone gives only the second; a run without scans gives
    // neither.
    if (!summary.ms_levels.empty() && summary.ms_levels.begin()->first < 2) contents.push_back(param(cv::kMs1Spectrum));
    if (!summary.ms_levels.empty() && summary.ms_levels.rbegin()->first >= 2) contents.push_back(param(cv::kMsnSpectrum));
    // One representation, where every spectrum has it (the term may not repeat).
    if (centroid || (summary.profile_scans == 0 && summary.centroid_scans > 0))
        contents.push_back(param(cv::kCentroidSpectrum));
    else if (summary.centroid_scans == 0 && summary.profile_scans > 0)
        contents.push_back(param(cv::kProfileSpectrum));
    if (!devices.spectra.empty()) contents.push_back(param(cv::kAbsorptionSpectrum));

    // The default source file takes its id from the first entry, or an empty text when there are
    // no files. This has to happen before `sources` is moved into the file description below.
    Json run{{"id", text(run_name)},
             {"default_data_processing_id", kConversionProcessing},
             {"default_instrument_id", 0},
             {"default_source_file_id", sources.empty() ? Json("") : sources[0]["id"]}};
    Json run_parameters = Json::array();
    if (devices.separation) run_parameters.push_back(param(*devices.separation));
    // A start time without an offset is kept as recorded, but as a parameter, so that start_time
    // holds only RFC 3339 values.
    if (m.start_timestamp && is_rfc3339(*m.start_timestamp))
        run["start_time"] = text(*m.start_timestamp);
    else if (m.start_timestamp)
        run_parameters.push_back(user_param("tarnwick.start_timestamp", *m.start_timestamp));
    for (const auto& [key, value] : m.extra) run_parameters.push_back(user_param(key, value));
    run["parameters"] = std::move(run_parameters);

    // The local sections are moved in, so contents, sources and run must be complete by now and
    // are not to be used afterwards.
    Json metadata{
        {"version", kFormatVersion},
        {"cv_list", cv_list()},
        {"file_description", Json{{"contents", std::move(contents)}, {"source_files", std::move(sources)}}},
        {"instrument_configuration_list", instrument_configuration(m, devices)},
        {"software_list", software_list(m, devices)},
        {"data_processing_method_list", data_processing(reader, centroid, options, devices)},
        {"sample_list", sample_list(run_name, devices.sample)},
        {"run", std::move(run)},
    };
    // Gives compact text on one line, without indentation.
    return metadata.dump();
}

}  // namespace mzpeak
