// Number and text formatting for messages. Every message of the library is built with these,
// so that numbers and quoted texts read the same everywhere:
//   integers       plain decimal
//   float_text     shortest round-trip decimal, never an exponent: 2, 0.25, -0, NaN, inf, -inf
//   float_list     [2.0, 1e-7, 1e16, NaN]: always a fraction or an exponent; exponent form when
//                  the magnitude is non-zero and below 1e-4 or at least 1e16
//   quoted         "…" with \" \\ \t \r \n \0 and \u{hex} for other non-printable characters
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnwick {

std::string float_text(double value);
std::string float_list(std::span<const double> values);
std::string quoted(std::string_view text);
// Equal texts when ASCII letters are compared without regard to case (other bytes exactly).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// The text with its ASCII capitals in lower case (other bytes as they are).
std::string ascii_lower(std::string_view text);

namespace detail {
void append_int(std::string& out, long long value);
void append_uint(std::string& out, unsigned long long value);

template <class T>
void append_piece(std::string& out, const T& piece) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        static_assert(!std::is_same_v<U, bool>, "format booleans explicitly");
    } else if constexpr (std::is_same_v<U, char>) {
        out.push_back(piece);
    } else if constexpr (std::is_floating_point_v<U>) {
        static_assert(!std::is_floating_point_v<U>, "use float_text or float_list for floats");
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        append_int(out, static_cast<long long>(piece));
    } else if constexpr (std::is_integral_v<U>) {
        append_uint(out, static_cast<unsigned long long>(piece));
    } else {
        out.append(std::string_view(piece));
    }
}
}  // namespace detail

// Concatenates texts and integers (in decimal) into one string.
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
    std::string out;
    (detail::append_piece(out, pieces), ...);
    return out;
}

}  // namespace tarnwick
