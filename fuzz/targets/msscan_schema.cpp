// The MSScan.xsd reader on any text. On success, in each part of the record: fields back to back
// from offset 0 in layout order, each within the part, the part's size their sum and within its
// limit, names non-empty, unique and found by name; the three parts together within the field
// limit; a fixed block count within 1 and the repeat limit. Allocation stays within the text's
// size or the named field limit.
// Input: the text.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/msscan_schema.hpp"

namespace {

namespace schema = tarnwick::raw::schema;

void check_part(const schema::Part& part, std::string_view label) {
    std::uint64_t end = 0;
    std::vector<std::string_view> names;
    for (const schema::Field& f : part.fields) {
        FUZZ_CHECK(f.offset == end, label, " field ", f.name, " at ", f.offset, " where ", end, " was expected");
        const std::uint32_t w = schema::width(f.type);
        FUZZ_CHECK(w == 1 || w == 2 || w == 4 || w == 8, label, " field ", f.name, " of width ", w);
        end += w;
        FUZZ_CHECK(end <= part.size, label, " field ", f.name, " ends at ", end, " past ", part.size);
        FUZZ_CHECK(!f.name.empty(), "a nameless ", label, " field");
        names.push_back(f.name);
    }
    FUZZ_CHECK(end == part.size, label, " of ", part.size, " bytes holds ", end);
    FUZZ_CHECK(part.size <= schema::kMaxPartSize, label, " of ", part.size, " bytes");
    std::sort(names.begin(), names.end());
    const auto dup = std::adjacent_find(names.begin(), names.end());
    FUZZ_CHECK(dup == names.end(), label, " field ", *dup, " twice");
    for (const schema::Field& f : part.fields) FUZZ_CHECK(part.find(f.name) == &f, label, " finds another ", f.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [result, largest] = fuzz::watched([&] { return schema::parse(text); });
    // The field vectors grow to at most the field limit; anything else is in proportion to the text.
    const std::size_t fields_bound = 2 * sizeof(schema::Field) * schema::kMaxFields;
    FUZZ_CHECK(largest <= std::max({8 * size, fields_bound, fuzz::kSmallAllocation}), "allocated ", largest,
               " bytes for ", size, " bytes of text");
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        FUZZ_CHECK(!result.error().message().empty(), "an empty message");
        return 0;
    }
    const schema::RecordLayout& layout = *result;
    check_part(layout.prefix, "record");
    check_part(layout.block, "block");
    check_part(layout.suffix, "suffix");
    FUZZ_CHECK(layout.prefix.fields.size() + layout.block.fields.size() + layout.suffix.fields.size() <=
                   schema::kMaxFields,
               "more fields than the limit");
    FUZZ_CHECK(!layout.fixed_block_count || (*layout.fixed_block_count >= 1 &&
                                             *layout.fixed_block_count <= schema::kMaxOccurs),
               "fixed block count ", layout.fixed_block_count.value_or(0));
    const std::uint64_t n = layout.fixed_block_count.value_or(1);
    FUZZ_CHECK(layout.record_size(n) == std::uint64_t{layout.prefix.size} + n * layout.block.size + layout.suffix.size,
               "record size");
    return 0;
}
