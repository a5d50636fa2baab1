#include "tarnwick/raw/spectrum_block.hpp"

#include <cstring>

#include "fenbrook_core/array_pool.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {

namespace code = format_code;

constexpr std::uint64_t kAxisHeader = 16;
// linear_axis converts the index within a chunk from int32, which vectorises where a 64-bit
// index does not.
constexpr std::size_t kAxisChunk = std::size_t{1} << 30;

std::uint32_t data_type_width(std::uint32_t data_type) noexcept {
    return data_type == code::kFloat64 ? 8 : 4;  // int32 and float32: 4
}

bool known_data_type(std::uint32_t t) noexcept {
    return t == code::kInt32 || t == code::kFloat32 || t == code::kFloat64;
}

// Whether the block starts with the X axis header: always in the compressed profile forms (their
// X is sampled whatever form the table states), by the table's form otherwise.
bool x_sampled(const SpectrumFormat& f) noexcept {
    return f.compression != code::kUncompressed || f.axes[0].w5 == code::kSampledAxis;
}

// Bytes a block needs before or after decompression: the axis header of a sampled X, then n
// values of each explicit axis up to `axes`.
std::uint64_t needed_bytes(const SpectrumFormat& f, std::uint64_t n, std::size_t axes) noexcept {
    std::uint64_t per_point = 0;
    for (std::size_t a = x_sampled(f) ? 1 : 0; a < axes; ++a) per_point += data_type_width(f.axes[a].data_type);
    return (x_sampled(f) ? kAxisHeader : 0) + n * per_point;
}

// Converts n stored values of one data type, one after another from p, with f applied.
template <class F>
void convert(const std::uint8_t* p, std::size_t n, std::uint32_t data_type, F&& f) {
    switch (data_type) {
        case code::kInt32:
            for (std::size_t i = 0; i < n; ++i) f(i, static_cast<double>(load_le<std::int32_t>(p + 4 * i)));
            break;
        case code::kFloat32:
            for (std::size_t i = 0; i < n; ++i) f(i, static_cast<double>(load_le<float>(p + 4 * i)));
            break;
        default:
            for (std::size_t i = 0; i < n; ++i) f(i, load_le<double>(p + 8 * i));
            break;
    }
}

void intensities(const std::uint8_t* y, std::size_t n, std::uint32_t y_type, float* out) {
    if (y_type == code::kFloat32) {
        std::memcpy(out, y, n * sizeof(float));  // bit for bit: the values are little-endian floats
    } else if (y_type == code::kInt32) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load_le<std::int32_t>(y + 4 * i));
    } else {
        convert(y, n, y_type, [&](std::size_t i, double v) { out[i] = static_cast<float>(v); });
    }
}

void sampled_mz(double x0, double dx, std::size_t n, const SpectrumFormat& format,
                const TofCalibration* calibration, double* mz) {
    if (has_flight_time_axis(format))
        calibration->mz_axis(x0, dx, n, mz);
    else
        linear_axis(x0, dx, n, mz);
}

Peaks sampled_peaks(ProfileSamples samples, const SpectrumFormat& format, const TofCalibration* calibration) {
    Peaks peaks;
    const std::size_t n = samples.intensity.size();
    peaks.intensity = std::move(samples.intensity);
    peaks.mz = fenbrook_core::new_array<double>(n);
    sampled_mz(samples.x0, samples.dx, n, format, calibration, peaks.mz.data());
    return peaks;
}

