// MS-Numpress: the lossy encodings of binary arrays that mzML names by PSI-MS terms (Teleman et
// al., Mol. Cell. Proteomics 2014), written from the published description.
//
//   linear  f64 fixed point F, then the first two values v·F rounded, as 4-byte little-endian
//           integers, then for each further value the difference between v·F rounded and its
//           linear prediction from the two before (2·x[i-1] − x[i-2]), as variable-length
//           integers of half-bytes. For smoothly rising values (m/z): about 2 bytes a value,
//           error at most 0.5 / F.
//   pic     each value rounded to an integer, as a variable-length integer of half-bytes. For
//           counts: exact for whole numbers, else error at most 0.5.
//   slof    f64 fixed point F, then each value as the 2-byte little-endian integer
//           round(ln(v + 1) · F). Relative error of v + 1 at most exp(0.5 / F) − 1.
//
//   a variable-length integer (32 bits): one head half-byte h, then the low half-bytes, least
//   significant first: h ≤ 8 says the top h half-bytes are 0 (8 − h follow), h > 8 says the top
//   h − 8 half-bytes are 0xf (16 − h follow). Half-bytes fill each byte high half first; a final
//   lone half-byte leaves the low half 0, which a decoder recognises as padding.
//
// The fixed points are big-endian, every other multi-byte number little-endian. The encoders refuse values they cannot represent
// (non-finite, negative where the encoding has no sign, out of range): the caller then keeps the
// array as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace mzml::numpress {

// The fixed point that gives the most precision while every stored integer fits 32 bits.
double optimal_linear_fixed_point(std::span<const double> values);
double optimal_slof_fixed_point(std::span<const double> values);

// Append the encoding of `values` to `out`; false (with `out` as it was) when a value cannot be
// represented.
bool encode_linear(std::span<const double> values, double fixed_point, std::vector<std::uint8_t>& out);
bool encode_pic(std::span<const double> values, std::vector<std::uint8_t>& out);
bool encode_slof(std::span<const double> values, double fixed_point, std::vector<std::uint8_t>& out);

// The values of an encoding; an error text for bytes that are not one (cut short, a fixed point
// that is not a positive finite number, a linear value beyond 64 bits).
std::expected<std::vector<double>, std::string> decode_linear(std::span<const std::uint8_t> bytes);
std::expected<std::vector<double>, std::string> decode_pic(std::span<const std::uint8_t> bytes);
std::expected<std::vector<double>, std::string> decode_slof(std::span<const std::uint8_t> bytes);

}  // namespace mzml::numpress
