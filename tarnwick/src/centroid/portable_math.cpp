#include "tarnwick/centroid/portable_math.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnwick::portable {
namespace {

// ln 2 in two parts: the high one has 32 significant bits, so its product with any exponent or
// table position here is exact.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

constexpr double power_of_two(int e) noexcept {  // -1022 <= e <= 1023
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// Rounded to the nearest integer, halves away from zero; |v| < 2^31.
constexpr int nearest(double v) noexcept { return static_cast<int>(v < 0.0 ? v - 0.5 : v + 0.5); }

// ---- Tables, computed by the compiler with long series (exact to an ulp or two) -------------------

// ln c for c in [0.75, 1.5]: 2 atanh s with s = (c − 1)/(c + 1), |s| < 0.2, to s^61.
constexpr double slow_log(double c) {
    const double s = (c - 1.0) / (c + 1.0);
    const double z = s * s;
    double sum = 0.0;
    for (int k = 30; k >= 0; --k) sum = sum * z + 1.0 / (2 * k + 1);
    return 2.0 * s * sum;
}

// x = z · 2^e with z in [0.75, 1.5), taken from the bits as x − bits(0.75): the exponent of the
// difference is e and its first seven mantissa bits place z in one of 128 intervals, 1/256 wide
// below 1 and 1/128 wide above. Each has its centre c, except the two that meet at 1, whose c is
// 1: there r = z − 1 exactly and ln z keeps its relative accuracy however close z is to 1.
constexpr std::uint64_t kThreeQuarters = 0x3FE8000000000000u;
constexpr std::size_t kLogEntries = 128;
struct LogEntry {
    double c;
    double inverse;  // 1/c, rounded
    double log;      // ln c
};
constexpr std::array<LogEntry, kLogEntries> kLogTable = [] {
    std::array<LogEntry, kLogEntries> table{};
    for (std::size_t i = 0; i < kLogEntries; ++i) {
        const double k = static_cast<double>(i);
        double c = i < 64 ? 0.75 + (2.0 * k + 1.0) / 512.0 : 1.0 + (2.0 * (k - 64.0) + 1.0) / 256.0;
        if (i == 63 || i == 64) c = 1.0;
        table[i] = {c, 1.0 / c, slow_log(c)};
    }
    return table;
}();

// 2^(j/64), j = 0..63: e^y for y = j·ln 2/64 < 0.7 by its Taylor series to y^30.
constexpr std::array<double, 64> kExpTable = [] {
    std::array<double, 64> table{};
    for (std::size_t j = 0; j < table.size(); ++j) {
        const double y = static_cast<double>(j) * (kLn2High + kLn2Low) / 64.0;
        double sum = 1.0;
        for (int k = 30; k >= 1; --k) sum = 1.0 + sum * y / k;
        table[j] = sum;
    }
    return table;
}();

// Coefficients of ln(1 + r) = r − r²/2 + r³/3 − ... to r^8, and of e^r = 1 + r + r²/2! + ... to r^6.
constexpr double kLog2 = -1.0 / 2, kLog3 = 1.0 / 3, kLog4 = -1.0 / 4, kLog5 = 1.0 / 5, kLog6 = -1.0 / 6,
                 kLog7 = 1.0 / 7, kLog8 = -1.0 / 8;
constexpr double kExp2 = 1.0 / 2, kExp3 = 1.0 / 6, kExp4 = 1.0 / 24, kExp5 = 1.0 / 120, kExp6 = 1.0 / 720;

}  // namespace

double log(double x) noexcept {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    int e = 0;
    if (!(x >= std::numeric_limits<double>::min() && x < kInfinity)) {  // rare: the slow way
        if (x == 0.0) return -kInfinity;
        if (!(x > 0.0) || x == kInfinity) return x > 0.0 ? x : std::numeric_limits<double>::quiet_NaN();
        bits = std::bit_cast<std::uint64_t>(x * power_of_two(54));  // subnormal: made normal
        e = -54;
    }
    const std::uint64_t offset = bits - kThreeQuarters;
    e += static_cast<int>(static_cast<std::int64_t>(offset) >> 52);
    const double z = std::bit_cast<double>(bits - (offset & 0xFFF0000000000000u));
    const LogEntry& entry = kLogTable[(offset >> 45) & (kLogEntries - 1)];
    const double r = (z - entry.c) * entry.inverse;  // z − c is exact: both in [0.75, 1.5]
    // The series in a fixed order that keeps two chains of multiplications apart.
    const double r2 = r * r;
    const double odd = kLog3 + r2 * (kLog5 + r2 * kLog7);
    const double even = kLog2 + r2 * (kLog4 + r2 * (kLog6 + r2 * kLog8));
    const double series = r + r2 * (even + r * odd);
    const double de = static_cast<double>(e);
    return de * kLn2High + (entry.log + (series + de * kLn2Low));
}

double exp(double x) noexcept {
    if (x != x) return x;
    if (x > 709.782712893384) return kInfinity;
    if (x < -745.2) return 0.0;
    // x = k·ln 2/64 + r; k·(ln 2/64)'s high part is exact for |k| < 2^21.
    const int k = nearest(x * (64.0 / (kLn2High + kLn2Low)));
    const double dk = static_cast<double>(k);
    const double r = (x - dk * (kLn2High / 64.0)) - dk * (kLn2Low / 64.0);
    const double series = 1.0 + (r + r * (r * (kExp2 + r * (kExp3 + r * (kExp4 + r * (kExp5 + r * kExp6))))));
    const double y = kExpTable[static_cast<std::size_t>(k & 63)] * series;
    const int scale = k >> 6;  // floor(k / 64)
    if (scale >= -1022 && scale <= 1023) return y * power_of_two(scale);
    return std::ldexp(y, scale);  // the edges of the range: exact scaling, with rounding below 2^-1022
}

}  // namespace tarnwick::portable
