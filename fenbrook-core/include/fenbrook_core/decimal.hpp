// Decimal texts to doubles, the same bits with every C++ library: libc++ has no floating-point
// std::from_chars, so readers of numbers in texts (XML files, command-line filters) use this.
#pragma once

#include <string_view>
#include <system_error>

namespace fenbrook_core {

// The nearest double to a decimal text of from_chars' general form, the whole text: an optional
// '-', digits with an optional fraction (or a fraction alone), an optional exponent. Not a number
// of that form: invalid_argument. A value that overflows, or that is not zero and rounds to zero:
// result_out_of_range, `value` untouched. The C library's correctly rounded conversion, in the "C"
// locale whatever the process's: the bits that from_chars gives.
std::errc parse_double(std::string_view text, double& value) noexcept;

}  // namespace fenbrook_core
