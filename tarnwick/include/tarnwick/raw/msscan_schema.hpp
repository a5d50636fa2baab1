// MSScan.xsd: the instrument's own description of an MSScan.bin scan record, read into a
// record layout (field -> offset, type) that the scan-index decoder uses like its fixed tables.
//
//   record  = prefix | block 0 | block 1 | ... | block n-1 | suffix        R(n) = P + n·B + S
//
//   The record type's xs:element members in document order, packed little-endian, no padding:
//     byte/unsignedByte 1, short/unsignedShort 2, int/unsignedInt 4, long/unsignedLong 8,
//     float 4, double 8. Comments take no bytes; minOccurs plays no part.
//   A member of a complex type is inlined where it stands, its fields named "Member.Child";
//   maxOccurs="k" repeats a member as "Name[0]".."Name[k-1]".
//   The one member with maxOccurs="unbounded" (SpectrumParamValues) is the block: its type laid
//   out from offset 0 gives the block's fields and B; the members after it are the suffix. Its
//   count n is not in the schema (the MSScan.bin header has it). Without an unbounded member, an
//   element named SpectrumParamValues is the block and its maxOccurs fixes n.
//
//   prefix field at off        block k field at P + k·B + off        suffix field at P + n·B + off
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::schema {

// Built-in types with a fixed width, little-endian.
enum class FieldType : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

std::uint32_t width(FieldType type) noexcept;
bool is_float(FieldType type) noexcept;
bool is_signed(FieldType type) noexcept;  // the signed integers
std::string_view type_name(FieldType type) noexcept;  // "xs:int", "xs:unsignedShort", ...

struct Field {
    std::string name;  // "ScanID", "DataDependentScanParamType.DDScanID", "Name[2]"
    std::uint32_t offset = 0;  // from the start of its part
    FieldType type = FieldType::I32;

    friend bool operator==(const Field&, const Field&) = default;
};

// One part of the record; field names are unique within it.
struct Part {
    std::vector<Field> fields;  // in layout order
    std::uint32_t size = 0;

    const Field* find(std::string_view name) const noexcept;

    friend bool operator==(const Part&, const Part&) = default;
};

struct RecordLayout {
    Part prefix;
    Part block;
    Part suffix;
    // Set when the schema has no unbounded member: SpectrumParamValues' own maxOccurs.
    std::optional<std::uint32_t> fixed_block_count;

    std::uint64_t record_size(std::uint64_t blocks) const noexcept {
        return prefix.size + blocks * block.size + suffix.size;
    }

    friend bool operator==(const RecordLayout&, const RecordLayout&) = default;
};

// Limits that keep a hostile schema from costing memory or time.
inline constexpr std::uint32_t kMaxFields = 4096;         // in all three parts together
inline constexpr std::uint32_t kMaxPartSize = 1u << 20;   // bytes of one part
inline constexpr std::uint32_t kMaxDepth = 32;            // nested types and sequences
inline constexpr std::uint32_t kMaxOccurs = 65536;        // a repeat count

// Parses the schema text. Errors are Parse errors whose message names the schema construct
// that cannot be used.
Result<RecordLayout> parse(std::string_view text);

}  // namespace tarnwick::raw::schema
