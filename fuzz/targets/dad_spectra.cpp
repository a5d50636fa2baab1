// A diode-array detector's spectra: the input is a .sd and a .sp, separated by kFileSeparator
// (harness.hpp). Checks: the index has as many records as fit in the .sd; a spectrum that decodes
// gives its values bit for bit from the .sp, behind an axis that ascends and agrees with its
// record. Nothing allocated is larger than twice the input; spectra that the .sp cannot hold are
// not asked for.
// libFuzzer: -max_len=16384
// Brief run: 3 seconds
#include <cstdint>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/bytes.hpp"
#include "tarnwick/raw/dad_spectra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ds = tarnwick::raw::dad_spectra;
    const auto [sd, sp] = fuzz::split_pair({data, size});
    fuzz::AllocationWatch watch;
    auto index = ds::decode_index(sd);
    if (!index) {
        FUZZ_CHECK(!index.error().display().empty(), "error without a message");
        return 0;
    }
    FUZZ_CHECK(index->spectra.size() * ds::kRecordSize <= sd.size(), index->spectra.size(), " records in ",
               sd.size(), " bytes");
    std::vector<double> row;
    for (const auto& entry : index->spectra) {
        if (entry.wavelength_count > sp.size() / 8 + 1) continue;  // refused by the size check anyway
        row.assign(entry.wavelength_count, 0.0);
        if (!ds::decode_spectrum(sp, entry, row)) continue;
        const std::uint8_t* block = sp.data() + entry.offset;
        FUZZ_CHECK(fuzz::same_bits(tarnwick::raw::load_le<double>(block), entry.first_nm) &&
                       tarnwick::raw::load_le<double>(block + 8) > 0,
                   "axis unlike its record");
        for (std::size_t j = 0; j < row.size(); ++j)
            FUZZ_CHECK(fuzz::same_bits(row[j], tarnwick::raw::load_le<double>(block + 16 + 8 * j)), "value ", j,
                       " differs from its bytes");
    }
    FUZZ_CHECK(watch.largest_allocation() <= std::max<std::size_t>(2 * size, fuzz::kSmallAllocation),
               "allocated ", watch.largest_allocation());
    return 0;
}
