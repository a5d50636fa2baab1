/*
 * Encodes arrays of doubles in three compact forms and decodes them again. Linear stores scaled
 * integers as deviations from a straight line through the two values before, pic stores rounded
 * counts, and slof stores scaled logarithms in 16 bits. Linear and slof begin with the fixed
 * point, the scale factor a decoder divides by; linear and pic share a variable-length integer
 * made of half-bytes. The encoders append to out and, when a value does not fit, return false with
 * out cut back to its old length; the decoders report broken input as an error text.
 */
#include "mzml/numpress.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

namespace mzml::numpress {
namespace {

static_assert(std::endian::native == std::endian::little, "the encodings are little-endian");

constexpr double kInt32Max = 2147483647.0;  // 0x7FFFFFFF
constexpr double kUint16Max = 65535.0;

// Half-bytes into bytes, high half first.
class HalfByteWriter {
public:
    // Holds a reference to out, and nothing else may append to it while a half-byte is pending, or
    // the order of the bytes would break.
    explicit HalfByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(unsigned half) {
        if (pending_) {
            out_.push_back(static_cast<std::uint8_t>((high_ << 4) | (half & 0xf)));
            pending_ = false;
        } else {
            high_ = half & 0xf;
            pending_ = true;
        }
    }
    // Called once, after the last value: it writes a waiting half-byte with 0 as its low half.
    // Called between values, it would put padding inside the stream.
    void finish() {
        if (pending_) out_.push_back(static_cast<std::uint8_t>(high_ << 4));
        pending_ = false;
    }

private:
    std::vector<std::uint8_t>& out_;
    unsigned high_ = 0;
    bool pending_ = false;
};

class HalfByteReader {
public:
    explicit HalfByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Whether a value starts here: not at the end, and not the padding of a final byte.
    bool more() const noexcept {
        if (at_ >= 2 * bytes_.size()) return false;
        // A lone 0 in the last half-byte cannot be a value, since a head of 0 promises eight more
        // half-bytes. The value zero is a head of 8, so it is not mistaken for padding.
        return !(at_ == 2 * bytes_.size() - 1 && (bytes_.back() & 0xf) == 0);
    }
    bool get(unsigned& half) noexcept {
        if (at_ >= 2 * bytes_.size()) return false;
        const std::uint8_t byte = bytes_[at_ / 2];
        half = at_ % 2 == 0 ? byte >> 4 : byte & 0xf;
        ++at_;
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;  // in half-bytes
};

// Writes a head that tells how many leading half-bytes are left out, then the rest, least
// significant first. Heads 0 to 8 count leading zeros, 9 to 15 stand for 1 to 7 leading f's. So
// 300 (0x12c) becomes 5, c, 2, 1; zero is just 8; and -2 (0xfffffffe) becomes f, e.
void put_int(HalfByteWriter& w, std::int32_t value) {
    const auto x = static_cast<std::uint32_t>(value);
    const auto half = [&](unsigned i) { return (x >> (4 * i)) & 0xfu; };  // i = 0: least significant
    unsigned top = 0;                                                    // leading half-bytes of the fill
    unsigned head = 0;
    if (half(7) == 0) {
        while (top < 8 && half(7 - top) == 0) ++top;
        head = top;
    } else if (half(7) == 0xf) {
        while (top < 7 && half(7 - top) == 0xf) ++top;
        head = top + 8;
    }
    w.put(head);
    for (unsigned i = 0; i < 8 - top; ++i) w.put(half(i));
}

bool get_int(HalfByteReader& r, std::int32_t& value) {
    unsigned head = 0;
    if (!r.get(head)) return false;
    const unsigned count = head <= 8 ? 8 - head : 16 - head;
    // Puts back the left-out f's of a negative number: head f leaves one half-byte to read, so x
    // starts as 0xfffffff0, and reading e gives 0xfffffffe, which is -2.
    std::uint32_t x = head <= 8 || count == 8 ? 0u : ~0u << (4 * count);
    for (unsigned i = 0; i < count; ++i) {
        unsigned half = 0;
        if (!r.get(half)) return false;
        x |= static_cast<std::uint32_t>(half) << (4 * i);
    }
    value = static_cast<std::int32_t>(x);
    return true;
}

// The fixed point is the one big-endian number of the encodings.
void put_fixed_point(std::vector<std::uint8_t>& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

std::expected<double, std::string> fixed_point_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::unexpected(std::string("shorter than its 8-byte fixed point"));
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
    const double fixed_point = std::bit_cast<double>(bits);
    // Written as a negated comparison so that NaN is refused too; zero would make the decoders
    // divide by zero.
    if (!(fixed_point > 0) || !std::isfinite(fixed_point))
        return std::unexpected(std::string("the fixed point is not a positive finite number"));
    return fixed_point;
}

// round(v · F) as a 64-bit integer, or nothing when it is not a finite number within ±2^52 (where
// every integer is a double, so that a reader's division gives back the value).
std::optional<std::int64_t> scaled(double value, double fixed_point) {
    const double x = std::floor(value * fixed_point + 0.5);
    // Must come before the cast, which is undefined for NaN, infinity and numbers outside 64 bits.
    if (!std::isfinite(x) || std::fabs(x) > 0x1p52) return std::nullopt;
    return static_cast<std::int64_t>(x);
}

}  // namespace

double optimal_linear_fixed_point(std::span<const double> values) {
    // Every value and every difference from its prediction must fit 32 bits once scaled; two
    // counts of room for the rounding of the three values a difference is made of.
    double largest = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        largest = std::max(largest, std::fabs(values[i]));
        if (i >= 2) largest = std::max(largest, std::fabs(values[i] - (2 * values[i - 1] - values[i - 2])));
    }
    // Catches infinity, also from an overflowing prediction. A NaN is passed over by std::max and
    // is refused later, when encode_linear scales it.
    if (!std::isfinite(largest)) return 0;
    // For 100, 200, 400 the difference is 400 - 300 = 100, so largest is 400 and the result
    // 5368709, which scales 400 to 2147483600. The floor of 1.0 avoids dividing by zero for
    // all-zero arrays; a largest above kInt32Max - 2 gives 0, which encode_linear refuses.
    return std::floor((kInt32Max - 2) / std::max(largest, 1.0));
}

double optimal_slof_fixed_point(std::span<const double> values) {
    // Starting at 1 keeps the divisor away from zero and the result at 65535 or less. With a
    // largest value of 1000000, log1p gives about 13.8155 and the fixed point is 4743.
    double largest = 1;
    for (const double v : values) largest = std::max(largest, std::log1p(v));
    if (!std::isfinite(largest)) return 0;
    return std::floor(kUint16Max / largest);
}

bool encode_linear(std::span<const double> values, double fixed_point, std::vector<std::uint8_t>& out) {
    if (!(fixed_point > 0) || !std::isfinite(fixed_point)) return false;
    const std::size_t start = out.size();
    const auto fail = [&] {
        out.resize(start);
        return false;
    };
    put_fixed_point(out, fixed_point);
    // An empty array is the 8 bytes of the fixed point alone, which decode_linear reads back as
    // empty.
    if (values.empty()) return true;
    std::int64_t before = 0, last = 0;  // the scaled values i-2 and i-1
    for (std::size_t i = 0; i < std::min<std::size_t>(values.size(), 2); ++i) {
        const auto x = scaled(values[i], fixed_point);
        // The first two are stored in 4 bytes that readers take as unsigned.
        if (!x || *x < 0 || *x > 0xFFFFFFFFll) return fail();
        put_u32(out, static_cast<std::uint32_t>(*x));
        before = last;
        last = *x;
    }
    HalfByteWriter halves(out);
    for (std::size_t i = 2; i < values.size(); ++i) {
        const auto x = scaled(values[i], fixed_point);
        if (!x) return fail();
        // Predicted from the rounded integers, which the decoder also has, so rounding errors do
        // not add up. With a fixed point of 1, the values 100, 200, 310 give 310 - (400 - 100) =
        // 10, stored as the single byte 0x7a. scaled() keeps its results within 2^52, so this
        // cannot overflow.
        const std::int64_t difference = *x - (2 * last - before);
        if (difference < std::numeric_limits<std::int32_t>::min() || difference > std::numeric_limits<std::int32_t>::max())
            return fail();
        put_int(halves, static_cast<std::int32_t>(difference));
        before = last;
        last = *x;
    }
    halves.finish();
    return true;
}

bool encode_pic(std::span<const double> values, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    HalfByteWriter halves(out);
    for (const double v : values) {
        const double x = std::floor(v + 0.5);
        // The negation refuses NaN as well. The test is on the rounded number, so -0.4 passes and
        // is stored as 0.
        if (!(x >= 0 && x <= kInt32Max)) {
            out.resize(start);
            return false;
        }
        put_int(halves, static_cast<std::int32_t>(x));
    }
    halves.finish();
    return true;
}

bool encode_slof(std::span<const double> values, double fixed_point, std::vector<std::uint8_t>& out) {
    if (!(fixed_point > 0) || !std::isfinite(fixed_point)) return false;
    const std::size_t start = out.size();
    put_fixed_point(out, fixed_point);
    for (const double v : values) {
        const double x = std::floor(std::log1p(v) * fixed_point + 0.5);
        // v is tested itself because a small negative one could still round to 0; NaN and infinity
        // fail here too, before the cast to 16 bits.
        if (!(v >= 0) || !(x <= kUint16Max)) {
            out.resize(start);
            return false;
        }
        const auto q = static_cast<std::uint16_t>(x);
        out.push_back(static_cast<std::uint8_t>(q & 0xff));
        out.push_back(static_cast<std::uint8_t>(q >> 8));
    }
    return true;
}

std::expected<std::vector<double>, std::string> decode_linear(std::span<const std::uint8_t> bytes) {
    const auto fixed_point = fixed_point_of(bytes);
    if (!fixed_point) return std::unexpected(fixed_point.error());
    std::vector<double> values;
    if (bytes.size() == 8) return values;
    // After the fixed point come 4 bytes for each of the first two values, so 12 bytes hold one
    // value and 16 or more hold at least two.
    if (bytes.size() < 12 || (bytes.size() > 12 && bytes.size() < 16))
        return std::unexpected(std::string("cut short within its first two values"));
    std::int64_t before = 0, last = get_u32(bytes.subspan(8, 4));
    values.push_back(static_cast<double>(last) / *fixed_point);
    if (bytes.size() == 12) return values;
    before = last;
    last = get_u32(bytes.subspan(12, 4));
    values.push_back(static_cast<double>(last) / *fixed_point);
    HalfByteReader halves(bytes.subspan(16));
    while (halves.more()) {
        std::int32_t difference = 0;
        if (!get_int(halves, difference)) return std::unexpected(std::string("cut short within a value"));
        // Differences that keep growing would leave 64 bits after some billions of values.
        std::int64_t x = 0;
        if (__builtin_mul_overflow(last, 2, &x) || __builtin_sub_overflow(x, before, &x) ||
            __builtin_add_overflow(x, std::int64_t{difference}, &x))
            return std::unexpected(std::string("a value beyond 64 bits"));
        // Only the output is divided; the integer x is carried on, so the next prediction matches
        // the encoder's exactly.
        values.push_back(static_cast<double>(x) / *fixed_point);
        before = last;
        last = x;
    }
    return values;
}

std::expected<std::vector<double>, std::string> decode_pic(std::span<const std::uint8_t> bytes) {
    std::vector<double> values;
    HalfByteReader halves(bytes);
    while (halves.more()) {
        std::int32_t x = 0;
        // Reached when a head promises more half-bytes than are left, as with a final byte of
        // 0x00, which is not taken for padding.
        if (!get_int(halves, x)) return std::unexpected(std::string("cut short within a value"));
        values.push_back(static_cast<double>(x));
    }
    return values;
}

std::expected<std::vector<double>, std::string> decode_slof(std::span<const std::uint8_t> bytes) {
    const auto fixed_point = fixed_point_of(bytes);
    if (!fixed_point) return std::unexpected(fixed_point.error());
    // fixed_point_of has made sure of 8 bytes, so the subtraction cannot wrap.
    if ((bytes.size() - 8) % 2 != 0) return std::unexpected(std::string("cut short within a value"));
    std::vector<double> values((bytes.size() - 8) / 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const unsigned q = bytes[8 + 2 * i] | (static_cast<unsigned>(bytes[9 + 2 * i]) << 8);
        // Undoes the logarithm, with a loss that grows with the value: at a fixed point of 4743,
        // 1000000 is stored as 65527 and comes back as about 1000006.
        values[i] = std::expm1(static_cast<double>(q) / *fixed_point);
    }
    return values;
}

}  // namespace mzml::numpress
