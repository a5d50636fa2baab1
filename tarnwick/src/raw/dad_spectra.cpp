/*
 * Decodes spectra that are split over two buffers: an index of fixed-size records, and a data
 * buffer holding one block per record. decode_index yields the value unit and a list of
 * SpectrumEntry; an entry then goes to decode_spectrum with the whole data buffer, which runs
 * check_place before it cuts out the block for decode_block. First wavelength and step stand in
 * both the record and the block, and values are copied only if the two agree. Failures come back
 * as Result errors.
 */
#include "tarnwick/raw/dad_spectra.hpp"

#include <cmath>
#include <cstring>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/device_file.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::dad_spectra {
namespace {

constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kSpectrumAxisSize = 16;  // first wavelength, step

// The header's fields up to the end of its axis descriptions; its end, or an error.
Result<std::pair<std::string, std::size_t>> read_header(std::span<const std::uint8_t> sd, std::uint32_t& offset,
                                                        std::uint32_t& count) {
    // Starts right behind the common header, whose length decode_index has checked. The fields
    // must be read in file order, since each read is what moves the cursor to the next one.
    device_file::Cursor cursor(sd, device_file::kHeaderSize);
    auto version = cursor.u32("format version");
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version != kVersion) return parse_error(cat("format version ", *version, " is not supported"));
    if (auto v = cursor.u32("header"); !v) return std::unexpected(std::move(v.error()));
    auto first = cursor.u32("record offset");
    if (!first) return std::unexpected(std::move(first.error()));
    auto n = cursor.u32("record count");
    if (!n) return std::unexpected(std::move(n.error()));
    // These two f64 and four u32 are read only to step over their 32 bytes; leaving one out would
    // shift the axis descriptions that follow.
    for (int i = 0; i < 2; ++i)
        if (auto v = cursor.f64("wavelength range"); !v) return std::unexpected(std::move(v.error()));
    for (int i = 0; i < 4; ++i)
        if (auto v = cursor.u32("header"); !v) return std::unexpected(std::move(v.error()));
    // Its content is dropped, but it has to be parsed: an axis with an inline unit text varies in
    // length.
    if (auto axis = device_file::read_axis(cursor, "wavelength axis"); !axis)
        return std::unexpected(std::move(axis.error()));
    if (auto v = cursor.u32("header"); !v) return std::unexpected(std::move(v.error()));
    auto values = device_file::read_axis(cursor, "value axis");
    if (!values) return std::unexpected(std::move(values.error()));
    if (auto v = cursor.u32("header"); !v) return std::unexpected(std::move(v.error()));
    // The outputs are set only after every read has succeeded.
    offset = *first;
    count = *n;
    return std::pair{std::string(xml::trim(values->unit)), cursor.position()};
}

}  // namespace

Result<SpectrumIndex> decode_index(std::span<const std::uint8_t> sd) {
    if (auto header = device_file::check_header(sd, device_file::Kind::SpectrumIndex); !header)
        return std::unexpected(std::move(header.error()));
    std::uint32_t offset = 0, count = 0;
    auto header = read_header(sd, offset, count);
    if (!header) return std::unexpected(std::move(header.error()));
    if (offset < header->second)
        return parse_error(cat("records at offset ", offset, " start inside the header, which ends at ", header->second));
    // The offset test comes first so that the subtraction cannot wrap, and dividing avoids a
    // product that could overflow. With 250 bytes left and records of, say, 100 bytes, 250 / 100 =
    // 2, so a count of 3 fails. It also bounds the count before the resize below.
    if (offset > sd.size() || (sd.size() - offset) / kRecordSize < count)
        return parse_error(cat(count, " records of ", kRecordSize, " bytes at offset ", offset,
                               " do not fit in the ", sd.size(), "-byte file"));
    SpectrumIndex index;
    index.unit = std::move(header->first);
    index.spectra.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Fields sit at fixed byte positions in the record; bytes 0 to 3 and 28 to 31 are passed
        // over.
        const std::uint8_t* r = sd.data() + offset + std::size_t{i} * kRecordSize;
        SpectrumEntry& e = index.spectra[i];
        e.time_min = load_le<double>(r + 4);
        e.mean = load_le<double>(r + 12);
        e.step_nm = load_le<double>(r + 20);
        e.offset = load_le<std::uint64_t>(r + 32);
        e.byte_count = load_le<std::uint32_t>(r + 40);
        e.wavelength_count = load_le<std::uint32_t>(r + 44);
        e.first_nm = load_le<double>(r + 48);
        e.last_nm = load_le<double>(r + 56);
        e.first_value = load_le<double>(r + 64);
        e.last_value = load_le<double>(r + 72);
        // Offset and sizes are left to check_place, first_nm and step_nm to decode_block.
        if (!std::isfinite(e.time_min))
            return parse_error(cat("spectrum ", i, ": time ", float_text(e.time_min), " is not finite"));
    }
    return index;
}

