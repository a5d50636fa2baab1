#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/rng.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <lzf.h>

namespace tarnwick_fixture {
namespace {

bool fits(std::int64_t v, unsigned width) {
    if (width >= 8) return true;
    const std::int64_t limit = std::int64_t{1} << (8 * width - 1);
    return v >= -limit && v < limit;
}

unsigned width_code(unsigned width) {
    switch (width) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: throw std::invalid_argument("run-length width must be 1, 2, 4 or 8");
    }
}

unsigned smallest_width(std::int64_t v) {
    for (unsigned w : {1u, 2u, 4u}) {
        if (fits(v, w)) return w;
    }
    return 8;
}


}  // namespace

ParamsSpec ProfileBlock::params(std::uint64_t offset) const {
    ParamsSpec p;
    p.format_id = 1;
    p.offset = offset;
    p.byte_count = static_cast<std::uint32_t>(bytes.size());
    p.point_count = point_count;
    p.uncompressed_byte_count = uncompressed_byte_count;
    return p;
}

tarnwick::raw::SpectrumParams ProfileBlock::spectrum_params(std::uint64_t offset) const {
    const ParamsSpec p = params(offset);
    return {p.format_id, p.offset, p.byte_count, p.point_count, p.uncompressed_byte_count};
}

RunLengthWriter::RunLengthWriter(double x0, double dx, std::uint32_t marker, std::int32_t start) {
    ByteWriter w;
    w.put(x0).put(dx).put(marker).put(start);
    bytes_ = w.take();
}

RunLengthWriter& RunLengthWriter::item(std::int64_t v) {
    if (!fits(v, width_)) throw std::invalid_argument("run-length item does not fit the width");
    std::uint8_t raw[8];
    std::memcpy(raw, &v, 8);  // little-endian host: the low bytes come first
    bytes_.insert(bytes_.end(), raw, raw + width_);
    return *this;
}

RunLengthWriter& RunLengthWriter::value(std::int64_t v) {
    if (v < 0) throw std::invalid_argument("run-length intensity must not be negative");
    return item(v);
}

RunLengthWriter& RunLengthWriter::control(std::uint64_t skip, unsigned next_width) {
    if (skip >= (std::uint64_t{1} << 61)) throw std::invalid_argument("run-length skip too large");
    const std::uint64_t c = (skip << 2) | width_code(next_width);
    item(static_cast<std::int64_t>(~c));
    width_ = next_width;
    return *this;
}

RunLengthWriter& RunLengthWriter::raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

ProfileBlock run_length_block(double x0, double dx, std::span<const std::int64_t> intensities,
                              const RunLengthOptions& options) {
    const std::size_t n = intensities.size();
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("too many points for a run-length block");
    std::size_t first = 0;
    if (options.start_at_first) {
        while (first < n && intensities[first] == 0) ++first;
    }
    RunLengthWriter writer(x0, dx, options.marker, -static_cast<std::int32_t>(first));
    std::uint64_t zeros = 0;
    const auto switch_to = [&](unsigned next_width) {
        const std::uint64_t c = (zeros << 2) | width_code(next_width);
        if (!fits(~static_cast<std::int64_t>(c), writer.width()))
            writer.control(0, smallest_width(~static_cast<std::int64_t>(c)));
        writer.control(zeros, next_width);
        zeros = 0;
    };
    for (std::size_t i = first; i < n; ++i) {
        const std::int64_t v = intensities[i];
        if (v < 0) throw std::invalid_argument("run-length intensity must not be negative");
        if (v == 0 && options.skip_zeros) {
            ++zeros;
            continue;
        }
        const unsigned need = v == 0 ? writer.width() : smallest_width(v);
        if (zeros > 0 || need != writer.width()) switch_to(need);
        writer.value(v);
    }
    // Trailing zeros need no items: points nothing writes stay zero.
    ProfileBlock block;
    block.bytes = writer.take();
    block.point_count = static_cast<std::uint32_t>(n);
    block.uncompressed_byte_count = static_cast<std::uint32_t>(16 + 4 * n);
    return block;
}

Bytes lzf_literal_bytes(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + data.size() / 32 + 1);
    for (std::size_t i = 0; i < data.size(); i += 32) {
        const std::size_t run = std::min<std::size_t>(32, data.size() - i);
        out.push_back(static_cast<std::uint8_t>(run - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + run));
    }
    return out;
}

