// DefaultMassCal.xml: default calibrations by DefaultCalibrationID.
//
//   <DefaultCalibration DefaultCalibrationID="2">            (any depth)
//     <Step>                                                  (Traditional: A, T0)
//       <CalibrationFormula>Traditional</CalibrationFormula>
//       <ValueUseFlags>0</ValueUseFlags>
//       <NumberOfCoefficients>2</NumberOfCoefficients>
//       <Values><Value Number="1">…</Value>…</Values>
//     </Step>
//     <Step>… Polynomial: range min, range max, c0..c5 …</Step>
//   </DefaultCalibration>
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/calibration.hpp"

namespace tarnwick::raw::defaultmasscal {

struct Step {
    std::string formula;
    std::vector<double> values;
    std::uint32_t value_use_flags = 0;
};

struct DefaultCalibration {
    std::int32_t id = 0;
    double a = 0.0;
    double t0 = 0.0;
    std::array<double, 8> polynomial_values{};
    std::uint32_t value_use_flags = 0;

    Result<TofCalibration> to_tof() const;

    friend bool operator==(const DefaultCalibration&, const DefaultCalibration&) = default;
};

// At least one entry, in document order, or a Parse error "DefaultMassCal.xml: …".
Result<std::vector<DefaultCalibration>> parse_str(std::string_view text);
Result<Step> parse_step(const pugi::xml_node& step);

}  // namespace tarnwick::raw::defaultmasscal
