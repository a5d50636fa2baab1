// What the device files of a folder share: the LC modules' signal files (<device>.cd + .cg), the
// diode-array detector's spectra (.sd + .sp) and the MS instrument's actuals
// (MSPeriodicActuals.bin). Every one of them starts with the same 68-byte header:
//   0   u16  the kind of file (kSignalDescriptions, kSignalData, kSpectrumIndex, kSpectrumData,
//            kPeriodicActuals)
//   2   66 bytes, zero in every file seen, not read
// All numbers are little-endian and unaligned, floats IEEE 754 doubles.
//
// The descriptions (.cd, .sd) describe their axes with one small structure each:
//   u32  role (1 for the time or wavelength axis, 2 for the values)
//   u32  unit code: 0 = the unit follows as text; 2 minutes, 4 nm, 10 mAU as seen
//   [u8 length + that many bytes of UTF-8: the unit, only with unit code 0]
//   f64  scale (1 in every file seen; not applied)
//   u32  storage type (6 = f64 in every file seen)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::device_file {

inline constexpr std::size_t kHeaderSize = 68;

enum class Kind : std::uint16_t {
    SignalDescriptions = 0x0200,  // .cd
    SignalData = 0x0201,          // .cg
    SpectrumIndex = 0x0202,       // .sd
    SpectrumData = 0x0203,        // .sp
    PeriodicActuals = 0x0109,     // MSPeriodicActuals.bin
};

// Refuses a file shorter than the header or of another kind, naming both codes.
Result<void> check_header(std::span<const std::uint8_t> bytes, Kind kind);

// Bounds-checked reads at a moving position; every read that would run past the end fails with
// a message naming what was read and where.
class Cursor {
public:
    Cursor(std::span<const std::uint8_t> bytes, std::size_t position) noexcept
        : bytes_(bytes), position_(position) {}

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept {
        return position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    }

    Result<std::uint32_t> u32(std::string_view what);
    Result<std::uint64_t> u64(std::string_view what);
    Result<double> f64(std::string_view what);
    // A u8 length and that many bytes, which must be well-formed UTF-8.
    Result<std::string> text(std::string_view what);

private:
    Result<const std::uint8_t*> take(std::size_t count, std::string_view what);

    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
};

struct Axis {
    std::uint32_t role = 0;
    std::uint32_t unit_code = 0;
    std::string unit;  // the text for unit code 0, the known name of a code, else empty
};

Result<Axis> read_axis(Cursor& cursor, std::string_view what);

// The unit a code stands for: "min", "nm", "mAU"; empty for one not seen yet.
std::string_view unit_of_code(std::uint32_t code) noexcept;

}  // namespace tarnwick::raw::device_file
