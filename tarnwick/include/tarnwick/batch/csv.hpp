// Comma-separated text as instrument software writes it (RFC 4180), read strictly:
//
//   field,field,"quoted, with ""quotes"" and
//   line breaks",field\r\n
//
// A record ends at a line feed outside quotes (a carriage return before it belongs to the line
// end). A field is either unquoted (no double quote anywhere in it) or wholly quoted: it opens
// with a double quote, a doubled quote inside stands for one, and the closing quote is followed
// by a comma or the end of the record. Anything else (a quote inside an unquoted field, text
// after a closing quote, a quote never closed, a carriage return that no line feed follows, a
// NUL character) fails the whole text: a log whose columns might have shifted gives no values at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::batch::csv {

struct Record {
    std::size_t line = 0;             // the line it starts on, from 1
    std::vector<std::string> fields;  // at least one (an empty line is one empty field)
};

// Every record of the text, empty lines included; a leading byte-order mark is skipped. A Parse
// error "line {n}: …" that says what is wrong and where otherwise.
Result<std::vector<Record>> parse(std::string_view text);

}  // namespace tarnwick::batch::csv
