// Centroid blocks through decode_peak_block. On success: n m/z values and n intensities, stored
// values copied bit for bit (format 3) or flight times through the calibration (format 2), and
// nothing read past the 12n bytes the peaks occupy.
// Input: u32 format id, u32 peak count, calibration choice (harness.hpp; 0xFF for none), block.
// libFuzzer: -max_len=4096
#include <cstdint>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/mspeak.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnwick::raw::load_le;
    fuzz::Input in(data, size);
    tarnwick::raw::SpectrumParams params;
    params.format_id = in.take<std::uint32_t>();
    params.point_count = in.take<std::uint32_t>();
    auto choice = fuzz::take_calibration(in);
    if (!choice.valid) return 0;
    const tarnwick::raw::TofCalibration* calibration = choice.calibration ? &*choice.calibration : nullptr;
    // The block in a buffer of its own, so that AddressSanitizer sees any read past its end.
    const std::vector<std::uint8_t> block(in.rest().begin(), in.rest().end());

    auto [result, largest] = fuzz::watched(
        [&] { return tarnwick::raw::decode_peak_block(block, params, calibration); });
    const std::uint64_t n = params.point_count;
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        FUZZ_CHECK(largest <= fuzz::kSmallAllocation, "allocated ", largest, " bytes before failing");
        return 0;
    }
    FUZZ_CHECK(params.format_id == 2 || params.format_id == 3, "decoded format ", params.format_id);
    FUZZ_CHECK(12 * n <= block.size(), n, " peaks from ", block.size(), " bytes");
    FUZZ_CHECK(largest <= std::max<std::uint64_t>(8 * n, fuzz::kSmallAllocation), "allocated ", largest);
    FUZZ_CHECK(result->mz.size() == n && result->intensity.size() == n, "arrays of ", result->mz.size(),
               " and ", result->intensity.size(), " for ", n, " peaks");
    for (std::size_t k = 0; k < n; ++k) {
        if (params.format_id == 3) {
            FUZZ_CHECK(fuzz::same_bits(result->mz[k], load_le<double>(&block[12 * k])), "m/z ", k);
            FUZZ_CHECK(fuzz::same_bits(result->intensity[k], load_le<float>(&block[12 * k + 8])), "peak ", k);
        } else {
            FUZZ_CHECK(calibration != nullptr, "flight times decoded without a calibration");
            const double mz = calibration->mz(load_le<double>(&block[8 * k]));
            FUZZ_CHECK(fuzz::same_bits(result->mz[k], mz), "m/z ", k);
            FUZZ_CHECK(fuzz::same_bits(result->intensity[k], load_le<float>(&block[8 * n + 4 * k])), "peak ", k);
        }
    }
    return 0;
}
