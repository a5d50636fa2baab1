// Natural logarithm and exponential that give the same bits on every machine.
//
// The C library chooses among variants of its own by processor (with and without fused
// multiply-add, for example), and they may differ in the last bit; the peak picker's results must
// not. These use only IEEE additions, multiplications and exact bit operations, in a fixed order
// (the build forbids contraction into fused multiply-add), with tables computed by the compiler:
//
//   log  x = m · 2^e, m in [1, 2); c the centre of m's 1/128-wide interval (from a table of 128);
//        ln x = e·ln 2 + ln c + ln(1 + r), r = (m − c)/c, |r| < 2^-8, by its series to r^6
//   exp  x = (64k + j)·ln 2/64 + r, |r| <= ln 2/128; e^x = 2^k · 2^(j/64) · e^r, e^r by its series
//        to r^5
//
// Both are within a few units in the last place of the exact value (the tests check 4 ulp
// against the C library's), and take about as long as the C library's.
#pragma once

namespace tarnwick::portable {

// ln x for x > 0; -infinity for 0, NaN for negative x or NaN, +infinity for +infinity.
double log(double x) noexcept;
// e^x; 0 below -745, +infinity above 709.8, NaN for NaN.
double exp(double x) noexcept;

}  // namespace tarnwick::portable
