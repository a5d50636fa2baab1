// DefaultMassCal.xml. On success: at least one entry, distinct IDs, and each entry's calibration
// built from exactly its values; the parse allocates in proportion to the text, whatever count
// of coefficients it declares.
// Input: the file's text.
// libFuzzer: -max_len=8192
#include <cstdint>
#include <set>
#include <string_view>

#include "harness.hpp"
#include "tarnwick/raw/defaultmasscal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [result, largest] = fuzz::watched(
        [&] { return tarnwick::raw::defaultmasscal::parse_str(text); });
    FUZZ_CHECK(largest <= std::max<std::size_t>(8 * size, fuzz::kSmallAllocation), "allocated ", largest,
               " bytes for ", size, " bytes of text");
    if (!result) {
        FUZZ_CHECK(result.error().kind() == tarnwick::Error::Kind::Parse, "not a Parse error");
        FUZZ_CHECK(result.error().message().starts_with("DefaultMassCal.xml: "), result.error().message());
        return 0;
    }
    FUZZ_CHECK(!result->empty(), "no entries");
    std::set<std::int32_t> ids;
    for (const auto& entry : *result) {
        FUZZ_CHECK(ids.insert(entry.id).second, "ID ", entry.id, " twice");
        auto tof = entry.to_tof();
        if (!tof) continue;
        FUZZ_CHECK(fuzz::same_bits(tof->a(), entry.a) && fuzz::same_bits(tof->t0(), entry.t0), "entry ", entry.id);
        FUZZ_CHECK(fuzz::same_bits(tof->polynomial().range_min, entry.polynomial_values[0]) &&
                       fuzz::same_bits(tof->polynomial().range_max, entry.polynomial_values[1]),
                   "range of entry ", entry.id);
        FUZZ_CHECK(tof->polynomial().terms.size() == static_cast<std::size_t>(std::popcount(entry.value_use_flags)),
                   "terms of entry ", entry.id);
    }
    return 0;
}
