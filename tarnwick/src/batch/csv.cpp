#include "tarnwick/batch/csv.hpp"

#include <algorithm>

#include "tarnwick/text.hpp"

namespace tarnwick::batch::csv {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

Result<std::vector<Record>> parse(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    std::vector<Record> records;
    if (text.empty()) return records;
    // No text holds one; a value cut at it (as C strings are) would be lost without a word.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return parse_error(cat("line ", 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n'),
                               ": a NUL character"));

    std::size_t line = 1;
    Record record{line, {std::string()}};
    std::size_t i = 0;
    const auto fail = [&](std::string_view what) { return parse_error(cat("line ", line, ": ", what)); };
    // Ends the record at a line end (i on its first byte); false when a lone carriage return
    // stands there instead.
    const auto line_end = [&]() {
        if (text[i] == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
            ++i;
        }
        ++i;
        records.push_back(std::move(record));
        record = Record{++line, {std::string()}};
        return true;
    };

    while (i < text.size()) {
        // Each turn starts a field.
        std::string& field = record.fields.back();
        if (text[i] == '"') {
            // A quoted field, up to the quote that is not doubled.
            const std::size_t opened_on = line;
            ++i;
            for (;;) {
                if (i >= text.size())
                    return parse_error(cat("line ", opened_on, ": a quoted field is not closed"));
                const char c = text[i++];
                if (c == '"') {
                    if (i < text.size() && text[i] == '"') {
                        field.push_back('"');
                        ++i;
                        continue;
                    }
                    break;
                }
                if (c == '\n') ++line;
                field.push_back(c);
            }
            if (i >= text.size()) break;
            if (text[i] == ',') {
                ++i;
                record.fields.emplace_back();
            } else if (text[i] == '\r' || text[i] == '\n') {
                if (!line_end()) return fail("a carriage return without a line feed");
            } else {
                return fail(cat("text after a closing quote: ", tarnwick::quoted(text.substr(i, 1))));
            }
            continue;
        }
        // An unquoted field, up to the next comma or line end.
        const std::size_t end = text.find_first_of(",\r\n\"", i);
        field.append(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        if (end == std::string_view::npos) {
            i = text.size();
            break;
        }
        i = end;
        if (text[i] == '"') return fail("a quote inside an unquoted field");
        if (text[i] == ',') {
            ++i;
            record.fields.emplace_back();
        } else if (!line_end()) {
            return fail("a carriage return without a line feed");
        }
    }
    // The last record, unless the text ended with its line end.
    if (record.fields.size() > 1 || !record.fields.front().empty() || text.back() == '"')
        records.push_back(std::move(record));
    return records;
}

}  // namespace tarnwick::batch::csv
