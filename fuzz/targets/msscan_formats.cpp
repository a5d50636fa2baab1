// The spectrum-format table of an MSScan.bin header. On success: the header words and every
// entry exactly as stored, ids unique, the entries back to back from byte 92 to the start of the
// record area, their counts within the named limits; and check_format accepts an entry exactly
// when its codes are the known ones (file kind, compression, data types, axis forms with only X
// sampled, X unit, scale 1, a float64 X where it is sampled, int32 intensities run-length
// compressed). Allocation stays within what the table's bytes describe.
// Input: the whole file.
// libFuzzer: -max_len=4096
// Brief run: 3 seconds
#include <algorithm>
#include <cstdint>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/msscan_formats.hpp"
#include "tarnwick/raw/spectrum_block.hpp"

namespace {

using tarnwick::raw::load_le;
using tarnwick::raw::SpectrumFormat;
namespace code = tarnwick::raw::format_code;

bool known_type(std::uint32_t t) { return t == code::kInt32 || t == code::kFloat32 || t == code::kFloat64; }

// What check_format must accept, written out independently of it.
bool decodable(const SpectrumFormat& f) {
    if (f.kind != code::kProfileFile && f.kind != code::kPeakFile) return false;
    const bool compressed = f.compression == code::kRunLength || f.compression == code::kLzf;
    if (!compressed && f.compression != code::kUncompressed) return false;
    if (f.axes.size() < 2) return false;
    for (std::size_t i = 0; i < f.axes.size(); ++i) {
        const auto& a = f.axes[i];
        if (!known_type(a.data_type)) return false;
        // Explicit arrays on every axis; the X axis may be sampled instead.
        if (a.w5 != code::kExplicitAxis && !(i == 0 && a.w5 == code::kSampledAxis)) return false;
    }
    if (f.axes[0].unit != code::kFlightTime && f.axes[0].unit != code::kMz) return false;
    if (f.axes[0].scale != 1.0 || f.axes[1].scale != 1.0) return false;
    // A sampled X (every compressed profile's) is float64; run-length intensities are int32.
    const bool sampled = compressed || f.axes[0].w5 == code::kSampledAxis;
    if (sampled && f.axes[0].data_type != code::kFloat64) return false;
    return f.compression != code::kRunLength || f.axes[1].data_type == code::kInt32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [result, largest] = fuzz::watched([&] { return tarnwick::raw::parse_format_table({data, size}); });
    FUZZ_CHECK(largest <= std::max<std::size_t>(4 * size, fuzz::kSmallAllocation), "allocated ", largest,
               " bytes for ", size);
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        return 0;
    }
    FUZZ_CHECK(size >= 92, "a table from ", size, " bytes");
    const std::uint32_t end = load_le<std::uint32_t>(data + 88);
    FUZZ_CHECK(result->blocks_per_record == load_le<std::uint32_t>(data + 76), "blocks per record");
    FUZZ_CHECK(result->formats.size() == load_le<std::uint32_t>(data + 80), result->formats.size(), " formats");
    FUZZ_CHECK(result->formats.size() <= 256, result->formats.size(), " formats");
    std::size_t at = 92;
    for (std::size_t i = 0; i < result->formats.size(); ++i) {
        const SpectrumFormat& f = result->formats[i];
        FUZZ_CHECK(at + 20 <= end, "format ", i, " at ", at, " runs past ", end);
        const std::uint8_t* p = data + at;
        FUZZ_CHECK(f.id == load_le<std::uint32_t>(p) && f.kind == load_le<std::uint32_t>(p + 4) &&
                       f.compression == load_le<std::uint32_t>(p + 8) && f.w3 == load_le<std::uint32_t>(p + 12) &&
                       f.axes.size() == load_le<std::uint32_t>(p + 16),
                   "format ", i, " words");
        FUZZ_CHECK(f.axes.size() <= 64, "format ", i, " has ", f.axes.size(), " axes");
        at += 20;
        for (std::size_t a = 0; a < f.axes.size(); ++a, at += 24) {
            FUZZ_CHECK(at + 24 <= end, "axis ", a, " of format ", i, " runs past ", end);
            const auto& axis = f.axes[a];
            const std::uint8_t* q = data + at;
            FUZZ_CHECK(axis.number == load_le<std::uint32_t>(q) && axis.unit == load_le<std::uint32_t>(q + 4) &&
                           fuzz::same_bits(axis.scale, load_le<double>(q + 8)) &&
                           axis.data_type == load_le<std::uint32_t>(q + 16) && axis.w5 == load_le<std::uint32_t>(q + 20),
                       "axis ", a, " of format ", i);
        }
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(result->formats[j].id != f.id, "format id ", f.id, " twice");
        FUZZ_CHECK(tarnwick::raw::find_format(result->formats, f.id) == &f, "find_format ", f.id);
        const auto checked = tarnwick::raw::check_format(f);
        FUZZ_CHECK(checked.has_value() == decodable(f), "check_format ", checked ? "accepts" : "refuses", " format ",
                   f.id, " ", checked ? std::string() : checked.error().message());
        FUZZ_CHECK(tarnwick::raw::has_flight_time_axis(f) == (!f.axes.empty() && f.axes[0].unit == code::kFlightTime),
                   "flight-time axis of format ", f.id);
    }
    FUZZ_CHECK(at == end, "the table ends at ", at, ", the record area starts at ", end);
    return 0;
}
