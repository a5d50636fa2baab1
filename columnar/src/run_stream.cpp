#include "columnar/run_stream.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/utf8.hpp"

namespace columnar {
namespace {

using Json = nlohmann::ordered_json;

// Texts go through the same lossy decoding as the Python module's, so that the JSON equals the
// dicts it returns.
Json text(const std::string& value) { return tarnwick::utf8::lossy(value); }

template <class T, class Convert>
Json optional_json(const std::optional<T>& value, Convert convert) {
    return value ? convert(*value) : Json(nullptr);
}

Json cv_term(const fenbrook_core::CvTerm& term) {
    return Json{{"accession", text(term.accession)}, {"name", text(term.name)}};
}

Json run_info(const tarnwick::Reader& reader) {
    const fenbrook_core::RunMetadata m = reader.run_metadata();
    const auto optional_text = [](const std::optional<std::string>& v) { return optional_json(v, text); };
    Json analyzers = Json::array();
    for (const auto analyzer : m.analyzers) analyzers.push_back(std::string(fenbrook_core::to_text(analyzer)));
    Json extra = Json::object();
    for (const auto& [key, value] : m.extra) extra[tarnwick::utf8::lossy(key)] = text(value);
    Json info = Json::object();
    info["source_file_name"] = text(m.source_file_name);
    info["source_file_format"] = cv_term(m.source_file_format);
    info["native_id_format"] = cv_term(m.native_id_format);
    info["instrument"] = cv_term(m.instrument);
    info["instrument_serial_number"] = optional_text(m.instrument_serial_number);
    info["software_name"] = text(m.software_name);
    info["software_version"] = text(m.software_version);
    info["acquisition_software_name"] = optional_text(m.acquisition_software_name);
    info["acquisition_software_version"] = optional_text(m.acquisition_software_version);
    info["start_timestamp"] = optional_text(m.start_timestamp);
    info["mobility_array_kind"] = optional_json(m.mobility_array_kind, [](fenbrook_core::MobilityArrayKind k) {
        return Json(std::string(fenbrook_core::to_text(k)));
    });
    info["analyzers"] = std::move(analyzers);
    info["extra"] = std::move(extra);
    return info;
}

Json device_info(const tarnwick::Reader& reader) {
    const auto& device = reader.device_info();
    if (!device) return nullptr;
    return Json{{"name", text(device->name)}, {"model", text(device->model)}};
}

}  // namespace

std::string run_description(const tarnwick::Run& run, Layout layout,
                            std::optional<tarnwick::CentroidMethod> centroid,
                            const fenbrook_core::SpectrumFilters& filters) {
    Json description = Json::object();
    description["run"] = run.name();
    description["layout"] = std::string(layout_name(layout));
    description["centroid"] =
        centroid ? Json(std::string(fenbrook_core::to_text(*centroid))) : Json(nullptr);
    description["run_info"] = run_info(run.reader());
    description["device_info"] = device_info(run.reader());
    if (!filters.empty()) {
        Json f = Json::object();
        if (filters.ms_levels) f["ms_level"] = filters.ms_levels->text();
        if (filters.retention_time) f["rt"] = filters.retention_time->text();
        if (filters.polarity) f["polarity"] = std::string(fenbrook_core::polarity_sign(*filters.polarity));
        if (filters.zero_samples) f["zero_samples"] = std::string(fenbrook_core::to_text(*filters.zero_samples));
        description["filters"] = std::move(f);
    }
    return description.dump();
}

StreamSource run_source(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                        Layout layout, std::optional<tarnwick::CentroidMethod> centroid,
                        const fenbrook_core::SpectrumFilters& filters) {
    // The pass holds a lease on the run while the stream lives: the scan index of a folder being
    // acquired stays as it is meanwhile (and while its description is read).
    struct Held {
        std::shared_ptr<const tarnwick::Run> run;
        tarnwick::Run::Lease lease;
    };
    auto held = std::make_shared<Held>(Held{run, run->lease()});
    StreamSource source;
    source.metadata = encode_metadata({{kMetadataKey, run_description(*run, layout, centroid, filters)}});
    source.run_name = run->name();
    source.threads = run->threads();
    source.positions = std::move(positions);
    source.closed = [run] { return run->closed(); };
    source.arrays = run->arrays();
    source.pass = std::shared_ptr<const fenbrook_core::SpectrumPass>(held, &run->pass(centroid));
    if (filters.transforms()) {
        // The positions stay the run's: the filtered pass covers every scan, transformed.
        std::vector<std::size_t> every(run->size());
        for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
        fenbrook_core::SpectrumFilters transform;
        transform.zero_samples = filters.zero_samples;
        source.pass = std::make_shared<const fenbrook_core::FilteredPass>(std::move(source.pass), std::move(every),
                                                                          std::move(transform));
    }
    return source;
}

}  // namespace columnar
