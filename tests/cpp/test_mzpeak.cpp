// Zero-run stripping of the mzPeak writer: of every run of three or more zeros only the first
// and the last point stay; shorter runs and the spectrum's ends stay whole.
#include <gtest/gtest.h>

#include <vector>

#include "mzpeak/zero_runs.hpp"

namespace {

struct Case {
    std::vector<float> intensity;
    std::vector<float> kept;
};

TEST(ZeroRuns, KeepTheEndsOfEveryRunOfThreeOrMore) {
    const std::vector<Case> cases = {
        {{}, {}},
        {{0}, {0}},
        {{0, 0}, {0, 0}},
        {{0, 0, 0}, {0, 0}},
        {{0, 0, 0, 0, 5}, {0, 0, 5}},
        {{5, 0, 0, 5}, {5, 0, 0, 5}},
        {{5, 0, 0, 0, 0, 0, 7, 0, 0, 0}, {5, 0, 0, 7, 0, 0}},
        {{1, 2, 3}, {1, 2, 3}},
        {{-0.0f, 0, 0, 1}, {-0.0f, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<double> mz(c.intensity.size());
        for (std::size_t i = 0; i < mz.size(); ++i) mz[i] = 100.0 + static_cast<double>(i);
        std::vector<double> mz_out;
        std::vector<float> intensity_out;
        mzpeak::strip_zero_runs(mz, c.intensity, mz_out, intensity_out);
        EXPECT_EQ(intensity_out, c.kept);
        EXPECT_EQ(mzpeak::kept_points(c.intensity), c.kept.size());
        ASSERT_EQ(mz_out.size(), c.kept.size());
        if (!mz_out.empty()) {
            EXPECT_EQ(mz_out.front(), mz.front());  // the m/z range stays
            EXPECT_EQ(mz_out.back(), mz.back());
        }
    }
}

}  // namespace
