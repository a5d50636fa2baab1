/*
 * Counts the points that lie outside zero runs and copies them, using the same test for both.
 */
#include "mzpeak/zero_runs.hpp"

namespace mzpeak {

std::size_t kept_points(std::span<const float> intensity) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < intensity.size(); ++i) kept += !inside_zero_run(intensity, i);
    return kept;
}

// Appends to the outputs without clearing them. There must be an m/z value for each intensity.
void strip_zero_runs(std::span<const double> mz, std::span<const float> intensity, std::vector<double>& mz_out,
                     std::vector<float>& intensity_out) {
    for (std::size_t i = 0; i < intensity.size(); ++i) {
        if (inside_zero_run(intensity, i)) continue;
        mz_out.push_back(mz[i]);
        intensity_out.push_back(intensity[i]);
    }
}

}  // namespace mzpeak
