/*
 * Reads what device files have in common: the kind number at the start, and little-endian fields
 * fetched through a bounds-checked cursor. check_header confirms length and kind; a Cursor then
 * hands out the fields one after another, with take as the single place here that tests the bounds
 * and advances. read_axis builds a whole axis description from such reads.
 */
#include "tarnwick/raw/device_file.hpp"

#include <string>

#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"

namespace tarnwick::raw::device_file {

Result<void> check_header(std::span<const std::uint8_t> bytes, Kind kind) {
    // Has to come before the kind is loaded, which reads the first bytes unchecked.
    if (bytes.size() < kHeaderSize)
        return parse_error(cat("file of ", bytes.size(), " bytes is shorter than the ", kHeaderSize, "-byte header"));
    const auto found = load_le<std::uint16_t>(bytes.data());
    if (found != static_cast<std::uint16_t>(kind))
        return parse_error(cat("file kind ", found, " where ", static_cast<std::uint16_t>(kind), " was expected"));
    return {};
}

// Comparing with what remains avoids an overflowing sum. On failure the position stays put; on
// success the pointer leads into the buffer itself, which must outlive it.
Result<const std::uint8_t*> Cursor::take(std::size_t count, std::string_view what) {
    if (count > remaining())
        return parse_error(cat(what, " at offset ", position_, " needs ", count, " bytes but the file has ",
                               remaining(), " left"));
    const std::uint8_t* at = bytes_.data() + position_;
    position_ += count;
    return at;
}

Result<std::uint32_t> Cursor::u32(std::string_view what) {
    auto at = take(4, what);
    if (!at) return std::unexpected(std::move(at.error()));
    return load_le<std::uint32_t>(*at);
}

Result<std::uint64_t> Cursor::u64(std::string_view what) {
    auto at = take(8, what);
    if (!at) return std::unexpected(std::move(at.error()));
    return load_le<std::uint64_t>(*at);
}

Result<double> Cursor::f64(std::string_view what) {
    auto at = take(8, what);
    if (!at) return std::unexpected(std::move(at.error()));
    return load_le<double>(*at);
}

// One length byte, then that many bytes of UTF-8, so at most 255. A 3 followed by "mAU" moves the
// cursor by 4.
Result<std::string> Cursor::text(std::string_view what) {
    const std::size_t start = position_;
    auto length = take(1, what);
    if (!length) return std::unexpected(std::move(length.error()));
    auto at = take(**length, what);
    if (!at) return std::unexpected(std::move(at.error()));
    std::string text(reinterpret_cast<const char*>(*at), **length);
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Step step = utf8::decode(text, i);
        if (!step.valid) return parse_error(cat(what, " at offset ", start, " is not UTF-8: ", tarnwick::quoted(text)));
        i += step.length;
    }
    return text;
}

Result<Axis> read_axis(Cursor& cursor, std::string_view what) {
    Axis axis;
    auto role = cursor.u32(what);
    if (!role) return std::unexpected(std::move(role.error()));
    auto code = cursor.u32(what);
    if (!code) return std::unexpected(std::move(code.error()));
    axis.role = *role;
    axis.unit_code = *code;
    // Code 0 means that the unit is spelled out in the file, so the axis size varies: 20 bytes
    // with a code, 23 with the inline text "nm".
    if (*code == 0) {
        auto unit = cursor.text(cat(what, " unit"));
        if (!unit) return std::unexpected(std::move(unit.error()));
        axis.unit = std::move(*unit);
    } else {
        // An unknown code leaves the unit empty and is not an error.
        axis.unit = unit_of_code(*code);
    }
    // The scale and the storage type: the same in every file seen, and not needed to read it.
    if (auto scale = cursor.f64(what); !scale) return std::unexpected(std::move(scale.error()));
    if (auto type = cursor.u32(what); !type) return std::unexpected(std::move(type.error()));
    return axis;
}

// The views point to string literals, so they stay valid for the whole run.
std::string_view unit_of_code(std::uint32_t code) noexcept {
    switch (code) {
        case 2: return "min";
        case 4: return "nm";
        case 10: return "mAU";
        default: return {};
    }
}

}  // namespace tarnwick::raw::device_file
