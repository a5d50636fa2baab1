#include "tarnwick/raw/mspeak.hpp"

#include "fenbrook_core/array_pool.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {

Result<Peaks> decode_peak_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                const TofCalibration* calibration) {
    if (params.format_id != 2 && params.format_id != 3)
        return parse_error(cat("Unknown peak format ID: ", params.format_id));
    const std::size_t n = params.point_count;
    if (block.size() < 12 * static_cast<std::uint64_t>(n)) return parse_error("Truncated MSPeak.bin block");
    if (params.format_id == 2 && calibration == nullptr)
        return parse_error("Q-TOF centroid block has no mass calibration");

    Peaks peaks;
    peaks.mz = fenbrook_core::new_array<double>(n);
    peaks.intensity = fenbrook_core::new_array<float>(n);
    const std::uint8_t* p = block.data();
    double* mz = peaks.mz.data();
    float* intensity = peaks.intensity.data();
    if (params.format_id == 3) {
        for (std::size_t k = 0; k < n; ++k) {
            mz[k] = load_le<double>(p + 12 * k);
            intensity[k] = load_le<float>(p + 12 * k + 8);
        }
    } else {
        const std::uint8_t* intensities = p + 8 * n;
        for (std::size_t k = 0; k < n; ++k) {
            mz[k] = calibration->mz(load_le<double>(p + 8 * k));
            intensity[k] = load_le<float>(intensities + 4 * k);
        }
    }
    return peaks;
}

}  // namespace tarnwick::raw
