#include "tarnwick/text.hpp"

#include "tarnwick/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarnwick {
namespace {

// Shortest round-trip digits of |value| as (digits, decimal exponent): value = 0.d1d2… × 10^exp.
struct Shortest {
    std::string digits;
    int exponent = 0;  // position of the decimal point relative to the first digit
};

Shortest shortest_digits(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                   std::chars_format::scientific);
    (void)ec;
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    // text looks like "d.ddde±xx" or "de±xx"
    std::size_t e = text.find('e');
    std::string mantissa(text.substr(0, e));
    int exp10 = std::stoi(std::string(text.substr(e + 1)));
    Shortest s;
    for (char c : mantissa)
        if (c != '.') s.digits.push_back(c);
    s.exponent = exp10 + 1;
    return s;
}

std::string positional(const Shortest& s) {
    std::string out;
    const int n = static_cast<int>(s.digits.size());
    if (s.exponent <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-s.exponent), '0');
        out += s.digits;
    } else if (s.exponent >= n) {
        out = s.digits;
        out.append(static_cast<std::size_t>(s.exponent - n), '0');
    } else {
        out = s.digits.substr(0, static_cast<std::size_t>(s.exponent));
        out.push_back('.');
        out += s.digits.substr(static_cast<std::size_t>(s.exponent));
    }
    return out;
}

std::string non_finite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

std::string list_element(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0.0";
    const double magnitude = std::fabs(value);
    Shortest s = shortest_digits(value);
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        std::string out = sign;
        out.push_back(s.digits[0]);
        if (s.digits.size() > 1) {
            out.push_back('.');
            out.append(s.digits, 1);
        }
        out.push_back('e');
        out += std::to_string(s.exponent - 1);
        return out;
    }
    std::string text = positional(s);
    if (text.find('.') == std::string::npos) text += ".0";
    return sign + text;
}

}  // namespace

std::string float_text(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0";
    return sign + positional(shortest_digits(value));
}

std::string float_list(std::span<const double> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += list_element(values[i]);
    }
    out += "]";
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        // A byte of an ill-formed sequence stands for itself and is shown by its value, so the
        // message stays valid UTF-8.
        const utf8::Step step = utf8::decode(text, i);
        const char32_t cp = step.code_point;
        const std::size_t len = step.valid ? step.length : 1;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                // Control characters (C0, DEL, C1) and invalid bytes are shown by code point.
                if (!step.valid || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += "\"";
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

namespace detail {
void append_int(std::string& out, long long value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}
void append_uint(std::string& out, unsigned long long value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}
}  // namespace detail

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tarnwick