Bytes lzf_compress_bytes(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    if (data.size() > std::numeric_limits<unsigned>::max() / 2)
        throw std::invalid_argument("too much data for lzf_compress");
    Bytes out(data.size() + data.size() / 16 + 64);
    const unsigned size = lzf_compress(data.data(), static_cast<unsigned>(data.size()), out.data(),
                                       static_cast<unsigned>(out.size()));
    if (size == 0) return lzf_literal_bytes(data);
    out.resize(size);
    return out;
}

Bytes profile_array_bytes(double x0, double dx, std::span<const std::int32_t> intensities,
                          std::size_t tail) {
    ByteWriter w;
    w.put(x0).put(dx);
    for (std::int32_t v : intensities) w.put(v);
    w.zeros(tail);
    return w.take();
}

ProfileBlock lzf_profile_block(double x0, double dx, std::span<const std::int32_t> intensities,
                               std::size_t tail) {
    const Bytes raw = profile_array_bytes(x0, dx, intensities, tail);
    ProfileBlock block;
    block.bytes = lzf_compress_bytes(raw);
    block.point_count = static_cast<std::uint32_t>(intensities.size());
    block.uncompressed_byte_count = static_cast<std::uint32_t>(raw.size());
    return block;
}

Bytes peak_block_format2(std::span<const double> flight_times, std::span<const float> intensities) {
    if (flight_times.size() != intensities.size()) throw std::invalid_argument("peak arrays differ in length");
    ByteWriter w;
    for (double t : flight_times) w.put(t);
    for (float v : intensities) w.put(v);
    return w.take();
}

Bytes peak_block_format3(std::span<const double> mz, std::span<const float> intensities) {
    if (mz.size() != intensities.size()) throw std::invalid_argument("peak arrays differ in length");
    ByteWriter w;
    for (std::size_t k = 0; k < mz.size(); ++k) w.put(mz[k]).put(intensities[k]);
    return w.take();
}

std::vector<std::int32_t> RealisticProfile::intensities32() const {
    std::vector<std::int32_t> out(intensities.size());
    for (std::size_t i = 0; i < intensities.size(); ++i)
        out[i] = static_cast<std::int32_t>(std::min<std::int64_t>(intensities[i], 0x7FFFFFFF));
    return out;
}

RealisticProfile realistic_profile(std::size_t points, std::uint64_t seed) {
    RealisticProfile profile;
    std::vector<std::int64_t>& v = profile.intensities;
    v.assign(points, 0);
    Rng rng(seed);
    const std::int64_t n = static_cast<std::int64_t>(points);

    // Alternating stretches: empty flight-time ranges (zeros, skipped in run-length form) and
    // noisy baseline, mostly one-byte counts with some two-byte ones.
    for (std::int64_t i = 0; i < n;) {
        if (rng.unit() < 0.15) {
            i += rng.between(1, 30);
            continue;
        }
        const std::int64_t end = std::min(n, i + rng.between(4, 60));
        const bool raised = rng.unit() < 0.85;
        for (; i < end; ++i) {
            if (rng.unit() < 0.06) continue;  // an isolated empty sample
            v[static_cast<std::size_t>(i)] = raised ? rng.between(90, 1500) : rng.between(1, 120);
        }
    }

    // Peaks: Lorentzian shapes (plain arithmetic, so the values are exact everywhere) with heights
    // spread towards the low end, the tallest near 150000 counts.
    const std::int64_t peaks = std::max<std::int64_t>(1, n / 400);
    for (std::int64_t p = 0; p < peaks; ++p) {
        const double u = rng.unit();
        const double height = 200.0 + u * u * u * u * 150000.0;
        const double half_width = 1.0 + 2.5 * rng.unit();
        const std::int64_t centre = rng.between(0, n - 1);
        const std::int64_t reach = static_cast<std::int64_t>(6 * half_width) + 1;
        for (std::int64_t j = std::max<std::int64_t>(0, centre - reach);
             j <= std::min(n - 1, centre + reach); ++j) {
            const double d = static_cast<double>(j - centre) / half_width;
            v[static_cast<std::size_t>(j)] += static_cast<std::int64_t>(height / (1.0 + d * d) + 0.5);
        }
    }
    return profile;
}

std::array<double, 10> realistic_calibration_coefficients() {
    return {0.000572828777461133, 1017.4063219081,       19573.4992527375,
            93949.2315149798,     0.0194084226842458,    -1.59817794359326E-06,
            3.21261224707076E-11, -3.5241336728705E-21,  2.07715767354812E-50,
            -1.99149674726875E-55};
}

}  // namespace tarnwick_fixture
