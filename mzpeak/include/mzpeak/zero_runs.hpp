// Zero-run stripping of profile spectra: of every run of three or more zero intensities, only
// the first and the last point stay. Shorter runs, and every point at either end of the
// spectrum, stay as they are, so the spectrum keeps its m/z range, every peak keeps the zeros
// that bound it, and the sums (total ion current, an integrated peak) do not change.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace mzpeak {

// Whether the point at `i` is inside a zero run (and so dropped): a zero between two zeros.
inline bool inside_zero_run(std::span<const float> intensity, std::size_t i) noexcept {
    return i > 0 && i + 1 < intensity.size() && intensity[i] == 0.0f && intensity[i - 1] == 0.0f &&
           intensity[i + 1] == 0.0f;
}

// The number of points that stripping keeps.
std::size_t kept_points(std::span<const float> intensity) noexcept;

// The kept points of the two arrays (of one length), appended to `mz_out` and `intensity_out`.
void strip_zero_runs(std::span<const double> mz, std::span<const float> intensity, std::vector<double>& mz_out,
                     std::vector<float>& intensity_out);

}  // namespace mzpeak
