// The MS actuals: the input is MSActualDefs.xml and MSPeriodicActuals.bin, separated by
// kFileSeparator (harness.hpp); the text is also read as sample_info.xml and as Devices.xml.
// Checks: definitions have distinct IDs and non-empty, trimmed names; records are the whole
// 20-byte records after the header, bit for bit; sample fields have non-empty, distinct names.
// Allocations stay within a few times the input.
// libFuzzer: -max_len=16384
// Brief run: 3 seconds
#include <cstdint>
#include <set>
#include <string>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/folder_xml.hpp"
#include "tarnwick/raw/ms_actuals.hpp"

namespace {

bool trimmed(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ma = tarnwick::raw::ms_actuals;
    namespace fx = tarnwick::raw::folder_xml;
    const auto [defs_bytes, bin] = fuzz::split_pair({data, size});
    const std::string_view defs(reinterpret_cast<const char*>(defs_bytes.data()), defs_bytes.size());
    fuzz::AllocationWatch watch;
    if (auto definitions = ma::decode_definitions(defs)) {
        std::set<std::uint32_t> ids;
        for (const auto& d : *definitions) {
            FUZZ_CHECK(ids.insert(d.id).second, "ActualID ", d.id, " twice");
            FUZZ_CHECK(!d.name.empty() && trimmed(d.name) && trimmed(d.unit), "definition ", d.id);
        }
    }
    if (auto records = ma::decode_records(bin)) {
        FUZZ_CHECK(records->size() == (bin.size() - ma::kFirstRecord) / ma::kRecordSize, records->size(),
                   " records in ", bin.size(), " bytes");
        for (std::size_t i = 0; i < records->size(); ++i) {
            const std::uint8_t* r = bin.data() + ma::kFirstRecord + i * ma::kRecordSize;
            FUZZ_CHECK((*records)[i].id == tarnwick::raw::load_le<std::uint32_t>(r) &&
                           (*records)[i].bits == tarnwick::raw::load_le<std::uint64_t>(r + 12),
                       "record ", i, " differs from its bytes");
        }
    }
    if (auto fields = fx::decode_sample_info(defs)) {
        std::set<std::string> names;
        for (const auto& [name, value] : *fields)
            FUZZ_CHECK(!name.empty() && names.insert(name).second && trimmed(value), "field ", name);
    }
    if (auto devices = fx::decode_device_list(defs))
        for (const auto& d : *devices) FUZZ_CHECK(trimmed(d.name) && trimmed(d.model), "device ", d.name);
    FUZZ_CHECK(watch.largest_allocation() <= std::max<std::size_t>(8 * size, fuzz::kSmallAllocation),
               "allocated ", watch.largest_allocation());
    return 0;
}
