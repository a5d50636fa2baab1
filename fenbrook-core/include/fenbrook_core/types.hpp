// Vendor-neutral records: plain values that own their texts, arrays and maps, so they can be
// moved between threads and outlive the reader that produced them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenbrook_core/enums.hpp"

namespace fenbrook_core {

// A controlled-vocabulary term. Terms are usually built from program constants; std::string's
// small-buffer optimisation keeps short accessions cheap to copy either way.
struct CvTerm {
    std::string accession;
    std::string name;

    friend bool operator==(const CvTerm&, const CvTerm&) = default;
};

// Ordered by byte-wise comparison of the UTF-8 keys (std::string's operator< does exactly that).
using ExtraMap = std::map<std::string, std::string, std::less<>>;

struct Precursor {
    std::optional<double> target_mz;
    std::optional<double> selected_mz;
    std::optional<double> isolation_width;
    std::optional<std::int32_t> charge;
    std::optional<double> intensity;
    std::optional<double> collision_energy;
    bool ce_is_nce = false;
    std::optional<std::string> precursor_native_id;
    std::optional<Activation> activation;
    std::optional<Analyzer> analyzer;
    std::optional<double> ccs;

    friend bool operator==(const Precursor&, const Precursor&) = default;
};

struct SpectrumRecord {
    std::size_t index = 0;
    std::uint32_t scan_number = 0;
    std::string native_id;
    std::uint32_t ms_level = 0;
    std::optional<Polarity> polarity;
    std::optional<ScanMode> scan_mode;
    std::optional<Analyzer> analyzer;
    std::optional<std::uint32_t> acquisition_event_id;
    std::optional<std::string> filter;
    double retention_time_sec = 0.0;
    std::optional<double> reported_total_ion_current;
    std::optional<double> reported_base_peak_mz;
    std::optional<double> reported_base_peak_intensity;
    std::optional<double> low_mz;
    std::optional<double> high_mz;
    std::optional<double> ion_injection_time_ms;
    std::optional<double> inv_mobility;
    std::optional<double> faims_cv;
    std::optional<Precursor> precursor;
    std::vector<double> mz;
    std::vector<float> intensity;
    std::optional<std::vector<float>> inv_mobility_per_peak;
    ExtraMap extra;

    // Replaces both peak arrays; lengths are the caller's responsibility.
    static SpectrumRecord with_peaks(SpectrumRecord record, std::vector<double> mz,
                                     std::vector<float> intensity);
    static SpectrumRecord with_extra_map(SpectrumRecord record, ExtraMap extra);

    // The reported total ion current, else the sum of the intensities (starting at -0.0).
    static double effective_tic(const SpectrumRecord& record) noexcept;
    // The reported (m/z, intensity) pair when both are present, else the first strict maximum
    // of the intensities; absent without peaks.
    static std::optional<std::pair<double, double>> effective_base_peak(
        const SpectrumRecord& record) noexcept;

    friend bool operator==(const SpectrumRecord&, const SpectrumRecord&) = default;
};

struct ChromatogramRecord {
    std::size_t index = 0;
    std::string id;
    std::optional<CvTerm> chromatogram_type;
    std::optional<double> precursor_mz;
    std::optional<double> product_mz;
    std::vector<float> time_sec;
    std::vector<float> intensity;
    // The unit of the intensities when they are not detector counts (an ICP-MS channel's trace
    // in counts per second).
    std::optional<CvTerm> intensity_unit = std::nullopt;

    friend bool operator==(const ChromatogramRecord&, const ChromatogramRecord&) = default;
};

struct RunMetadata {
    std::string source_file_name;
    CvTerm source_file_format;
    CvTerm native_id_format;
    CvTerm instrument;
    std::optional<std::string> instrument_serial_number;
    std::string software_name;
    std::string software_version;
    std::optional<std::string> acquisition_software_name;
    std::optional<std::string> acquisition_software_version;
    std::optional<std::string> start_timestamp;
    std::optional<MobilityArrayKind> mobility_array_kind;
    std::vector<Analyzer> analyzers;
    ExtraMap extra;

    static RunMetadata create(std::string source_file_name, CvTerm source_file_format,
                            CvTerm native_id_format, CvTerm instrument,
                            std::string software_name, std::string software_version);
    static RunMetadata with_extra_map(RunMetadata metadata, ExtraMap extra);

    friend bool operator==(const RunMetadata&, const RunMetadata&) = default;
};

}  // namespace fenbrook_core
