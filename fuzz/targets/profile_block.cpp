// Profile blocks in both forms, through decode_profile_block as the reader calls it. On success:
// both arrays hold the declared points; a run-length block gives the public run-length decoder's
// values as floats, an array-form block the decompressed 32-bit intensities; every m/z is, bit
// for bit, the calibration evaluated at its flight time. Allocation stays within the declared
// points and what the stored bytes can expand to.
// Input: u32 point count, u32 UncompressedByteCount, u8 1 when that count is present,
// calibration choice (harness.hpp), then the block.
// libFuzzer: -max_len=8192
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"

namespace {

using tarnwick::raw::load_le;

bool run_length_form(std::span<const std::uint8_t> block, std::uint64_t n) {
    if (block.size() < 20 || !tarnwick::raw::is_run_length_marker(load_le<std::uint32_t>(block.data() + 16), n))
        return false;
    const double x0 = load_le<double>(block.data());
    const double dx = load_le<double>(block.data() + 8);
    return std::isfinite(x0) && std::isfinite(dx) && dx > 0.0 && x0 > 0.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    tarnwick::raw::SpectrumParams params;
    params.format_id = 1;
    params.point_count = in.take<std::uint32_t>();
    const auto uncompressed = in.take<std::uint32_t>();
    if (in.take<std::uint8_t>() & 1) params.uncompressed_byte_count = uncompressed;
    auto choice = fuzz::take_calibration(in);
    if (!choice.valid) return 0;
    // The reader decodes a profile block only for a scan with a calibration.
    const auto calibration = choice.calibration ? *choice.calibration : *fuzz::preset(fuzz::Preset::Realistic);
    const auto block = in.rest();
    const std::uint64_t n = params.point_count;
    if (fuzz::costly_but_allowed(n, tarnwick::raw::kMaxRunLengthPoints)) return 0;

    auto [result, largest] = fuzz::watched(
        [&] { return tarnwick::raw::decode_profile_block(block, params, calibration); });

    const bool run_length = n > 0 && params.uncompressed_byte_count && run_length_form(block, n);
    // A run-length block may declare up to the point limit. An array-form block decodes only
    // when its stored bytes expand to 16 + 4n bytes or more, so its m/z array (8n bytes) stays
    // within twice what those bytes can expand to.
    const std::uint64_t expansion = tarnwick::raw::lzf::max_expansion(block.size()) + 1;
    const std::uint64_t bound = run_length ? 8 * std::min(n, tarnwick::raw::kMaxRunLengthPoints) : 2 * expansion;
    FUZZ_CHECK(largest <= std::max(bound, std::uint64_t{fuzz::kSmallAllocation}), "allocated ", largest,
               " bytes for ", n, " points in ", block.size(), " bytes");
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        if (run_length) {
            auto direct = tarnwick::raw::decode_run_length(block.subspan(16), n);
            FUZZ_CHECK(!direct.has_value(), "run-length decoder accepts what the block decoder refused: ",
                       result.error().message());
            FUZZ_CHECK(direct.error() == result.error(), "different run-length errors");
        }
        return 0;
    }

    FUZZ_CHECK(result->mz.size() == n && result->intensity.size() == n, "arrays of ", result->mz.size(),
               " and ", result->intensity.size(), " for ", n, " points");
    if (n == 0) return 0;
    double x0 = 0, dx = 0;
    if (run_length) {
        auto direct = tarnwick::raw::decode_run_length(block.subspan(16), n);
        FUZZ_CHECK(direct.has_value(), "run-length decoder refuses: ", direct.error().message());
        for (std::size_t i = 0; i < n; ++i)
            FUZZ_CHECK(fuzz::same_bits(result->intensity[i], static_cast<float>((*direct)[i])), "point ", i);
        x0 = load_le<double>(block.data());
        dx = load_le<double>(block.data() + 8);
    } else {
        auto raw = tarnwick::raw::lzf::decompress(block, *params.uncompressed_byte_count);
        FUZZ_CHECK(raw.has_value(), "LZF refuses a block the decoder accepted");
        FUZZ_CHECK(raw->size() >= 16 + 4 * n, "decompressed ", raw->size(), " bytes for ", n, " points");
        for (std::size_t i = 0; i < n; ++i) {
            const float want = static_cast<float>(load_le<std::int32_t>(raw->data() + 16 + 4 * i));
            FUZZ_CHECK(fuzz::same_bits(result->intensity[i], want), "point ", i);
        }
        x0 = load_le<double>(raw->data());
        dx = load_le<double>(raw->data() + 8);
    }
    FUZZ_CHECK(std::isfinite(x0) && std::isfinite(dx) && dx > 0.0, "decoded an invalid axis");
    // Every kernel this processor has, over the first points, gives the same bits as well.
    const std::size_t head = std::min<std::size_t>(n, 4096);
    std::vector<double> axis(head);
    for (auto kernel : {tarnwick::raw::AxisKernel::Baseline, tarnwick::raw::AxisKernel::Avx2,
                        tarnwick::raw::AxisKernel::Avx512}) {
        if (!tarnwick::raw::axis_kernel_supported(kernel)) continue;
        calibration.mz_axis(kernel, x0, dx, head, axis.data());
        for (std::size_t i = 0; i < head; ++i)
            FUZZ_CHECK(fuzz::same_bits(axis[i], result->mz[i]), "kernel ", static_cast<int>(kernel), " point ", i);
    }
    // Every point of small blocks; about 4096 spread over large ones.
    const std::size_t step = n <= 65536 ? 1 : static_cast<std::size_t>(n / 4096);
    for (std::size_t i = 0; i < n; i += step) {
        const double t = static_cast<double>(i) * dx + x0;
        FUZZ_CHECK(fuzz::same_bits(result->mz[i], calibration.mz(t)), "m/z of point ", i);
    }
    return 0;
}
