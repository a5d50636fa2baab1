// Summed intensities inside m/z windows: the kernel of ion chromatograms.
//
// A window is the closed interval [lo, hi]. Its sum adds the 32-bit intensities, each widened to
// 64 bits, of the points whose m/z lie inside, one after another in the spectrum's own order,
// starting from +0.0. Where the m/z values ascend (the usual case) the points of a window are found
// by binary search, else by a plain scan; the order of the additions, and so every bit of the
// result, is the same either way.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::xic {

struct Windows {
    std::vector<double> lo;
    std::vector<double> hi;
    std::size_t size() const noexcept { return lo.size(); }
};

// Windows around each target: [mz - d, mz + d] with d = tolerance, or d = mz * ppm / 1e6. The
// width must be finite and not negative ("ppm must be a finite number, not negative").
std::expected<Windows, std::string> around_targets(std::span<const double> targets, double width, bool is_ppm);

// out[t] = the sum of window t over one spectrum.
void sum_windows(std::span<const double> mz, std::span<const float> intensity, const Windows& windows,
                 std::span<double> out) noexcept;

}  // namespace tarnwick::xic
