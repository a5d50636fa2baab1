#include "fenbrook_core/types.hpp"

namespace fenbrook_core {

SpectrumRecord SpectrumRecord::with_peaks(SpectrumRecord record, std::vector<double> mz,
                                          std::vector<float> intensity) {
    record.mz = std::move(mz);
    record.intensity = std::move(intensity);
    return record;
}

SpectrumRecord SpectrumRecord::with_extra_map(SpectrumRecord record, ExtraMap extra) {
    record.extra = std::move(extra);
    return record;
}

double SpectrumRecord::effective_tic(const SpectrumRecord& record) noexcept {
    if (record.reported_total_ion_current) return *record.reported_total_ion_current;
    double sum = -0.0;  // an empty sum is negative zero
    for (float value : record.intensity) sum += static_cast<double>(value);
    return sum;
}

std::optional<std::pair<double, double>> SpectrumRecord::effective_base_peak(
    const SpectrumRecord& record) noexcept {
    if (record.reported_base_peak_mz && record.reported_base_peak_intensity)
        return std::pair{*record.reported_base_peak_mz, *record.reported_base_peak_intensity};
    if (record.intensity.empty()) return std::nullopt;
    std::size_t best = 0;
    float maximum = record.intensity[0];
    // Strictly greater only: ties keep the earlier peak and NaN never wins (nor loses at 0).
    for (std::size_t i = 1; i < record.intensity.size(); ++i) {
        if (record.intensity[i] > maximum) {
            maximum = record.intensity[i];
            best = i;
        }
    }
    return std::pair{record.mz[best], static_cast<double>(maximum)};
}

RunMetadata RunMetadata::create(std::string source_file_name, CvTerm source_file_format,
                                CvTerm native_id_format, CvTerm instrument,
                                std::string software_name, std::string software_version) {
    RunMetadata metadata;
    metadata.source_file_name = std::move(source_file_name);
    metadata.source_file_format = std::move(source_file_format);
    metadata.native_id_format = std::move(native_id_format);
    metadata.instrument = std::move(instrument);
    metadata.software_name = std::move(software_name);
    metadata.software_version = std::move(software_version);
    return metadata;
}

RunMetadata RunMetadata::with_extra_map(RunMetadata metadata, ExtraMap extra) {
    metadata.extra = std::move(extra);
    return metadata;
}

}  // namespace fenbrook_core
