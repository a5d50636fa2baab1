#include <cstdio>

#include "tarnwick/raw/calibration.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace tarnwick_fixture {

namespace {

// The local maxima of a profile above its baseline (the raised baseline stays below 1500 counts),
// as m/z values and intensities.
void apexes(const RealisticProfile& profile, const tarnwick::raw::TofCalibration& calibration, std::vector<double>& mz,
            std::vector<float>& intensity) {
    const std::vector<std::int64_t>& v = profile.intensities;
    for (std::size_t k = 1; k + 1 < v.size(); ++k) {
        if (v[k] < 1500 || v[k] < v[k - 1] || v[k] <= v[k + 1]) continue;
        mz.push_back(calibration.mz(static_cast<double>(k) * profile.dx + profile.x0));
        intensity.push_back(static_cast<float>(v[k]));
    }
}

}  // namespace

void write_realistic_folder(const std::filesystem::path& dir, const RealisticOptions& options) {
    const std::array<double, 10> coefficients = realistic_calibration_coefficients();
    std::array<double, 8> polynomial{};
    std::copy(coefficients.begin() + 2, coefficients.end(), polynomial.begin());

    FolderSpec spec;
    spec.stride = 220;
    std::vector<MassCalRecordSpec> mass_cal;
    double previous_base_mz = 0.0;
    for (std::uint32_t i = 0; i < options.scans; ++i) {
        const RealisticProfile profile = realistic_profile(options.points, options.seed * 100003u + i);

        // Each scan's own calibration drifts a little from the default, as recalibrated runs do.
        std::array<double, 10> own = coefficients;
        own[0] *= 1.0 + 1e-7 * static_cast<double>(i % 7);
        MassCalRecordSpec record;
        record.coefficients.assign(own.begin(), own.end());
        mass_cal.push_back(std::move(record));
        auto calibration = tarnwick::raw::TofCalibration::from_coefficients(
            own, kRealisticCalibrationFlags, tarnwick::raw::CalibrationSource::MassCalRecord);

        double tic = 0.0;
        std::size_t best = 0;
        for (std::size_t k = 0; k < profile.intensities.size(); ++k) {
            tic += static_cast<double>(profile.intensities[k]);
            if (profile.intensities[k] > profile.intensities[best]) best = k;
        }
        ProfileBlock block;
        if (options.form == ProfileForm::RunLength) {
            RunLengthOptions rle;
            rle.marker = counted_marker(options.points);
            block = run_length_block(profile.x0, profile.dx, profile.intensities, rle);
        } else {
            block = lzf_profile_block(profile.x0, profile.dx, profile.intensities32());
        }

        FolderScan scan;
        if (options.ms2_every > 0 && i % options.ms2_every == options.ms2_every - 1 && calibration) {
            std::vector<double> mz;
            std::vector<float> intensity;
            apexes(profile, *calibration, mz, intensity);
            scan.scan.scan_id = 1000 + 967 * i;
            scan.scan.retention_time_min = 0.5 + 0.016 * i;
            scan.scan.ms_level = 2;
            scan.scan.target_mz = previous_base_mz;
            scan.scan.collision_energy = 10.0 + 5.0 * (i % 5);
            scan.scan.calibration_id = 2;
            ParamsSpec params;
            params.format_id = 3;
            params.point_count = static_cast<std::uint32_t>(mz.size());
            scan.scan.first_block = params;
            scan.centroid_block = peak_block_format3(mz, intensity);
            spec.scans.push_back(std::move(scan));
            continue;
        }
        scan.scan.scan_id = 1000 + 967 * i;
        scan.scan.retention_time_min = 0.5 + 0.016 * i;
        scan.scan.ms_level = 1;
        scan.scan.tic = tic;
        scan.scan.base_peak_intensity =
            profile.intensities.empty() ? 0.0 : static_cast<double>(profile.intensities[best]);
        scan.scan.base_peak_mz = profile.intensities.empty() || !calibration
                                     ? 0.0
                                     : calibration->mz(static_cast<double>(best) * profile.dx + profile.x0);
        previous_base_mz = scan.scan.base_peak_mz;
        scan.scan.calibration_id = 2;
        scan.scan.ion_polarity = 0;
        scan.scan.first_block = block.params();
        scan.profile_block = std::move(block.bytes);
        spec.scans.push_back(std::move(scan));
    }

    DefaultMassCalSpec defaults;
    defaults.entries.push_back(cal_entry(1, 0.00057253, 1011.13, {}, 0));
    defaults.entries.push_back(
        cal_entry(2, coefficients[0], coefficients[1], polynomial, kRealisticCalibrationFlags));
    spec.default_mass_cal_xml = defaultmasscal_xml(defaults);
    spec.mass_cal_bin = msmasscal_bytes(mass_cal);
    spec.devices_xml = devices_xml({DeviceSpec{"QTOF", "G6530B"}});
    spec.contents_xml = contents_xml("2026-03-14T09:26:53.5+01:00");
    write_folder(dir, spec);
}

}  // namespace tarnwick_fixture