// The arrays of a block laid out as the table says (the layout at the top of the header), from
// bytes that hold at least needed_bytes(format, n, 2).
Result<Peaks> laid_out_arrays(std::span<const std::uint8_t> bytes, std::size_t n, const SpectrumFormat& format,
                              const TofCalibration* calibration) {
    Peaks peaks;
    peaks.mz = fenbrook_core::new_array<double>(n);
    peaks.intensity = fenbrook_core::new_array<float>(n);
    double* mz = peaks.mz.data();
    const std::uint8_t* p = bytes.data();
    if (x_sampled(format)) {
        auto axis = read_sampled_axis(p);
        if (!axis) return std::unexpected(std::move(axis.error()));
        sampled_mz(axis->x0, axis->dx, n, format, calibration, mz);
        p += kAxisHeader;
    } else {
        const std::uint32_t x_type = format.axes[0].data_type;
        if (has_flight_time_axis(format))
            convert(p, n, x_type, [&](std::size_t i, double t) { mz[i] = calibration->mz(t); });
        else if (x_type == code::kFloat64)
            std::memcpy(mz, p, n * sizeof(double));  // m/z as stored, little-endian doubles
        else
            convert(p, n, x_type, [&](std::size_t i, double x) { mz[i] = x; });
        p += n * data_type_width(x_type);
    }
    intensities(p, n, format.axes[1].data_type, peaks.intensity.data());
    return peaks;
}

Result<Peaks> uncompressed(std::span<const std::uint8_t> block, std::uint64_t n, const SpectrumFormat& format,
                           const TofCalibration* calibration) {
    if (n == 0) return Peaks{};
    // Every axis the table lists is stored, each n values long.
    const std::uint64_t header = x_sampled(format) ? kAxisHeader : 0;
    const std::uint64_t per_point = needed_bytes(format, 1, format.axes.size()) - header;
    if (block.size() < header || (block.size() - header) / per_point < n) {
        if (header == 0)
            return parse_error(cat("spectrum format ", format.id, " block of ", block.size(),
                                   " bytes is too short for ", n, " points of ", per_point, " bytes"));
        return parse_error(cat("spectrum format ", format.id, " block of ", block.size(),
                               " bytes is too short for its 16-byte axis header and ", n, " points of ", per_point,
                               " bytes"));
    }
    return laid_out_arrays(block, static_cast<std::size_t>(n), format, calibration);
}

// LZF: the axis header and the intensities must fit in what the block inflates to; further axes
// and trailing bytes may follow and are not read.
Result<Peaks> lzf_block(std::span<const std::uint8_t> block, std::uint64_t n, std::uint32_t uncompressed_byte_count,
                        const SpectrumFormat& format, const TofCalibration* calibration) {
    const std::uint64_t needed = needed_bytes(format, n, 2);
    if (uncompressed_byte_count < needed)
        return parse_error(cat("UncompressedByteCount ", uncompressed_byte_count, " too short for ", n,
                               " points (needs ", needed, ")"));
    auto inflated = lzf::decompress(block, uncompressed_byte_count);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    return laid_out_arrays(*inflated, static_cast<std::size_t>(n), format, calibration);
}

template <int>
inline void linear_axis_body(double x0, double dx, std::size_t n, double* out) noexcept {
    for (std::size_t base = 0; base < n; base += kAxisChunk) {
        const std::size_t m = n - base < kAxisChunk ? n - base : kAxisChunk;
        // (double)(base + j) is exact below 2^53, as is the sum of its two exact parts.
        const double first = static_cast<double>(base);
        double* dst = out + base;
        const auto count = static_cast<std::int32_t>(m);
        for (std::int32_t j = 0; j < count; ++j) dst[j] = (first + static_cast<double>(j)) * dx + x0;
    }
}

// One compiled copy per instruction set, as the calibration's axis: the same bits (no fused
// multiply-add, no reassociation), only wider vectors.
[[gnu::target("avx512f")]] void linear_axis_avx512(double x0, double dx, std::size_t n, double* out) noexcept {
    linear_axis_body<512>(x0, dx, n, out);
}
[[gnu::target("avx2")]] void linear_axis_avx2(double x0, double dx, std::size_t n, double* out) noexcept {
    linear_axis_body<256>(x0, dx, n, out);
}
void linear_axis_baseline(double x0, double dx, std::size_t n, double* out) noexcept {
    linear_axis_body<128>(x0, dx, n, out);
}

}  // namespace

