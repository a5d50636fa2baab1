// AcqData/MSTS_XSpecific.xml: the channels an ICP-MS acquisition measured in each time segment,
// by the channel value its spectra store, with the element's name.
//
//   <IonRecords>
//     <IonRecord TimeSegmentID="1">                     one per time segment (the id may be absent)
//       <Masses>
//         <Mass>1</Mass>                                the channel value of the stored X axis
//         <Name>C</Name>                                the element (may be missing or empty)
//         <AccumulationTime>0.200000002980232</AccumulationTime>   the channel's dwell time,
//                                                       seconds (may be missing); read when asked
//                                                       for, see accumulation_time()
//       </Masses> ...
//     </IonRecord>
//   </IonRecords>
//
// Other elements are ignored; a Mass that is not a number, or an AccumulationTime read that is not
// a positive number, fails the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::msts_xspecific {

struct Mass {
    double value = 0.0;  // the channel value
    std::string name;    // trimmed
    std::optional<double> accumulation_time_s = std::nullopt;  // from accumulation_time(); when read

    friend bool operator==(const Mass&, const Mass&) = default;
};

struct IonRecord {
    std::optional<std::int32_t> time_segment_id;
    std::vector<Mass> masses;  // in document order

    friend bool operator==(const IonRecord&, const IonRecord&) = default;
};

struct ParseOptions {
    bool accumulation_times = false;
};

// An AccumulationTime's text as the instrument means it. The acquisition software keeps the time as
// a float32 and writes it widened to double with 15 significant digits: 0.16 s is written
// "0.159999996423721". A text whose value, read as a double, is exactly the 15-significant-digit
// rounding of the float32 nearest to it is such a float32 (a value test, so the notation of sign,
// exponent, trailing zeros or white space does not matter); it is taken as the double nearest that
// float32's shortest round-trip decimal (0.16). Any other positive number is taken as it reads
// ("0.1", a genuine double). Nothing for a text that is not a positive finite number.
std::optional<double> accumulation_time(std::string_view text) noexcept;

// The ion records in document order, each id (or the absent id) once; a Parse error
// "MSTS_XSpecific.xml: …" otherwise.
Result<std::vector<IonRecord>> parse(std::string_view text, ParseOptions options = {});

}  // namespace tarnwick::raw::msts_xspecific
