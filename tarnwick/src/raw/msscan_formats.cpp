#include "tarnwick/raw/msscan_formats.hpp"

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw {
namespace {

constexpr std::size_t kTableStart = 92;
constexpr std::size_t kEntrySize = 20;
constexpr std::size_t kFormatAxisSize = 24;
// Far beyond what instruments write (two formats of two to four axes); a table claiming more
// is not a table.
constexpr std::uint32_t kMaxFormats = 256;
constexpr std::uint32_t kMaxAxes = 64;

}  // namespace

Result<FormatTable> parse_format_table(std::span<const std::uint8_t> file) {
    if (file.size() < kTableStart) return parse_error("MSScan.bin too small for header");
    const std::uint8_t* p = file.data();
    const std::uint64_t end = load_le<std::uint32_t>(p + 88);
    if (end > file.size()) return parse_error("MSScan.bin truncated header");

    FormatTable table;
    table.blocks_per_record = load_le<std::uint32_t>(p + 76);
    const std::uint32_t count = load_le<std::uint32_t>(p + 80);
    if (count > kMaxFormats)
        return parse_error(cat("MSScan.bin claims ", count, " spectrum formats; at most ", kMaxFormats, " are read"));
    std::uint64_t at = kTableStart;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + kEntrySize > end)
            return parse_error(cat("MSScan.bin spectrum format ", i, " of ", count,
                                   " runs past the record area at ", end));
        SpectrumFormat format;
        format.id = load_le<std::uint32_t>(p + at);
        format.kind = load_le<std::uint32_t>(p + at + 4);
        format.compression = load_le<std::uint32_t>(p + at + 8);
        format.w3 = load_le<std::uint32_t>(p + at + 12);
        const std::uint64_t axes = load_le<std::uint32_t>(p + at + 16);
        at += kEntrySize;
        if (axes > kMaxAxes)
            return parse_error(cat("MSScan.bin spectrum format ", format.id, " claims ", axes,
                                   " axes; at most ", kMaxAxes, " are read"));
        if (axes * kFormatAxisSize > end - at)
            return parse_error(cat("MSScan.bin spectrum format ", format.id, " has ", axes,
                                   " axes, more than the header holds"));
        format.axes.reserve(static_cast<std::size_t>(axes));
        for (std::uint64_t a = 0; a < axes; ++a, at += kFormatAxisSize) {
            FormatAxis axis;
            axis.number = load_le<std::uint32_t>(p + at);
            axis.unit = load_le<std::uint32_t>(p + at + 4);
            axis.scale = load_le<double>(p + at + 8);
            axis.data_type = load_le<std::uint32_t>(p + at + 16);
            axis.w5 = load_le<std::uint32_t>(p + at + 20);
            format.axes.push_back(axis);
        }
        if (find_format(table.formats, format.id))
            return parse_error(cat("MSScan.bin lists spectrum format ", format.id, " twice"));
        table.formats.push_back(std::move(format));
    }
    if (at != end)
        return parse_error(cat("MSScan.bin spectrum-format table ends at ", at,
                               ", not where the record area starts (", end, ")"));
    return table;
}

const SpectrumFormat* find_format(std::span<const SpectrumFormat> formats, std::uint32_t id) noexcept {
    for (const SpectrumFormat& f : formats)
        if (f.id == id) return &f;
    return nullptr;
}

bool has_flight_time_axis(const SpectrumFormat& format) noexcept {
    return !format.axes.empty() && format.axes.front().unit == format_code::kFlightTime;
}

}  // namespace tarnwick::raw
