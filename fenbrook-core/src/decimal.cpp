#include "fenbrook_core/decimal.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace fenbrook_core {
namespace {

// [-] (digits [. digits*] | . digits) [(e|E) [+-] digits], the whole text.
bool decimal_form(std::string_view text) noexcept {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    const std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

locale_t c_locale() noexcept {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::errc parse_double(std::string_view text, double& value) noexcept {
    // Not std::from_chars: libc++ has none for floating point. strtod_l reads exactly this form
    // once the text is known to be of it (no hexadecimal, infinity or NaN, no white space).
    if (!decimal_form(text) || !c_locale()) return std::errc::invalid_argument;
    char small[64];
    std::string large;
    const char* terminated = small;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
    } else {
        try {
            large.assign(text);
        } catch (...) {
            return std::errc::not_enough_memory;
        }
        terminated = large.c_str();
    }
    errno = 0;
    char* end = nullptr;
    const double parsed = strtod_l(terminated, &end, c_locale());
    if (end != terminated + text.size()) return std::errc::invalid_argument;
    // ERANGE also marks a subnormal result, which is the nearest double and kept.
    if (errno == ERANGE && (std::isinf(parsed) || parsed == 0.0)) return std::errc::result_out_of_range;
    value = parsed;
    return std::errc{};
}

}  // namespace fenbrook_core
