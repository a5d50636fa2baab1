// The mass numbers of the isotopes an ICP-MS measures, by element symbol: every naturally
// occurring isotope, and the long-lived radionuclides such runs follow (99Tc, 129I, 137Cs, 90Sr,
// 226Ra, 230Th, 233U, 236U, 237Np, 239–242Pu, 244Pu, 241Am). A channel named after an element
// whose value is one of these is taken to store the isotope's mass.
#pragma once

#include <string_view>

namespace tarnwick::icp {

// Whether `mass` is a whole number that is the mass number of one of those isotopes of the
// element with this symbol ("P", "Eu"; case as written).
bool is_isotope_mass(std::string_view element, double mass) noexcept;

}  // namespace tarnwick::icp
