// The converter's filters: which spectra an output takes (MS levels, a retention-time range, a
// polarity) and what is done to each one's peaks on the way (zero samples dropped), as one layer
// that every writer reads through.
//
//   source's pass ──select()──> positions ──FilteredPass──> spectra, each transformed
//
// The selection is decided from the pass's keys (SpectrumPass::key: what the scan index says of a
// spectrum, before any block is read), so that a writer knows how many spectra it will write
// before it writes the first; a pass without keys has each spectrum assembled once to learn them.
// The transformation runs where the spectrum is assembled, on the pass's worker threads. The texts
// the command line and the Python keywords take are parsed here too, so that both say the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenbrook_core/source.hpp"
#include "fenbrook_core/types.hpp"

namespace fenbrook_core {

// MS levels: closed ranges, ascending and apart; `last` kOpen means "and every level above".
class MsLevels {
public:
    static constexpr std::uint32_t kOpen = std::numeric_limits<std::uint32_t>::max();
    struct Range {
        std::uint32_t first = 1;
        std::uint32_t last = kOpen;
        friend bool operator==(const Range&, const Range&) = default;
    };

    MsLevels() = default;
    // Sorts and merges the ranges (overlapping or adjacent ones become one).
    explicit MsLevels(std::vector<Range> ranges);
    // "2", "1-2", "2-" (2 and above), or a comma-separated list of these: "1,3-4".
    static std::expected<MsLevels, std::string> parse(std::string_view text);

    bool contains(std::uint32_t level) const noexcept;
    const std::vector<Range>& ranges() const noexcept { return ranges_; }
    // The canonical text parse() reads back: "1-2", "2-", "1,3".
    std::string text() const;

    friend bool operator==(const MsLevels&, const MsLevels&) = default;

private:
    std::vector<Range> ranges_;
};

// A closed interval of retention times in seconds; an open end is infinite.
struct TimeRange {
    double start = -std::numeric_limits<double>::infinity();
    double end = std::numeric_limits<double>::infinity();

    // "START:END", either side empty for no bound: "60:120", "60:", ":120".
    static std::expected<TimeRange, std::string> parse(std::string_view text);
    bool contains(double seconds) const noexcept { return seconds >= start && seconds <= end; }
    std::string text() const;  // the shortest decimals that read back to the bounds

    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// "+" or "positive", "-" or "negative".
std::expected<Polarity, std::string> parse_polarity(std::string_view text);
std::string_view polarity_sign(Polarity polarity) noexcept;  // "+", "-"

// Zero-intensity points of profile spectra: all dropped, or all but those beside a non-zero one,
// which keeps the outline of every peak (a profile then draws and integrates as before).
enum class ZeroSamples : std::uint8_t { Remove, KeepFlanking };
std::expected<ZeroSamples, std::string> parse_zero_samples(std::string_view text);  // "remove", "keep-flanking"
std::string_view to_text(ZeroSamples value) noexcept;

SpectrumKey key_of(const SpectrumRecord& record) noexcept;

// One step of what the filters did, for an output's description of its processing: a PSI-MS
// data-transformation term and notes ("tarnwick.filter.ms_level" = "1-2", ...).
struct FilterStep {
    CvTerm term;
    std::vector<std::pair<std::string, std::string>> notes;
};

struct SpectrumFilters {
    std::optional<MsLevels> ms_levels;
    std::optional<TimeRange> retention_time;
    std::optional<Polarity> polarity;  // spectra of unknown polarity never match one
    std::optional<ZeroSamples> zero_samples;

    bool selects() const noexcept { return ms_levels || retention_time || polarity; }
    bool transforms() const noexcept { return zero_samples.has_value(); }
    bool empty() const noexcept { return !selects() && !transforms(); }

    bool admits(const SpectrumKey& key) const noexcept;
    // Drops the zero samples of a profile spectrum (its per-peak mobilities with them); any other
    // spectrum is left as it is.
    void apply(SpectrumRecord& record) const;
    // The selection ("data filtering", with a note per condition), then the zero samples ("low
    // intensity data point removal"); none without filters.
    std::vector<FilterStep> steps() const;

    friend bool operator==(const SpectrumFilters&, const SpectrumFilters&) = default;
};

// The indices of the points a profile keeps: with KeepFlanking every non-zero point and each zero
// beside one, with Remove the non-zero points (NaN counts as non-zero). In order.
std::vector<std::size_t> kept_points(std::span<const float> intensity, ZeroSamples mode);

// The positions of `pass` (ascending) whose spectra the filters select: every position when they
// select nothing. A pass without keys assembles each spectrum to learn its key; one that fails is
// kept, so that the writer meets and reports the failure in its place.
std::vector<std::size_t> select(const SpectrumPass& pass, const SpectrumFilters& filters);

// A pass over selected positions of another pass (in the order given), each spectrum transformed
// by the filters as it is assembled. Keeps the inner pass alive.
class FilteredPass final : public SpectrumPass {
public:
    FilteredPass(std::shared_ptr<const SpectrumPass> inner, std::vector<std::size_t> positions,
                 SpectrumFilters filters);
    // The positions select() gives.
    FilteredPass(std::shared_ptr<const SpectrumPass> inner, SpectrumFilters filters);

    std::size_t size() const noexcept override { return positions_.size(); }
    std::uint64_t weight(std::size_t position) const noexcept override;
    Item assemble(std::size_t position) const override;
    Item report(Item assembled) const override { return inner_->report(std::move(assembled)); }
    std::optional<SpectrumKey> key(std::size_t position) const noexcept override;

    // The inner pass's position of each of this pass's spectra.
    const std::vector<std::size_t>& positions() const noexcept { return positions_; }
    const SpectrumFilters& filters() const noexcept { return filters_; }

private:
    std::shared_ptr<const SpectrumPass> inner_;
    std::vector<std::size_t> positions_;
    SpectrumFilters filters_;
};

// The pass a writer reads from a source: its centroid pass for `centroid`, else its pass, through
// the filters unless they are empty; or why the source cannot give it.
std::expected<std::shared_ptr<const SpectrumPass>, Error> open_filtered_pass(const SpectrumSource& source,
                                                                            std::optional<Centroiding> centroid,
                                                                            const SpectrumFilters& filters);

}  // namespace fenbrook_core
