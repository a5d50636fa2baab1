// MSTS_XAddition.xml: how an ICP-MS acquisition ran in each time segment, and the masses behind
// the channel values that its spectra store on their X axis. It lies in the run folder itself,
// beside AcqData.
//
//   <ArrayOfMSTS_XAddition>
//     <MSTS_XAddition TimeSegmentID="1">               one per time segment (the id may be absent)
//       <ScanType>SingleQuad</ScanType>                  SingleQuad, MS_MS, ...
//       <IndexedMasses>
//         <MSTS_XAddition_IndexedMasses>
//           <Index>1</Index>                             the channel value of the stored X axis
//           <PrecursorIonMZ>12</PrecursorIonMZ>          the mass the first quadrupole passes
//           <ProductIonMZ>12</ProductIonMZ>              the mass the detector sees
//         </MSTS_XAddition_IndexedMasses>
//       </IndexedMasses>
//     </MSTS_XAddition>
//   </ArrayOfMSTS_XAddition>
//
// Other elements are ignored. Anything that makes a mass uncertain fails the whole file, so that
// the reader falls back to the channel values and says so, instead of mixing guesses in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::msts_xaddition {

// Channel values are stored as 32-bit floats: whole numbers up to 2^24 are exact.
inline constexpr std::uint32_t kMaxIndex = 1u << 24;

struct IndexedMass {
    std::uint32_t index = 0;
    double product_mz = 0.0;              // positive
    std::optional<double> precursor_mz;   // positive; absent when missing or 0

    friend bool operator==(const IndexedMass&, const IndexedMass&) = default;
};

struct Segment {
    std::optional<std::int32_t> time_segment_id;  // absent: the description of every segment
    std::string scan_type;                        // trimmed; empty when the element is missing
    std::vector<IndexedMass> masses;              // by index, each index once

    friend bool operator==(const Segment&, const Segment&) = default;
};

// The segments in document order, each id (or the absent id) once; a Parse error
// "MSTS_XAddition.xml: …" that names the element and the value at fault otherwise.
Result<std::vector<Segment>> parse(std::string_view text);

}  // namespace tarnwick::raw::msts_xaddition