Result<void> decode_spectrum(std::span<const std::uint8_t> sp, const SpectrumEntry& entry, std::span<double> out) {
    if (auto header = device_file::check_header(sp, device_file::Kind::SpectrumData); !header)
        return std::unexpected(std::move(header.error()));
    if (out.size() != entry.wavelength_count)
        return parse_error(cat("spectrum of ", entry.wavelength_count, " values into ", out.size()));
    // Must precede subspan, whose behaviour is undefined for a range outside the buffer.
    if (auto placed = check_place(entry, sp.size()); !placed) return placed;
    return decode_block(sp.subspan(entry.offset, entry.byte_count), entry, out);
}

Result<void> check_place(const SpectrumEntry& entry, std::uint64_t size) {
    const std::uint64_t m = entry.wavelength_count;
    // The first test keeps the unsigned subtraction from wrapping. A block of 40 bytes has room
    // for (40 - 16) / 8 = 3 values, so a count of 4 fails; spare bytes are allowed.
    if (entry.byte_count < kSpectrumAxisSize || (entry.byte_count - kSpectrumAxisSize) / 8 < m)
        return parse_error(cat("spectrum of ", entry.byte_count, " bytes cannot hold ", m, " values"));
    // Compared by subtraction, because offset + byte_count could wrap around 64 bits and seem to
    // fit.
    if (entry.offset < device_file::kHeaderSize || entry.offset > size || size - entry.offset < entry.byte_count)
        return parse_error(cat("spectrum of ", entry.byte_count, " bytes at offset ", entry.offset,
                               " does not lie within the ", size, "-byte file"));
    return {};
}

Result<void> decode_block(std::span<const std::uint8_t> bytes, const SpectrumEntry& entry, std::span<double> out) {
    const std::uint64_t m = entry.wavelength_count;
    if (out.size() != m) return parse_error(cat("spectrum of ", m, " values into ", out.size()));
    // This function can be called without check_place, so it tests the sizes itself before
    // touching the bytes.
    if (bytes.size() != entry.byte_count)
        return parse_error(cat("block of ", bytes.size(), " bytes for a spectrum of ", entry.byte_count, " bytes"));
    if (entry.byte_count < kSpectrumAxisSize || (entry.byte_count - kSpectrumAxisSize) / 8 < m)
        return parse_error(cat("spectrum of ", entry.byte_count, " bytes cannot hold ", m, " values"));
    const std::uint8_t* block = bytes.data();
    const double first = load_le<double>(block);
    const double step = load_le<double>(block + 8);
    if (!std::isfinite(first) || !std::isfinite(step) || !(step > 0))
        return parse_error(cat("spectrum at offset ", entry.offset, ": wavelengths from ", float_text(first),
                               " nm in steps of ", float_text(step), " nm do not ascend"));
    // Exact comparison is meant to hold here: both sides are stored doubles, with no arithmetic
    // between them.
    if (first != entry.first_nm || step != entry.step_nm)
        return parse_error(cat("spectrum at offset ", entry.offset, ": wavelengths from ", float_text(first),
                               " nm in steps of ", float_text(step), " nm where its record says ",
                               float_text(entry.first_nm), " nm in steps of ", float_text(entry.step_nm), " nm"));
    // Little-endian f64 on a little-endian host (bytes.hpp): the values are the bytes as they are.
    if (m) std::memcpy(out.data(), block + kSpectrumAxisSize, m * sizeof(double));
    return {};
}

}  // namespace tarnwick::raw::dad_spectra
