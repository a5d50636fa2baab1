/*
 * Turns target m/z values into windows and sums a spectrum's intensities inside each. Windows
 * keeps its lower and upper bounds in two lists matched by index, and sum_windows writes one total
 * per window at that same index. Ascending m/z values are searched by bisection, others are
 * scanned in full, and both ways include the bounds.
 */
#include "tarnwick/run/xic.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::xic {

std::expected<Windows, std::string> around_targets(std::span<const double> targets, double width, bool is_ppm) {
    if (!std::isfinite(width) || width < 0)
        return std::unexpected(std::string(is_ppm ? "ppm" : "tolerance") + " must be a finite number, not negative");
    Windows windows;
    windows.lo.reserve(targets.size());
    windows.hi.reserve(targets.size());
    for (const double mz : targets) {
        // A ppm width grows with the target: 500 at 10 ppm gives 500 * 10 / 1e6 = 0.005, so
        // 499.995 to 500.005.
        const double d = is_ppm ? mz * width / 1e6 : width;
        windows.lo.push_back(mz - d);
        windows.hi.push_back(mz + d);
    }
    return windows;
}

namespace {

// Ascending without NaN: every neighbour pair compares in order.
bool ascending(std::span<const double> mz) noexcept {
    for (std::size_t i = 1; i < mz.size(); ++i)
        if (!(mz[i - 1] <= mz[i])) return false;
    // A single value has no neighbour to compare with, so a lone NaN is caught by not equalling
    // itself.
    return mz.empty() || mz[0] == mz[0];
}

}  // namespace

void sum_windows(std::span<const double> mz, std::span<const float> intensity, const Windows& windows,
                 std::span<double> out) noexcept {
    const std::size_t n = std::min(mz.size(), intensity.size());
    mz = mz.first(n);
    if (ascending(mz)) {
        for (std::size_t t = 0; t < windows.size(); ++t) {
            // A window that holds no value (NaN bounds, lo above hi) sums nothing, as in the scan.
            if (!(windows.lo[t] <= windows.hi[t])) {
                out[t] = 0.0;
                continue;
            }
            const auto first = std::lower_bound(mz.begin(), mz.end(), windows.lo[t]);
            // Starting at first is valid because lo is not above hi; upper_bound steps past values
            // equal to hi, which keeps them in the sum.
            const auto last = std::upper_bound(first, mz.end(), windows.hi[t]);
            double sum = 0.0;
            for (auto i = static_cast<std::size_t>(first - mz.begin()); i < static_cast<std::size_t>(last - mz.begin()); ++i)
                sum += static_cast<double>(intensity[i]);
            out[t] = sum;
        }
        return;
    }
    for (std::size_t t = 0; t < windows.size(); ++t) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (mz[i] >= windows.lo[t] && mz[i] <= windows.hi[t]) sum += static_cast<double>(intensity[i]);
        out[t] = sum;
    }
}

}  // namespace tarnwick::xic
