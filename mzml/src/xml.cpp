#include "mzml/xml.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "tarnwick/utf8.hpp"

namespace mzml::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The characters of XML 1.0 besides tab, line feed and carriage return, which are written as
// references.
bool is_xml_char(char32_t c) {
    return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII runs are copied at once.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>' || c == '"') break;
            ++run;
        }
        out.append(text.substr(i, run - i));
        i = run;
        if (i >= text.size()) break;
        switch (text[i]) {
            case '&': out += "&amp;"; ++i; continue;
            case '<': out += "&lt;"; ++i; continue;
            case '>': out += "&gt;"; ++i; continue;
            case '"': out += "&quot;"; ++i; continue;
            case '\t': out += "&#9;"; ++i; continue;
            case '\n': out += "&#10;"; ++i; continue;
            case '\r': out += "&#13;"; ++i; continue;
            default: break;
        }
        const tarnwick::utf8::Step step = tarnwick::utf8::decode(text, i);
        if (step.valid && is_xml_char(step.code_point))
            out.append(text.substr(i, step.length));
        else
            out += kReplacement;
        i += step.length;
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

void append_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "INF" : "-INF";
        return;
    }
    std::array<char, 32> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void append_number(std::string& out, std::uint64_t value) {
    std::array<char, 24> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

std::string ncname(std::string_view text, std::string_view fallback) {
    if (text.empty()) return std::string(fallback);
    std::string out;
    out.reserve(text.size() + 1);
    const char first = text.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) out += '_';
    for (const char c : text) out += is_name_char(c) ? c : '_';
    return out;
}

bool is_date_time(std::string_view text) {
    std::size_t i = 0;
    // Reads exactly n digits as a number; -1 when they are not there.
    const auto number = [&](std::size_t n) {
        long value = 0;
        for (std::size_t k = 0; k < n; ++k, ++i) {
            if (i >= text.size() || !is_digit(text[i])) return -1L;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto literal = [&](char c) {
        if (i >= text.size() || text[i] != c) return false;
        ++i;
        return true;
    };
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t year_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::size_t year_digits = i - year_start;
    if (year_digits < 4 || year_digits > 9 || (year_digits > 4 && text[year_start] == '0')) return false;
    long year = 0;
    for (std::size_t k = year_start; k < i; ++k) year = year * 10 + (text[k] - '0');
    if (year == 0 || !literal('-')) return false;
    const long month = number(2);
    if (!literal('-')) return false;
    const long day = number(2);
    if (!literal('T')) return false;
    const long hour = number(2);
    if (!literal(':')) return false;
    const long minute = number(2);
    if (!literal(':')) return false;
    const long second = number(2);
    bool zero_fraction = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i >= text.size() || !is_digit(text[i])) return false;
        for (; i < text.size() && is_digit(text[i]); ++i) zero_fraction = zero_fraction && text[i] == '0';
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap)) return false;
    const bool end_of_day = hour == 24 && minute == 0 && second == 0 && zero_fraction;
    if (hour < 0 || (hour > 23 && !end_of_day) || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    if (i == text.size()) return true;
    if (text[i] == 'Z') return i + 1 == text.size();
    if (text[i] != '+' && text[i] != '-') return false;
    ++i;
    const long zone_hours = number(2);
    if (!literal(':')) return false;
    const long zone_minutes = number(2);
    return i == text.size() && zone_hours >= 0 && zone_minutes >= 0 && zone_minutes <= 59 &&
           (zone_hours < 14 || (zone_hours == 14 && zone_minutes == 0));
}

std::string file_uri(const std::filesystem::path& absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char c : absolute_path.native()) {
        const auto b = static_cast<unsigned char>(c);
        if (is_name_char(c) || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

}  // namespace mzml::xml
