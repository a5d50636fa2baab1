#include "tarnwick/raw/defaultmasscal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "fenbrook_core/decimal.hpp"
#include "tarnwick/raw/xml.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::raw::defaultmasscal {
namespace {

constexpr std::string_view kTraditional = "Traditional";
constexpr std::string_view kPolynomial = "Polynomial";

std::unexpected<Error> err(std::string_view message) {
    return parse_error(cat("DefaultMassCal.xml: ", message));
}

std::unexpected<Error> not_a_number(std::string_view name, std::string_view text) {
    return err(cat(name, " ", tarnwick::quoted(text), " is not a number"));
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
    return xml::child(parent, name);
}

// The trimmed text of the first child element `name`; a missing child or one without text fails.
Result<std::string_view> child_text(const pugi::xml_node& parent, std::string_view name) {
    const pugi::xml_node node = child(parent, name);
    const std::optional<std::string_view> text = node ? xml::text(node) : std::nullopt;
    if (!text) return err(cat("<", xml::local_name(parent), "> has no <", name, ">"));
    return xml::trim(*text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more decimal digits and nothing else, at most `max`.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An optional "+", then digits; no trimming.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_digits(text, max);
}

Result<std::uint64_t> parse_num(std::string_view text, std::string_view name) {
    if (auto value = parse_unsigned(text, std::numeric_limits<std::uint64_t>::max())) return *value;
    return not_a_number(name, text);
}

// An optional "+" or "-", then digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    const auto magnitude = parse_digits(text, limit);
    if (!magnitude) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                              : static_cast<std::int64_t>(*magnitude));
}

// Whether a decimal number that the converter found out of range is too large (rather than too
// small): the position of its leading significant digit plus its exponent decides.
bool overflows(std::string_view number) {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
        for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    const auto leading = static_cast<std::int64_t>(point) - static_cast<std::int64_t>(first) -
                         (first < point ? 1 : 0);
    return leading + exponent >= 0;
}

// [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits], or inf / infinity / nan in any case;
// the nearest double.
std::optional<double> parse_float(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto sign = [negative](double v) { return negative ? -v : v; };
    if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity"))
        return sign(std::numeric_limits<double>::infinity());
    if (ascii_iequals(text, "nan")) return sign(std::numeric_limits<double>::quiet_NaN());

    // The rest is the unsigned decimal form that fenbrook_core::parse_double reads (and checks).
    if (text.starts_with('-')) return std::nullopt;
    double value = 0.0;
    const std::errc ec = fenbrook_core::parse_double(text, value);
    if (ec == std::errc::result_out_of_range)
        value = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (ec != std::errc())
        return std::nullopt;
    return sign(value);
}

// The one step with this formula and its value count.
Result<const Step*> find_step(const std::vector<Step>& steps, std::int32_t id, std::string_view formula,
                              std::size_t expected) {
    const auto is_formula = [formula](const Step& s) { return s.formula == formula; };
    const auto found = std::ranges::find_if(steps, is_formula);
    if (found == steps.end()) return err(cat("calibration ", id, " has no ", formula, " step"));
    if (std::find_if(found + 1, steps.end(), is_formula) != steps.end())
        return err(cat("calibration ", id, " has several ", formula, " steps"));
    if (found->values.size() != expected)
        return err(cat("calibration ", id, " ", formula, " step has ", found->values.size(),
                       " values, expected ", expected));
    return &*found;
}

Result<DefaultCalibration> parse_entry(const pugi::xml_node& node,
                                       const std::vector<DefaultCalibration>& earlier) {
    const std::string_view id_text = xml::attribute(node, "DefaultCalibrationID").value();
    const std::optional<std::int32_t> id = parse_i32(id_text);
    if (!id) return not_a_number("DefaultCalibrationID", id_text);
    if (std::ranges::any_of(earlier, [&](const DefaultCalibration& e) { return e.id == *id; }))
        return err(cat("duplicate DefaultCalibrationID ", *id));

    std::vector<Step> steps;
    for (pugi::xml_node s = node.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || xml::local_name(s) != "Step") continue;
        auto step = parse_step(s);
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
    }

    auto traditional = find_step(steps, *id, kTraditional, 2);
    if (!traditional) return std::unexpected(std::move(traditional.error()));
    auto polynomial = find_step(steps, *id, kPolynomial, 8);
    if (!polynomial) return std::unexpected(std::move(polynomial.error()));
    for (const Step& s : steps) {
        if (s.formula != kTraditional && s.formula != kPolynomial)
            return err(cat("calibration ", *id, " has unsupported ", s.formula, " step"));
    }

    DefaultCalibration entry;
    entry.id = *id;
    entry.a = (*traditional)->values[0];
    entry.t0 = (*traditional)->values[1];
    std::ranges::copy((*polynomial)->values, entry.polynomial_values.begin());
    entry.value_use_flags = (*polynomial)->value_use_flags;
    return entry;
}

}  // namespace

