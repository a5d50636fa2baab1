// A spectrum block decoded by its entry in the format table, as the reader does for folders that
// MSScan.xsd describes. The entry is built from small choices that mostly give known codes (file
// kind, compression, two to four axes of each data type, flight-time or m/z X, scale 1) and
// sometimes unknown ones. Checks: the block decodes exactly when the entry passes
// check_block_format and, for uncompressed arrays, the block holds n points of every axis; both
// arrays hold n points; every uncompressed value is the stored one (X through the calibration
// when it is a flight time, bit for bit; intensities rounded to float) and lies within the block;
// a compressed block gives the run-length or LZF samples of its form, its axis evaluated per
// point. Allocation stays within the block's bytes or, for compressed forms, the declared points
// and what the stored bytes can expand to.
// Input: u8 kind, u8 compression, u8 axis count (choices below), per axis u8 unit, u8 data type,
// u8 scale, then u32 point count, u32 UncompressedByteCount, u8 1 when that count is present,
// calibration choice (harness.hpp), then the block.
// libFuzzer: -max_len=8192
#include <algorithm>
#include <array>
#include <cstdint>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/spectrum_block.hpp"

namespace {

namespace raw = tarnwick::raw;
namespace code = raw::format_code;
using raw::load_le;

// Each choice byte picks from its table modulo its size; the last entry is never a known code.
constexpr std::array<std::uint32_t, 3> kKinds = {code::kProfileFile, code::kPeakFile, 1};
constexpr std::array<std::uint32_t, 4> kCompressions = {code::kUncompressed, code::kRunLength, code::kLzf, 1};
constexpr std::array<std::uint32_t, 4> kDataTypes = {code::kInt32, code::kFloat32, code::kFloat64, 4};
constexpr std::array<std::uint32_t, 3> kUnits = {code::kMz, code::kFlightTime, 15};

template <std::size_t N>
std::uint32_t pick(const std::array<std::uint32_t, N>& table, std::uint8_t choice) {
    return table[choice % N];
}

std::uint32_t width(std::uint32_t data_type) { return data_type == code::kFloat64 ? 8 : 4; }

double stored(const std::uint8_t* p, std::uint32_t data_type) {
    if (data_type == code::kInt32) return load_le<std::int32_t>(p);
    if (data_type == code::kFloat32) return load_le<float>(p);
    return load_le<double>(p);
}

void check_arrays(const raw::Peaks& peaks, std::span<const std::uint8_t> block, std::uint64_t n,
                  const raw::SpectrumFormat& f, const raw::TofCalibration* calibration) {
    const std::uint32_t x_type = f.axes[0].data_type, y_type = f.axes[1].data_type;
    const std::uint8_t* y = block.data() + n * width(x_type);
    FUZZ_CHECK(n * (width(x_type) + width(y_type)) <= block.size(), "values read past the block");
    for (std::size_t i = 0; i < n; ++i) {
        const double x = stored(block.data() + i * width(x_type), x_type);
        const double mz = raw::has_flight_time_axis(f) ? calibration->mz(x) : x;
        FUZZ_CHECK(fuzz::same_bits(peaks.mz[i], mz), "m/z of point ", i);
        const float want = y_type == code::kFloat32 ? load_le<float>(y + 4 * i)
                                                    : static_cast<float>(stored(y + i * width(y_type), y_type));
        FUZZ_CHECK(fuzz::same_bits(peaks.intensity[i], want), "intensity of point ", i);
    }
}

void check_samples(const raw::Peaks& peaks, const raw::ProfileSamples& samples, const raw::SpectrumFormat& f,
                   const raw::TofCalibration* calibration) {
    const std::size_t n = samples.intensity.size();
    FUZZ_CHECK(peaks.mz.size() == n, peaks.mz.size(), " points where the samples hold ", n);
    for (std::size_t i = 0; i < n; ++i)
        FUZZ_CHECK(fuzz::same_bits(peaks.intensity[i], samples.intensity[i]), "intensity of point ", i);
    // Every point of small blocks; about 4096 spread over large ones.
    const std::size_t step = n <= 65536 ? 1 : n / 4096;
    for (std::size_t i = 0; i < n; i += step) {
        const double x = static_cast<double>(i) * samples.dx + samples.x0;
        const double mz = raw::has_flight_time_axis(f) ? calibration->mz(x) : x;
        FUZZ_CHECK(fuzz::same_bits(peaks.mz[i], mz), "m/z of point ", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    raw::SpectrumFormat format;
    format.id = 1;
    format.kind = pick(kKinds, in.take<std::uint8_t>());
    format.compression = pick(kCompressions, in.take<std::uint8_t>());
    const std::size_t axes = in.take<std::uint8_t>() % 5;
    for (std::size_t a = 0; a < axes; ++a) {
        raw::FormatAxis axis;
        axis.number = static_cast<std::uint32_t>(a + 1);
        axis.unit = pick(kUnits, in.take<std::uint8_t>());
        axis.data_type = pick(kDataTypes, in.take<std::uint8_t>());
        axis.scale = in.take<std::uint8_t>() == 0xFF ? 0.5 : 1.0;
        format.axes.push_back(axis);
    }
    raw::SpectrumParams params;
    params.format_id = format.id;
    params.point_count = in.take<std::uint32_t>();
    const auto uncompressed = in.take<std::uint32_t>();
    if (in.take<std::uint8_t>() & 1) params.uncompressed_byte_count = uncompressed;
    const auto choice = fuzz::take_calibration(in);
    if (!choice.valid) return 0;
    const raw::TofCalibration* calibration = choice.calibration ? &*choice.calibration : nullptr;
    const auto block = in.rest();
    const std::uint64_t n = params.point_count;
    const bool compressed = format.compression != code::kUncompressed;
    if (compressed && fuzz::costly_but_allowed(n, raw::kMaxRunLengthPoints)) return 0;

    auto [result, largest] = fuzz::watched([&] { return raw::decode_format_block(block, params, format, calibration); });
    const std::uint64_t expansion = raw::lzf::max_expansion(block.size()) + 1;
    const std::uint64_t bound = format.compression == code::kRunLength ? 8 * std::min(n, raw::kMaxRunLengthPoints)
                                : format.compression == code::kLzf     ? 2 * expansion
                                                                       : block.size();
    FUZZ_CHECK(largest <= std::max(bound, std::uint64_t{fuzz::kSmallAllocation}), "allocated ", largest, " bytes for ",
               n, " points in ", block.size(), " bytes");

    const bool usable = raw::check_block_format(format, calibration).has_value();
    std::uint64_t per_point = 0;
    for (const auto& a : format.axes) per_point += width(a.data_type);
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        FUZZ_CHECK(!usable || compressed || block.size() < n * per_point, "refused ", n, " points in ",
                   block.size(), " bytes: ", result.error().message());
        return 0;
    }
    FUZZ_CHECK(usable, "decoded a block of an unusable format");
    FUZZ_CHECK(result->mz.size() == n && result->intensity.size() == n, "arrays of ", result->mz.size(), " and ",
               result->intensity.size(), " for ", n, " points");
    if (!compressed) {
        FUZZ_CHECK(n * per_point <= block.size(), n, " points of ", per_point, " bytes from ", block.size());
        check_arrays(*result, block, n, format, calibration);
        return 0;
    }
    auto samples = format.compression == code::kRunLength
                       ? raw::decode_run_length_samples(block, n)
                       : raw::decode_lzf_samples(block, n, params.uncompressed_byte_count.value_or(0));
    FUZZ_CHECK(samples.has_value(), "the samples of an accepted block are refused");
    check_samples(*result, *samples, format, calibration);
    return 0;
}
