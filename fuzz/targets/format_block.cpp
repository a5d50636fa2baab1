// A spectrum block decoded by its entry in the format table, as the reader does for folders whose
// records are described. The entry is built from small choices that mostly give known codes (file
// kind, compression, two to four axes of each data type and form, flight-time or m/z X, scale 1)
// and sometimes unknown ones. Checks: the block decodes exactly when the entry passes
// check_block_format and, for uncompressed blocks, the block holds the axis header of a sampled X
// and n points of every explicit axis with a valid axis; both arrays hold n points; every value is
// the stored one (an explicit X through the calibration when it is a flight time, bit for bit; a
// sampled X as i·dx + x0 or the calibration's axis; intensities rounded to float) and lies within
// the block; a run-length block gives its samples; an LZF block gives what its inflated bytes hold
// as an uncompressed sampled block would, and the array form's samples for int32 intensities.
// Allocation stays within the block's bytes (twice: 8 bytes of m/z for every 4 stored) or, for
// compressed forms, the declared points and what the stored bytes can expand to.
// Input: u8 kind, u8 compression, u8 axis count (choices below), per axis u8 unit, u8 data type,
// u8 scale, u8 form, then u32 point count, u32 UncompressedByteCount, u8 1 when that count is
// present, calibration choice (harness.hpp), then the block.
// libFuzzer: -max_len=8192
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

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
constexpr std::array<std::uint32_t, 3> kForms = {code::kExplicitAxis, code::kSampledAxis, 0};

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

bool sampled_x(const raw::SpectrumFormat& f) {
    return f.compression != code::kUncompressed || f.axes[0].w5 == code::kSampledAxis;
}

// Bytes of the axis header and of one point of every explicit axis up to `axes`.
std::uint64_t header_bytes(const raw::SpectrumFormat& f) { return sampled_x(f) ? 16 : 0; }
std::uint64_t point_bytes(const raw::SpectrumFormat& f, std::size_t axes) {
    std::uint64_t per_point = 0;
    for (std::size_t a = sampled_x(f) ? 1 : 0; a < axes; ++a) per_point += width(f.axes[a].data_type);
    return per_point;
}

bool valid_axis(double x0, double dx) { return std::isfinite(x0) && std::isfinite(dx) && dx > 0.0; }

// The arrays of an uncompressed block, or of an LZF block's inflated bytes, as the table lays
// them out.
void check_arrays(const raw::Peaks& peaks, std::span<const std::uint8_t> bytes, std::uint64_t n,
                  const raw::SpectrumFormat& f, const raw::TofCalibration* calibration) {
    FUZZ_CHECK(header_bytes(f) + n * point_bytes(f, 2) <= bytes.size(), "values read past the block");
    const std::uint8_t* p = bytes.data();
    if (sampled_x(f)) {
        const double x0 = load_le<double>(p), dx = load_le<double>(p + 8);
        FUZZ_CHECK(valid_axis(x0, dx), "decoded a block whose axis header is not an axis");
        std::vector<double> axis(static_cast<std::size_t>(n));
        if (raw::has_flight_time_axis(f)) calibration->mz_axis(x0, dx, axis.size(), axis.data());
        for (std::size_t i = 0; i < n; ++i) {
            const double want = raw::has_flight_time_axis(f) ? axis[i] : static_cast<double>(i) * dx + x0;
            FUZZ_CHECK(fuzz::same_bits(peaks.mz[i], want), "m/z of sampled point ", i);
        }
        p += 16;
    } else {
        const std::uint32_t x_type = f.axes[0].data_type;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = stored(p + i * width(x_type), x_type);
            const double mz = raw::has_flight_time_axis(f) ? calibration->mz(x) : x;
            FUZZ_CHECK(fuzz::same_bits(peaks.mz[i], mz), "m/z of point ", i);
        }
        p += n * width(x_type);
    }
    const std::uint32_t y_type = f.axes[1].data_type;
    for (std::size_t i = 0; i < n; ++i) {
        const float want = y_type == code::kFloat32 ? load_le<float>(p + 4 * i)
                                                    : static_cast<float>(stored(p + i * width(y_type), y_type));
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
        axis.w5 = pick(kForms, in.take<std::uint8_t>());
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
                                                                       : 2 * block.size();
    FUZZ_CHECK(largest <= std::max(bound, std::uint64_t{fuzz::kSmallAllocation}), "allocated ", largest, " bytes for ",
               n, " points in ", block.size(), " bytes");

    const bool usable = raw::check_block_format(format, calibration).has_value();
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        if (usable && !compressed && n > 0) {
            // An uncompressed block is refused only when it is too short or its axis is no axis.
            const std::uint64_t header = header_bytes(format), per_point = point_bytes(format, format.axes.size());
            const bool short_block = block.size() < header || (block.size() - header) / per_point < n;
            const bool bad_axis = header > 0 && !short_block &&
                                  !valid_axis(load_le<double>(block.data()), load_le<double>(block.data() + 8));
            FUZZ_CHECK(short_block || bad_axis, "refused ", n, " points in ", block.size(), " bytes: ",
                       result.error().message());
        }
        return 0;
    }
    FUZZ_CHECK(usable, "decoded a block of an unusable format");
    FUZZ_CHECK(result->mz.size() == n && result->intensity.size() == n, "arrays of ", result->mz.size(), " and ",
               result->intensity.size(), " for ", n, " points");
    if (n == 0) return 0;
    if (format.compression == code::kUncompressed) {
        const std::uint64_t stored_bytes = header_bytes(format) + n * point_bytes(format, format.axes.size());
        FUZZ_CHECK(stored_bytes <= block.size(), n, " points need ", stored_bytes, " bytes of ", block.size());
        check_arrays(*result, block, n, format, calibration);
        return 0;
    }
    if (format.compression == code::kLzf) {
        auto inflated = raw::lzf::decompress(block, params.uncompressed_byte_count.value_or(0));
        FUZZ_CHECK(inflated.has_value(), "an accepted LZF block does not inflate");
        check_arrays(*result, *inflated, n, format, calibration);
        if (format.axes[1].data_type != code::kInt32) return 0;
    }
    auto samples = format.compression == code::kRunLength
                       ? raw::decode_run_length_samples(block, n)
                       : raw::decode_lzf_samples(block, n, params.uncompressed_byte_count.value_or(0));
    FUZZ_CHECK(samples.has_value(), "the samples of an accepted block are refused");
    check_samples(*result, *samples, format, calibration);
    return 0;
}
