// The MS instrument's actual values over the run (gas temperatures and flows, vacuum gauges,
// voltages): MSActualDefs.xml defines them, MSPeriodicActuals.bin records them when they change.
//
// MSActualDefs.xml: <Actual ActualID="n"> elements (at any depth, in document order), each with
// <DisplayName>, <DataType> (4: 64-bit integer, 6: f64) and <Unit>.
// MSPeriodicActuals.bin, after the shared 68-byte header (device_file.hpp):
//   68  u32  format version, 1
//   72  20-byte records: u32 ActualID, f64 time (minutes), 8 bytes of value in the actual's type
//   A trailing partial record (one still being written) is not there yet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::ms_actuals {

inline constexpr std::size_t kFirstRecord = 72;
inline constexpr std::size_t kRecordSize = 20;

enum class DataType : std::uint32_t { Int64 = 4, Float64 = 6 };

struct Definition {
    std::uint32_t id = 0;
    std::string name;       // DisplayName, trimmed
    std::uint32_t data_type = 0;  // as written; DataType names the two known ones
    std::string unit;       // trimmed; empty when none

    friend bool operator==(const Definition&, const Definition&) = default;
};

struct Record {
    std::uint32_t id = 0;
    double time_min = 0;
    std::uint64_t bits = 0;  // the value's 8 bytes, to be read in the actual's type

    friend bool operator==(const Record&, const Record&) = default;
};

// Every ActualID must be a whole number that fits a u32 and be defined once, every definition
// must have a DisplayName and a DataType that is a whole number. Document type declarations are
// refused.
Result<std::vector<Definition>> decode_definitions(std::string_view xml_text);
Result<std::vector<Record>> decode_records(std::span<const std::uint8_t> bin);

}  // namespace tarnwick::raw::ms_actuals
