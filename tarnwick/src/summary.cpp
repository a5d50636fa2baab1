#include "tarnwick/summary.hpp"

#include <system_error>

#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/reader.hpp"

namespace tarnwick {

RunSummary summarize(const Reader& reader) {
    RunSummary s;
    s.source_file_name = reader.source_file_name();
    const auto& records = reader.msscan().records;
    s.scan_count = records.size();
    for (const raw::ScanRecord& r : records) {
        const double rt = r.retention_time_min * 60.0;  // as the spectrum records compute it
        auto& range = s.retention_time_range_sec;
        if (!range) range.emplace(rt, rt);
        if (rt < range->first) range->first = rt;
        if (rt > range->second) range->second = rt;
        ++s.ms_levels[reader.ms_level_of(r)];
        ++(reader.profile_spectrum(r) ? s.profile_scans : s.centroid_scans);
        if (has_instrument_centroids(reader, r)) ++s.instrument_centroid_scans;
        if (r.ion_polarity == 0)
            ++s.positive_scans;
        else if (r.ion_polarity == 1)
            ++s.negative_scans;
        else
            ++s.unknown_polarities[r.ion_polarity];
    }
    s.instrument = reader.instrument();
    s.analyzer = reader.analyzer();
    s.device = reader.device_info();
    s.acquired_time = reader.acquired_time();
    s.needs_calibration = has_flight_time_spectra(reader.msscan());
    for (const auto& calibration : reader.calibrations()) {
        if (!calibration)
            ++s.without_calibration;
        else if (calibration->source() == raw::CalibrationSource::MassCalRecord)
            ++s.calibrated_by_own_record;
        else
            ++s.calibrated_by_default;
    }
    if (reader.icp_channels()) {
        s.icp_segments = reader.icp_channels()->segments();
        s.icp_mass_source = reader.icp_channels()->mass_source();
    }
    return s;
}

std::vector<std::filesystem::path> acquisition_files(const Reader& reader) {
    static constexpr const char* kNames[] = {"MSScan.bin",         "MSProfile.bin", "MSPeak.bin",
                                             "MSMassCal.bin",      "DefaultMassCal.xml",
                                             "Devices.xml",        "Contents.xml"};
    const std::filesystem::path acq = reader.root() / "AcqData";
    std::vector<std::filesystem::path> files;
    const auto add = [&](const std::filesystem::path& path) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) files.push_back(path);
    };
    for (const char* name : kNames) add(acq / name);
    if (reader.icp_channels()) {
        add(acq / "MSTS_XSpecific.xml");
        add(reader.root() / "MSTS_XAddition.xml");
    }
    return files;
}

}  // namespace tarnwick
