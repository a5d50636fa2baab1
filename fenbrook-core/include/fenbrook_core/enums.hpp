// Enumerations shared by every reader of the family. Members keep their declared order;
// the short texts are what language bindings show for them.
#pragma once

#include <cstdint>
#include <string_view>

namespace fenbrook_core {

enum class Analyzer : std::uint8_t { Itms, Tqms, Sqms, Tofms, Ftms, Sector };
enum class Polarity : std::uint8_t { Negative, Positive };
enum class ScanMode : std::uint8_t { Centroid, Profile };
enum class Activation : std::uint8_t { Hcd, Mpid, Etd, Cid, Ecd, Irmpd, Pd, Pqd, Uvpd, Sid, Ethcd };
enum class MobilityArrayKind : std::uint8_t { InverseReducedK0, DriftTimeMs };
// Spectra as centroids instead of as stored: the instrument's own centroids (Vendor), a peak
// picker's over each profile (Picked), or the instrument's where the scan has them, else picked
// (Auto).
enum class Centroiding : std::uint8_t { Vendor, Picked, Auto };

std::string_view to_text(Analyzer value) noexcept;
std::string_view to_text(Polarity value) noexcept;
std::string_view to_text(ScanMode value) noexcept;
std::string_view to_text(Activation value) noexcept;
std::string_view to_text(MobilityArrayKind value) noexcept;
std::string_view to_text(Centroiding value) noexcept;

}  // namespace fenbrook_core
