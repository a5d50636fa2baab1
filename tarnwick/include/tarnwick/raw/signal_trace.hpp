// The signal files of an LC or GC module: <device><n>.cd describes the signals that
// <device><n>.cg holds (a detector's channels, a pump's pressure and flow, a thermostat's
// temperatures, a flame-ionisation detector's trace).
//
// .cd, after the shared 68-byte header (device_file.hpp):
//   68  u32  format version, 1
//   72  u32  not read (differs per module)
//   76  u32  signal count
//   80  one record per signal, back to back:
//         u8 length + UTF-8   the signal's letter ("A", "B", ...)
//         u8 length + UTF-8   its name, e.g. " Left Temperature" (read trimmed)
//         u32                 not read (1 or 2)
//         u64                 byte offset of its block in the .cg
//         u32                 point count
//         u32, u32            not read (1, 2)
//         axis                the time axis (device_file.hpp; minutes)
//         u32                 not read (3)
//         axis                the values, with their unit
//         u32                 not read (2)
//       and nothing after the last record.
// .cg, after the shared header: one block per signal where its record says:
//   f64 time of the first point (minutes), f64 time step (minutes), then point-count f64 values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::signal_trace {

struct SignalDescription {
    std::string letter;
    std::string name;  // trimmed
    std::string unit;
    std::uint64_t offset = 0;
    std::uint32_t point_count = 0;

    friend bool operator==(const SignalDescription&, const SignalDescription&) = default;
};

struct Trace {
    std::vector<double> time_sec;  // (first + step * i) minutes, times 60
    std::vector<double> values;
};

Result<std::vector<SignalDescription>> decode_descriptions(std::span<const std::uint8_t> cd);
// The block of one described signal. Its first time and step must be finite, the step above
// zero when there is more than one point, and the block must lie within the file after its header.
Result<Trace> decode_trace(std::span<const std::uint8_t> cg, const SignalDescription& signal);

}  // namespace tarnwick::raw::signal_trace
