/*
 * Decodes two kinds of binary device file: one listing signals, the other holding their sampled
 * data. decode_descriptions walks its bytes with a Cursor and yields one SignalDescription per
 * record. A caller then passes one of these, with the bytes of the data file, to decode_trace,
 * which uses its offset and point count to find the block and build times in seconds beside the
 * values. Both check the device file header first and return malformed input as an error; no state
 * is kept between calls.
 */
#include "tarnwick/raw/signal_trace.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/device_file.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::signal_trace {
namespace {

using device_file::Cursor;

constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kBlockAxisSize = 16;  // first time, step

// Passes the error of a step on, or drops its value: the record's fields the reader has no use for.
#define TRY_SKIP(expr)                                                       \
    do {                                                                     \
        if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error())); \
    } while (0)

// Fields are read strictly in stored order, because each read moves the cursor to the next one.
// Even an unused field must be consumed, or all later fields and records would be read from the
// wrong place.
Result<SignalDescription> read_record(Cursor& cursor, std::uint32_t index) {
    const std::string what = cat("signal ", index);
    SignalDescription signal;
    // Taken before the first read, so that the error for an empty letter gives the start of the
    // record.
    const std::size_t at = cursor.position();
    auto letter = cursor.text(cat(what, " letter"));
    if (!letter) return std::unexpected(std::move(letter.error()));
    if (letter->empty()) return parse_error(cat(what, " at offset ", at, " has no letter"));
    auto name = cursor.text(cat(what, " name"));
    if (!name) return std::unexpected(std::move(name.error()));
    TRY_SKIP(cursor.u32(what));
    auto offset = cursor.u64(cat(what, " offset"));
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto count = cursor.u32(cat(what, " point count"));
    if (!count) return std::unexpected(std::move(count.error()));
    TRY_SKIP(cursor.u32(what));
    TRY_SKIP(cursor.u32(what));
    TRY_SKIP(device_file::read_axis(cursor, cat(what, " time axis")));
    TRY_SKIP(cursor.u32(what));
    // Of the two axes only this one is kept, and only for its unit; the time axis comes from the
    // data block itself in decode_trace.
    auto values = device_file::read_axis(cursor, cat(what, " value axis"));
    if (!values) return std::unexpected(std::move(values.error()));
    TRY_SKIP(cursor.u32(what));
    signal.letter = std::move(*letter);
    signal.name = std::string(xml::trim(*name));
    signal.unit = std::string(xml::trim(values->unit));
    signal.offset = *offset;
    signal.point_count = *count;
    return signal;
}

#undef TRY_SKIP

}  // namespace

Result<std::vector<SignalDescription>> decode_descriptions(std::span<const std::uint8_t> cd) {
    if (auto header = device_file::check_header(cd, device_file::Kind::SignalDescriptions); !header)
        return std::unexpected(std::move(header.error()));
    Cursor cursor(cd, device_file::kHeaderSize);
    auto version = cursor.u32("format version");
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version != kVersion) return parse_error(cat("format version ", *version, " is not supported"));
    if (auto skipped = cursor.u32("header"); !skipped) return std::unexpected(std::move(skipped.error()));
    auto count = cursor.u32("signal count");
    if (!count) return std::unexpected(std::move(count.error()));
    // A record takes at least 74 bytes (empty texts, units by code): the count is checked against
    // the file before anything is reserved for it.
    constexpr std::size_t kMinRecord = 1 + 1 + 4 + 8 + 4 + 8 + 20 + 4 + 20 + 4;
    // With 200 bytes left, 200 / 74 gives 2, so a count of 3 is refused.
    if (*count > cursor.remaining() / kMinRecord)
        return parse_error(cat("signal count ", *count, " does not fit in the ", cd.size(), "-byte file"));
    std::vector<SignalDescription> signals;
    signals.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto signal = read_record(cursor, i);
        if (!signal) return std::unexpected(std::move(signal.error()));
        signals.push_back(std::move(*signal));
    }
    // The records must use up the input exactly; leftover bytes mean that the count or the record
    // layout does not match the file.
    if (cursor.remaining() != 0)
        return parse_error(cat(cursor.remaining(), " bytes follow the last signal at offset ", cursor.position()));
    return signals;
}

Result<Trace> decode_trace(std::span<const std::uint8_t> cg, const SignalDescription& signal) {
    if (auto header = device_file::check_header(cg, device_file::Kind::SignalData); !header)
        return std::unexpected(std::move(header.error()));
    const std::uint64_t n = signal.point_count;
    const std::uint64_t size = cg.size();
    // The order matters: the subtractions are unsigned and would wrap if the offset were past the
    // end or fewer than 16 bytes followed it. With 56 bytes from the offset, (56 - 16) / 8 allows
    // 5 points.
    if (signal.offset < device_file::kHeaderSize || signal.offset > size ||
        size - signal.offset < kBlockAxisSize || (size - signal.offset - kBlockAxisSize) / 8 < n)
        return parse_error(cat("signal ", tarnwick::quoted(signal.letter), ": block of ", n, " points at offset ",
                               signal.offset, " does not lie within the ", size, "-byte file"));
    const std::uint8_t* block = cg.data() + signal.offset;
    const double first = load_le<double>(block);
    const double step = load_le<double>(block + 8);
    // The step must be positive only when there is a second point to place; with none or one, any
    // finite step passes.
    if (!std::isfinite(first) || !std::isfinite(step) || (n > 1 && !(step > 0)))
        return parse_error(cat("signal ", tarnwick::quoted(signal.letter), ": time axis from ", float_text(first),
                               " min in steps of ", float_text(step), " min does not ascend"));
    Trace trace;
    trace.time_sec.resize(n);
    trace.values.resize(n);
    // Each time is computed from its index, not by repeated adding, so rounding errors do not
    // build up. The axis is in minutes: first 0.5 and step 0.25 put point 2 at 1.0 min, stored as
    // 60 s.
    for (std::uint64_t i = 0; i < n; ++i) trace.time_sec[i] = (first + step * static_cast<double>(i)) * 60.0;
    // Little-endian f64 on a little-endian host (bytes.hpp): the values are the bytes as they are.
    if (n) std::memcpy(trace.values.data(), block + kBlockAxisSize, n * sizeof(double));
    return trace;
}

}  // namespace tarnwick::raw::signal_trace