void linear_axis(double x0, double dx, std::size_t n, double* out) noexcept {
    static const auto kernel = __builtin_cpu_supports("avx512f") ? linear_axis_avx512
                               : __builtin_cpu_supports("avx2")  ? linear_axis_avx2
                                                                 : linear_axis_baseline;
    kernel(x0, dx, n, out);
}

Result<void> check_format(const SpectrumFormat& f) {
    if (f.kind != code::kProfileFile && f.kind != code::kPeakFile)
        return parse_error(cat("spectrum format ", f.id, " has data file kind ", f.kind, ", which is not understood"));
    if (f.compression != code::kRunLength && f.compression != code::kLzf && f.compression != code::kUncompressed)
        return parse_error(
            cat("spectrum format ", f.id, " has compression ", f.compression, ", which is not understood"));
    if (f.axes.size() < 2)
        return parse_error(cat("spectrum format ", f.id, " has ", f.axes.size(),
                               " axes; an X axis and an intensity axis are needed"));
    for (std::size_t i = 0; i < f.axes.size(); ++i) {
        const FormatAxis& a = f.axes[i];
        if (!known_data_type(a.data_type))
            return parse_error(cat("spectrum format ", f.id, " axis ", i + 1, " has data type ", a.data_type,
                                   ", which is not understood"));
        if (a.w5 != code::kExplicitAxis && a.w5 != code::kSampledAxis)
            return parse_error(cat("spectrum format ", f.id, " axis ", i + 1, " has form (w5) ", a.w5,
                                   ", which is not understood"));
        if (i > 0 && a.w5 == code::kSampledAxis)
            return parse_error(cat("spectrum format ", f.id, " axis ", i + 1,
                                   " is sampled (w5 3); only the X axis can be"));
    }
    if (f.axes[0].unit != code::kFlightTime && f.axes[0].unit != code::kMz)
        return parse_error(
            cat("spectrum format ", f.id, " has an X axis of unit ", f.axes[0].unit, ", which is not understood"));
    for (std::size_t i = 0; i < 2; ++i)
        if (f.axes[i].scale != 1.0)
            return parse_error(cat("spectrum format ", f.id, " axis ", i + 1, " has scale ",
                                   float_text(f.axes[i].scale), "; only 1 is understood"));
    if (f.compression == code::kRunLength &&
        (f.axes[0].data_type != code::kFloat64 || f.axes[1].data_type != code::kInt32))
        return parse_error(cat("spectrum format ", f.id,
                               " compresses a profile whose axes are not float64 X and int32 intensity"));
    // The axis header holds x0 and dx as f64; a sampled axis of another type is not understood.
    if (x_sampled(f) && f.axes[0].data_type != code::kFloat64)
        return parse_error(cat("spectrum format ", f.id, " has a sampled X axis of data type ", f.axes[0].data_type,
                               "; only float64 (6) is understood"));
    return {};
}

Result<void> check_block_format(const SpectrumFormat& format, const TofCalibration* calibration) {
    if (auto ok = check_format(format); !ok) return ok;
    if (has_flight_time_axis(format) && calibration == nullptr)
        return parse_error(
            cat("spectrum format ", format.id, " has a flight-time axis and the scan has no mass calibration"));
    return {};
}

Result<Peaks> decode_format_block(std::span<const std::uint8_t> block, const SpectrumParams& params,
                                  const SpectrumFormat& format, const TofCalibration* calibration) {
    if (auto ok = check_block_format(format, calibration); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint64_t n = params.point_count;
    switch (format.compression) {
        case code::kUncompressed: return uncompressed(block, n, format, calibration);
        case code::kRunLength: {
            auto samples = decode_run_length_samples(block, n);
            if (!samples) return std::unexpected(std::move(samples.error()));
            return sampled_peaks(std::move(*samples), format, calibration);
        }
        default: {
            if (!params.uncompressed_byte_count) return parse_error("Missing UncompressedByteCount for profile block");
            if (n == 0) return Peaks{};
            return lzf_block(block, n, *params.uncompressed_byte_count, format, calibration);
        }
    }
}

}  // namespace tarnwick::raw
