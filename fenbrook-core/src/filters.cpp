#include "fenbrook_core/filters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "fenbrook_core/decimal.hpp"

namespace fenbrook_core {
namespace {

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> parse_level(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool is_infinity(std::string_view text) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto is = [&](std::string_view word) {
        return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(),
                                                       [&](char a, char b) { return lower(a) == b; });
    };
    return is("inf") || is("infinity");
}

// A finite or infinite decimal number, the whole text, as from_chars reads one (but NaN): a decimal
// by parse_double (libc++ has no floating-point from_chars), and infinity in any case, signed.
std::optional<double> parse_seconds(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (is_infinity(negative ? text.substr(1) : text))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    double value = 0;
    if (parse_double(text, value) != std::errc()) return std::nullopt;
    return value;
}

std::string shortest(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 64 characters hold any double
    return std::string(buffer, end);
}

// Data transformation terms of the PSI-MS vocabulary.
const CvTerm& data_filtering() {
    static const CvTerm term{"MS:1001486", "data filtering"};
    return term;
}
const CvTerm& low_intensity_removal() {
    static const CvTerm term{"MS:1000594", "low intensity data point removal"};
    return term;
}

template <class T>
void keep_only(std::vector<T>& values, std::span<const std::size_t> kept) {
    for (std::size_t k = 0; k < kept.size(); ++k) values[k] = values[kept[k]];
    values.resize(kept.size());
}

}  // namespace

MsLevels::MsLevels(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    for (const Range& r : ranges) {
        if (!ranges_.empty() && (ranges_.back().last == kOpen || r.first <= ranges_.back().last + 1)) {
            ranges_.back().last = std::max(ranges_.back().last, r.last);
            continue;
        }
        ranges_.push_back(r);
    }
}

std::expected<MsLevels, std::string> MsLevels::parse(std::string_view text) {
    const std::string shown(text);
    const auto invalid = [&] {
        return std::unexpected("invalid MS levels \"" + shown +
                               "\": expected a level, a range such as 1-2 or 2-, or a comma-separated list of them");
    };
    std::vector<Range> ranges;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view part = trim(text.substr(start, comma - start));
        const std::size_t dash = part.find('-');
        Range range;
        if (dash == std::string_view::npos) {
            const auto level = parse_level(part);
            if (!level) return invalid();
            range = {*level, *level};
        } else {
            const auto first = parse_level(trim(part.substr(0, dash)));
            const std::string_view rest = trim(part.substr(dash + 1));
            const auto last = rest.empty() ? std::optional<std::uint32_t>(kOpen) : parse_level(rest);
            if (!first || !last) return invalid();
            range = {*first, *last};
        }
        if (range.first == 0 || range.last < range.first || (range.last == kOpen && dash == std::string_view::npos))
            return std::unexpected("invalid MS levels \"" + shown + "\": levels count from 1 and a range from its lower end");
        ranges.push_back(range);
        start = comma + 1;
    }
    return MsLevels(std::move(ranges));
}

bool MsLevels::contains(std::uint32_t level) const noexcept {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const Range& r) { return level >= r.first && level <= r.last; });
}

std::string MsLevels::text() const {
    std::string out;
    for (const Range& r : ranges_) {
        if (!out.empty()) out += ',';
        out += std::to_string(r.first);
        if (r.last == kOpen)
            out += '-';
        else if (r.last != r.first)
            out += '-' + std::to_string(r.last);
    }
    return out;
}