Result<Step> parse_step(const pugi::xml_node& step) {
    auto formula = child_text(step, "CalibrationFormula");
    if (!formula) return std::unexpected(std::move(formula.error()));
    auto flags_text = child_text(step, "ValueUseFlags");
    if (!flags_text) return std::unexpected(std::move(flags_text.error()));
    const auto flags = parse_unsigned(*flags_text, std::numeric_limits<std::uint32_t>::max());
    if (!flags) return not_a_number("ValueUseFlags", *flags_text);
    auto count_text = child_text(step, "NumberOfCoefficients");
    if (!count_text) return std::unexpected(std::move(count_text.error()));
    auto count = parse_num(*count_text, "NumberOfCoefficients");
    if (!count) return std::unexpected(std::move(count.error()));
    const pugi::xml_node values = child(step, "Values");
    if (!values) return err(cat(*formula, " step has no <Values>"));

    const auto is_value = [](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && xml::local_name(n) == "Value";
    };
    // The count comes from the file and may be huge. With v Value elements at most v slots get
    // filled, so when the count exceeds v the first empty slot lies within the first v + 1; the
    // table need never be larger than that, and every result stays the same as with a full one.
    std::uint64_t value_elements = 0;
    for (const pugi::xml_node& n : values.children()) value_elements += is_value(n) ? 1 : 0;
    const std::size_t table_size = static_cast<std::size_t>(std::min(*count, value_elements + 1));
    std::vector<std::optional<double>> slots(table_size);

    for (const pugi::xml_node& n : values.children()) {
        if (!is_value(n)) continue;
        const std::string_view number_text = xml::attribute(n, "Number").value();
        auto number = parse_num(number_text, "Value Number");
        if (!number) return std::unexpected(std::move(number.error()));
        if (*number == 0 || *number > *count)
            return err(cat(*formula, " Value Number ", *number, " out of range"));
        const std::string_view text = xml::trim(xml::text(n).value_or(std::string_view()));
        const auto value = parse_float(text);
        if (!value) return not_a_number("Value", text);
        if (*number <= slots.size()) slots[static_cast<std::size_t>(*number - 1)] = *value;
    }

    Step out;
    out.formula = std::string(*formula);
    out.value_use_flags = static_cast<std::uint32_t>(*flags);
    out.values.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) return err(cat(out.formula, " Value ", i + 1, " missing"));
        out.values.push_back(*slots[i]);
    }
    return out;
}

Result<std::vector<DefaultCalibration>> parse_str(std::string_view text) {
    pugi::xml_document doc;
    if (auto parsed = xml::parse(doc, text); !parsed) return err(parsed.error());

    std::vector<DefaultCalibration> entries;
    for (pugi::xml_node node = doc.first_child(); node; node = xml::next_in_order(node, doc)) {
        if (node.type() != pugi::node_element || xml::local_name(node) != "DefaultCalibration") continue;
        auto entry = parse_entry(node, entries);
        if (!entry) return std::unexpected(std::move(entry.error()));
        entries.push_back(*entry);
    }
    if (entries.empty()) return err("no DefaultCalibration entries");
    return entries;
}

Result<TofCalibration> DefaultCalibration::to_tof() const {
    const double coefficients[10] = {a,
                                     t0,
                                     polynomial_values[0],
                                     polynomial_values[1],
                                     polynomial_values[2],
                                     polynomial_values[3],
                                     polynomial_values[4],
                                     polynomial_values[5],
                                     polynomial_values[6],
                                     polynomial_values[7]};
    return TofCalibration::from_coefficients(coefficients, value_use_flags,
                                             CalibrationSource::DefaultMassCal);
}

}  // namespace tarnwick::raw::defaultmasscal
