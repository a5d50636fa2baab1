#include "tarnwick/raw/spectrum_block.hpp"

#include "fenbrook_core/array_pool.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {

namespace code = format_code;

std::uint32_t data_type_width(std::uint32_t data_type) noexcept {
    return data_type == code::kFloat64 ? 8 : 4;  // int32 and float32: 4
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

Peaks sampled_peaks(ProfileSamples samples, const SpectrumFormat& format, const TofCalibration* calibration) {
    Peaks peaks;
    const std::size_t n = samples.intensity.size();
    peaks.intensity = std::move(samples.intensity);
    peaks.mz = fenbrook_core::new_array<double>(n);
    if (has_flight_time_axis(format)) {
        calibration->mz_axis(samples.x0, samples.dx, n, peaks.mz.data());
    } else {
        double* mz = peaks.mz.data();
        for (std::size_t i = 0; i < n; ++i) mz[i] = static_cast<double>(i) * samples.dx + samples.x0;
    }
    return peaks;
}

Result<Peaks> axis_arrays(std::span<const std::uint8_t> block, std::uint64_t n, const SpectrumFormat& format,
                          const TofCalibration* calibration) {
    std::uint64_t per_point = 0;
    for (const FormatAxis& axis : format.axes) per_point += data_type_width(axis.data_type);
    if (block.size() / per_point < n)
        return parse_error(cat("spectrum format ", format.id, " block of ", block.size(),
                               " bytes is too short for ", n, " points of ", per_point, " bytes"));
    const std::uint32_t x_type = format.axes[0].data_type;
    const std::uint32_t y_type = format.axes[1].data_type;
    Peaks peaks;
    peaks.mz = fenbrook_core::new_array<double>(static_cast<std::size_t>(n));
    peaks.intensity = fenbrook_core::new_array<float>(static_cast<std::size_t>(n));
    double* mz = peaks.mz.data();
    float* intensity = peaks.intensity.data();
    const std::size_t count = static_cast<std::size_t>(n);
    if (has_flight_time_axis(format))
        convert(block.data(), count, x_type, [&](std::size_t i, double t) { mz[i] = calibration->mz(t); });
    else
        convert(block.data(), count, x_type, [&](std::size_t i, double x) { mz[i] = x; });
    const std::uint8_t* y = block.data() + count * data_type_width(x_type);
    if (y_type == code::kFloat32) {
        for (std::size_t i = 0; i < count; ++i) intensity[i] = load_le<float>(y + 4 * i);  // bit for bit
    } else {
        convert(y, count, y_type, [&](std::size_t i, double v) { intensity[i] = static_cast<float>(v); });
    }
    return peaks;
}

}  // namespace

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
        const std::uint32_t t = f.axes[i].data_type;
        if (t != code::kInt32 && t != code::kFloat32 && t != code::kFloat64)
            return parse_error(cat("spectrum format ", f.id, " axis ", i + 1, " has data type ", t,
                                   ", which is not understood"));
    }
    if (f.axes[0].unit != code::kFlightTime && f.axes[0].unit != code::kMz)
        return parse_error(
            cat("spectrum format ", f.id, " has an X axis of unit ", f.axes[0].unit, ", which is not understood"));
    for (std::size_t i = 0; i < 2; ++i)
        if (f.axes[i].scale != 1.0)
            return parse_error(cat("spectrum format ", f.id, " axis ", i + 1, " has scale ",
                                   float_text(f.axes[i].scale), "; only 1 is understood"));
    if (f.compression != code::kUncompressed &&
        (f.axes[0].data_type != code::kFloat64 || f.axes[1].data_type != code::kInt32))
        return parse_error(cat("spectrum format ", f.id,
                               " compresses a profile whose axes are not float64 X and int32 intensity"));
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
    if (format.compression == code::kUncompressed) return axis_arrays(block, n, format, calibration);

    Result<ProfileSamples> samples = [&]() -> Result<ProfileSamples> {
        if (format.compression == code::kRunLength) return decode_run_length_samples(block, n);
        if (!params.uncompressed_byte_count) return parse_error("Missing UncompressedByteCount for profile block");
        return decode_lzf_samples(block, n, *params.uncompressed_byte_count);
    }();
    if (!samples) return std::unexpected(std::move(samples.error()));
    return sampled_peaks(std::move(*samples), format, calibration);
}

}  // namespace tarnwick::raw