std::expected<TimeRange, std::string> TimeRange::parse(std::string_view text) {
    const std::string shown(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::unexpected("invalid retention-time range \"" + shown + "\": expected START:END in seconds, "
                               "either side empty for no bound");
    TimeRange range;
    const std::string_view start = trim(text.substr(0, colon)), end = trim(text.substr(colon + 1));
    const auto number_error = [&](std::string_view side) {
        return std::unexpected("invalid retention-time range \"" + shown + "\": " + std::string(side) +
                               " is not a number of seconds");
    };
    if (!start.empty()) {
        const auto value = parse_seconds(start);
        if (!value) return number_error("the start");
        range.start = *value;
    }
    if (!end.empty()) {
        const auto value = parse_seconds(end);
        if (!value) return number_error("the end");
        range.end = *value;
    }
    if (range.end < range.start)
        return std::unexpected("invalid retention-time range \"" + shown + "\": the end is before the start");
    return range;
}

std::string TimeRange::text() const {
    std::string out;
    if (start != -std::numeric_limits<double>::infinity()) out += shortest(start);
    out += ':';
    if (end != std::numeric_limits<double>::infinity()) out += shortest(end);
    return out;
}

std::expected<Polarity, std::string> parse_polarity(std::string_view text) {
    if (text == "+" || text == "positive") return Polarity::Positive;
    if (text == "-" || text == "negative") return Polarity::Negative;
    return std::unexpected("invalid polarity \"" + std::string(text) + "\": expected + (positive) or - (negative)");
}

std::string_view polarity_sign(Polarity polarity) noexcept { return polarity == Polarity::Positive ? "+" : "-"; }

std::expected<ZeroSamples, std::string> parse_zero_samples(std::string_view text) {
    if (text == "remove") return ZeroSamples::Remove;
    if (text == "keep-flanking") return ZeroSamples::KeepFlanking;
    return std::unexpected("invalid zero-samples mode \"" + std::string(text) + "\": expected remove or keep-flanking");
}

std::string_view to_text(ZeroSamples value) noexcept {
    return value == ZeroSamples::Remove ? "remove" : "keep-flanking";
}

SpectrumKey key_of(const SpectrumRecord& record) noexcept {
    return SpectrumKey{record.ms_level, record.retention_time_sec, record.polarity};
}

bool SpectrumFilters::admits(const SpectrumKey& key) const noexcept {
    if (ms_levels && !ms_levels->contains(key.ms_level)) return false;
    if (retention_time && !retention_time->contains(key.retention_time_sec)) return false;
    if (polarity && key.polarity != polarity) return false;
    return true;
}

std::vector<std::size_t> kept_points(std::span<const float> intensity, ZeroSamples mode) {
    const std::size_t n = intensity.size();
    std::vector<std::size_t> kept;
    kept.reserve(n);
    const auto nonzero = [&](std::size_t i) { return !(intensity[i] == 0.0f); };  // NaN is non-zero
    for (std::size_t i = 0; i < n; ++i) {
        const bool keep = nonzero(i) || (mode == ZeroSamples::KeepFlanking &&
                                         ((i > 0 && nonzero(i - 1)) || (i + 1 < n && nonzero(i + 1))));
        if (keep) kept.push_back(i);
    }
    return kept;
}

void SpectrumFilters::apply(SpectrumRecord& record) const {
    if (!zero_samples || record.scan_mode != ScanMode::Profile) return;
    const std::vector<std::size_t> kept = kept_points(record.intensity, *zero_samples);
    if (kept.size() == record.intensity.size()) return;
    keep_only(record.mz, kept);
    keep_only(record.intensity, kept);
    if (record.inv_mobility_per_peak) keep_only(*record.inv_mobility_per_peak, kept);
}

std::vector<FilterStep> SpectrumFilters::steps() const {
    std::vector<FilterStep> out;
    if (selects()) {
        FilterStep step{data_filtering(), {}};
        if (ms_levels) step.notes.emplace_back("tarnwick.filter.ms_level", ms_levels->text());
        if (retention_time) step.notes.emplace_back("tarnwick.filter.retention_time_sec", retention_time->text());
        if (polarity) step.notes.emplace_back("tarnwick.filter.polarity", std::string(polarity_sign(*polarity)));
        out.push_back(std::move(step));
    }
    if (zero_samples) {
        out.push_back(FilterStep{low_intensity_removal(),
                                 {{"tarnwick.filter.zero_samples", std::string(to_text(*zero_samples))}}});
    }
    return out;
}

std::vector<std::size_t> select(const SpectrumPass& pass, const SpectrumFilters& filters) {
    std::vector<std::size_t> positions;
    positions.reserve(pass.size());
    for (std::size_t i = 0; i < pass.size(); ++i) {
        if (!filters.selects()) {
            positions.push_back(i);
            continue;
        }
        std::optional<SpectrumKey> key = pass.key(i);
        if (!key) {
            const SpectrumPass::Item item = pass.assemble(i);
            if (!item) {
                positions.push_back(i);
                continue;
            }
            key = key_of(*item);
        }
        if (filters.admits(*key)) positions.push_back(i);
    }
    return positions;
}

FilteredPass::FilteredPass(std::shared_ptr<const SpectrumPass> inner, std::vector<std::size_t> positions,
                           SpectrumFilters filters)
    : inner_(std::move(inner)), positions_(std::move(positions)), filters_(std::move(filters)) {}

FilteredPass::FilteredPass(std::shared_ptr<const SpectrumPass> inner, SpectrumFilters filters)
    : inner_(std::move(inner)), filters_(std::move(filters)) {
    positions_ = select(*inner_, filters_);
}

std::uint64_t FilteredPass::weight(std::size_t position) const noexcept {
    return inner_->weight(positions_[position]);
}

FilteredPass::Item FilteredPass::assemble(std::size_t position) const {
    Item item = inner_->assemble(positions_[position]);
    if (item) filters_.apply(*item);
    return item;
}

std::optional<SpectrumKey> FilteredPass::key(std::size_t position) const noexcept {
    return inner_->key(positions_[position]);
}

std::expected<std::shared_ptr<const SpectrumPass>, Error> open_filtered_pass(const SpectrumSource& source,
                                                                            std::optional<Centroiding> centroid,
                                                                            const SpectrumFilters& filters) {
    std::shared_ptr<const SpectrumPass> pass;
    if (centroid) {
        auto opened = source.open_centroid_pass(*centroid);
        if (!opened) return std::unexpected(std::move(opened.error()));
        pass = std::move(*opened);
    } else {
        pass = source.open_pass();
        if (!pass) return std::unexpected(Error::unsupported("a pass over the spectra is not offered by this source"));
    }
    if (filters.empty()) return pass;
    return std::make_shared<const FilteredPass>(std::move(pass), filters);
}

}  // namespace fenbrook_core
