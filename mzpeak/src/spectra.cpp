/*
 * Collects spectrum records into rows and turns them into struct batches, one row per spectrum,
 * with m/z and intensity as list columns. Each added record is paired with cleaned arrays, which
 * are sorted and may have zero runs stripped, while its descriptive columns still come from the
 * record as given. Adding a record first emits the pending batch when the new one would exceed the
 * row or point limit. The caller must flush after the last record, or the remaining rows are never
 * emitted. The field list and the batch builder must agree on column order.
 */
#include "mzpeak/spectra.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "columnar/columns.hpp"
#include "mzml/cv.hpp"
#include "mzml/document.hpp"
#include "mzpeak/zero_runs.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"

namespace mzpeak {
namespace {

using columnar::ArrayParts;
using columnar::column;
using columnar::list_column;
using columnar::nullable_column;
using columnar::text_column;
using columnar::values_column;
using fenbrook_core::SpectrumRecord;

using Text = std::optional<std::string_view>;
using Number = std::optional<double>;

// The arrays as the signal tables hold them: sorted by m/z (the sorting-rank-0 axis must
// ascend), then zero runs stripped from a profile. The record itself when nothing changes.
columnar::SharedRecord arrays_of(const columnar::SharedRecord& record, const SpectrumOptions& options) {
    // Only points with both values count: 5 m/z values and 4 intensities give n = 4, and the
    // unpaired tail is dropped.
    const std::size_t n = std::min(record->mz.size(), record->intensity.size());
    const bool sorted = std::is_sorted(record->mz.begin(), record->mz.begin() + static_cast<std::ptrdiff_t>(n));
    // A record without a scan mode does not compare equal to Profile, so its zeros are kept.
    const bool profile = record->scan_mode == fenbrook_core::ScanMode::Profile;
    const std::span<const float> intensity(record->intensity.data(), n);
    const bool strip = options.strip_zero_runs && profile && kept_points(intensity) < n;
    // Sharing the record avoids a copy, but both arrays must already have exactly n values, as the
    // list columns share one set of lengths.
    if (sorted && !strip && n == record->mz.size() && n == record->intensity.size()) return record;

    std::vector<double> mz(record->mz.begin(), record->mz.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<float> values(intensity.begin(), intensity.end());
    if (!sorted) {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Sorts indices so that both arrays can follow the same order: m/z {300, 100, 200} gives
        // order {1, 2, 0}. The stable sort keeps points of equal m/z in their recorded order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return mz[a] < mz[b]; });
        std::vector<double> sorted_mz(n);
        std::vector<float> sorted_values(n);
        for (std::size_t i = 0; i < n; ++i) {
            sorted_mz[i] = mz[order[i]];
            sorted_values[i] = values[order[i]];
        }
        mz = std::move(sorted_mz);
        values = std::move(sorted_values);
    }
    if (strip) {
        std::vector<double> kept_mz;
        std::vector<float> kept_values;
        // Counted again on the sorted values, because sorting changes which points are neighbours.
        const std::size_t kept = kept_points(values);
        kept_mz.reserve(kept);
        kept_values.reserve(kept);
        strip_zero_runs(mz, values, kept_mz, kept_values);
        mz = std::move(kept_mz);
        values = std::move(kept_values);
    }
    // Carries just the index and the arrays. The other fields keep their defaults, so descriptive
    // values must be read from the original record.
    auto out = std::make_shared<SpectrumRecord>();
    out->index = record->index;
    out->mz = std::move(mz);
    out->intensity = std::move(values);
    return out;
}

// The ion mobility of the scan: its inverse reduced mobility, else its FAIMS compensation voltage.
std::pair<Number, Text> ion_mobility(const SpectrumRecord& r) {
    // The value and its accession are set together or both left null, so a reader never meets a
    // number without its type. Inverse mobility wins when a record has both.
    if (r.inv_mobility) return {r.inv_mobility, "MS:1002815"};
    if (r.faims_cv) return {r.faims_cv, "MS:1001581"};
    return {std::nullopt, std::nullopt};
}

// Null rather than an empty object when there is nothing extra. Keys keep the order in which they
// were first inserted, and a repeated key takes the last value. Texts go through lossy() first,
// since dump() throws on invalid UTF-8.
std::optional<std::string> extra_json(const SpectrumRecord& r) {
    if (r.extra.empty()) return std::nullopt;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : r.extra) object[tarnwick::utf8::lossy(key)] = tarnwick::utf8::lossy(value);
    return object.dump();
}

// A range of points within one record. Holding the shared pointer keeps the arrays alive while the
// list values are gathered.
struct Segment {
    columnar::SharedRecord record;
    std::size_t first;
    std::size_t count;
};

// These pick the array that point_values() reads, so one list of segments serves both list
// columns.
const std::vector<double>& mz_of(const SpectrumRecord& r) { return r.mz; }
const std::vector<float>& intensity_of(const SpectrumRecord& r) { return r.intensity; }

}  // namespace

// The order here is the contract with SpectrumRows::batch(), which pushes its columns by position.
// The letters are Arrow format codes: L is uint64, C uint8, i int32, g double, f float and u UTF-8
// text. Fields passed true are those that batch() may leave null. The list is built once, so the
// returned reference stays valid.
const std::vector<columnar::Field>& spectrum_fields() {
    static const std::vector<columnar::Field> fields = {
        column("index", "L"),
        column("id", "u"),
        column("time", "g"),
        column("ms_level", "i"),
        column("scan_polarity", "i", true),
        column("spectrum_representation", "u", true),
        column("spectrum_type", "u"),
        column("total_ion_current", "g"),
        column("base_peak_mz", "g", true),
        column("base_peak_intensity", "g", true),
        column("lowest_observed_mz", "g", true),
        column("highest_observed_mz", "g", true),
        column("filter_string", "u", true),
        column("ion_injection_time", "g", true),
        column("scan_window_lower_limit", "g", true),
        column("scan_window_upper_limit", "g", true),
        column("ion_mobility_value", "g", true),
        column("ion_mobility_type", "u", true),
        column("has_precursor", "C"),
        column("isolation_window_target", "g", true),
        column("isolation_window_lower_offset", "g", true),
        column("isolation_window_upper_offset", "g", true),
        column("selected_ion_mz", "g", true),
        column("charge_state", "i", true),
        column("peak_intensity", "g", true),
        column("dissociation_method", "u", true),
        column("dissociation_method_name", "u", true),
        column("collision_energy", "g", true),
        column("normalized_collision_energy", "g", true),
        column("extra", "u", true),
        list_column("mz", "g"),
        list_column("intensity", "f"),
    };
    return fields;
}

SpectrumRows::SpectrumRows(SpectrumOptions options, columnar::BatchLimits limits)
    : options_(options), limits_(limits) {
    limits_.rows = std::max<std::size_t>(limits_.rows, 1);
    // The upper bound keeps the running point total of a batch within what the 32-bit list offsets
    // are allowed to reach.
    limits_.points = std::clamp<std::size_t>(limits_.points, 1, columnar::kMaxListPoints);
}

// A finished batch appears in done when the next record does not fit. With a limit of 100 points,
// spectra of 60 and 50 points land in separate batches, since 110 exceeds 100.
void SpectrumRows::add(columnar::SharedRecord record, std::vector<columnar::OwnedArray>& done) {
    columnar::SharedRecord arrays = arrays_of(record, options_);
    const std::size_t n = arrays->mz.size();
    // Checked on the cleaned arrays and before the rows change, so a throw leaves the pending rows
    // as they were.
    if (n > columnar::kMaxListPoints)
        throw std::length_error(tarnwick::cat("the spectrum at index ", record->index, " has ", n,
                                              " points, more than an Arrow list holds"));
    // The check for pending rows lets a spectrum larger than the point limit through, and it then
    // gets a batch of its own.
    if (!rows_.empty() && (rows_.size() >= limits_.rows || points_ + n > limits_.points)) flush(done);
    points_ += n;
    rows_.push_back(Row{std::move(record), std::move(arrays), 0, n});
}

// With no pending rows nothing is emitted, so an extra call at the end of the stream adds no empty
// batch.
void SpectrumRows::flush(std::vector<columnar::OwnedArray>& done) {
    if (rows_.empty()) return;
    done.emplace_back(batch());
    rows_.clear();
    points_ = 0;
}

// Fills one vector per column across all rows, then pushes them in field order. Filter texts are
// views into records held by rows_, which is why flush() clears the rows only afterwards.
ArrayParts SpectrumRows::batch() const {
    namespace cv = mzml::cv;
    const std::size_t n = rows_.size();
    std::vector<std::uint64_t> index(n);
    std::vector<std::optional<std::string>> id(n), extra(n);
    std::vector<double> time(n), tic(n);
    std::vector<std::int32_t> ms_level(n);
    std::vector<std::optional<std::int32_t>> polarity(n), charge(n);
    std::vector<Text> representation(n), filter(n), mobility_type(n), activation(n), activation_name(n);
    std::vector<std::optional<std::string_view>> type(n);
    std::vector<Number> base_mz(n), base_intensity(n), lowest(n), highest(n), injection(n), window_low(n),
        window_high(n), mobility(n), target(n), lower_offset(n), upper_offset(n), selected(n), precursor_intensity(n),
        energy(n), normalized_energy(n);
    std::vector<std::uint8_t> has_precursor(n, 0);
    // One more entry than rows, starting at 0: point counts 3, 0 and 2 give offsets 0, 3, 3, 5, so
    // an empty spectrum repeats the previous offset.
    std::vector<std::int32_t> offsets(n + 1, 0);
    std::vector<Segment> segments;
    segments.reserve(n);

    for (std::size_t i = 0; i < n; ++i) {
        const SpectrumRecord& r = *rows_[i].record;
        index[i] = r.index;
        id[i] = tarnwick::utf8::lossy(mzml::spectrum_id(r, r.index));
        // Seconds become minutes: 90 s is stored as 1.5.
        time[i] = r.retention_time_sec / 60.0;
        ms_level[i] = static_cast<std::int32_t>(r.ms_level);
        // Stored as 1 or -1, and null when the polarity is unknown.
        if (r.polarity) polarity[i] = *r.polarity == fenbrook_core::Polarity::Positive ? 1 : -1;
        if (r.scan_mode)
            representation[i] = (*r.scan_mode == fenbrook_core::ScanMode::Profile ? cv::kProfileSpectrum
                                                                                   : cv::kCentroidSpectrum)
                                    .accession;
        // Any level below 2, including 0, is labelled as MS1.
        type[i] = (r.ms_level >= 2 ? cv::kMsnSpectrum : cv::kMs1Spectrum).accession;
        tic[i] = SpectrumRecord::effective_tic(r);
        if (const auto base = SpectrumRecord::effective_base_peak(r)) {
            base_mz[i] = base->first;
            base_intensity[i] = base->second;
        }
        if (!r.mz.empty()) {
            // Searches the whole array because the original record may be unsorted. The range
            // covers all recorded m/z values, including points that the cleaned arrays drop.
            const auto [low, high] = std::minmax_element(r.mz.begin(), r.mz.end());
            lowest[i] = *low;
            highest[i] = *high;
        }
        if (r.filter) filter[i] = *r.filter;
        injection[i] = r.ion_injection_time_ms;
        // A window with just one known limit is left null on both sides.
        if (r.low_mz && r.high_mz) {
            window_low[i] = r.low_mz;
            window_high[i] = r.high_mz;
        }
        std::tie(mobility[i], mobility_type[i]) = ion_mobility(r);
        // Without a precursor the flag stays 0 and the columns below stay null. The collision
        // energy goes to either the plain or the normalized column, as ce_is_nce says, and the
        // other remains null.
        if (r.precursor) {
            const fenbrook_core::Precursor& p = *r.precursor;
            has_precursor[i] = 1;
            target[i] = p.target_mz;
            if (p.isolation_width) {
                // The window is taken as symmetric about the target: a width of 3.0 gives offsets
                // of 1.5 and 1.5.
                lower_offset[i] = *p.isolation_width / 2;
                upper_offset[i] = *p.isolation_width / 2;
            }
            // As in the mzML: without a measured m/z, the isolation target is the selected ion's.
            selected[i] = p.selected_mz ? p.selected_mz : p.target_mz;
            charge[i] = p.charge;
            precursor_intensity[i] = p.intensity;
            // An unknown activation falls back to the general dissociation term, so a row with a
            // precursor still names a method.
            const cv::Term& method = p.activation ? mzml::activation_term(*p.activation) : cv::kDissociationMethod;
            activation[i] = method.accession;
            activation_name[i] = method.name;
            (p.ce_is_nce ? normalized_energy : energy)[i] = p.collision_energy;
        }
        extra[i] = extra_json(r);
        offsets[i + 1] = offsets[i] + static_cast<std::int32_t>(rows_[i].count);
        segments.push_back(Segment{rows_[i].arrays, rows_[i].first, rows_[i].count});
    }
    // Both list columns use this one buffer, which works because the cleaned m/z and intensity
    // arrays have equal lengths.
    const columnar::Buffer shared_offsets = columnar::buffer_of(std::move(offsets));

    // Each push must line up with spectrum_fields(). Adding, removing or moving a field means
    // making the same change in both places.
    std::vector<ArrayParts> columns;
    columns.reserve(spectrum_fields().size());
    columns.push_back(values_column(std::move(index)));
    columns.push_back(text_column(id));
    columns.push_back(values_column(std::move(time)));
    columns.push_back(values_column(std::move(ms_level)));
    columns.push_back(nullable_column(polarity));
    columns.push_back(text_column(representation));
    columns.push_back(text_column(type));
    columns.push_back(values_column(std::move(tic)));
    // Grouped only where neighbouring fields have the same type, so the order inside the braces
    // matters too.
    for (const auto* numbers : {&base_mz, &base_intensity, &lowest, &highest})
        columns.push_back(nullable_column(*numbers));
    columns.push_back(text_column(filter));
    for (const auto* numbers : {&injection, &window_low, &window_high, &mobility})
        columns.push_back(nullable_column(*numbers));
    columns.push_back(text_column(mobility_type));
    columns.push_back(values_column(std::move(has_precursor)));
    for (const auto* numbers : {&target, &lower_offset, &upper_offset, &selected})
        columns.push_back(nullable_column(*numbers));
    columns.push_back(nullable_column(charge));
    columns.push_back(nullable_column(precursor_intensity));
    columns.push_back(text_column(activation));
    columns.push_back(text_column(activation_name));
    columns.push_back(nullable_column(energy));
    columns.push_back(nullable_column(normalized_energy));
    columns.push_back(text_column(extra));
    // The values of all segments are joined in row order, and points_ equals the last offset.
    columns.push_back(columnar::list_of(n, shared_offsets, columnar::point_values<double>(segments, points_, mz_of)));
    columns.push_back(
        columnar::list_of(n, shared_offsets, columnar::point_values<float>(segments, points_, intensity_of)));
    return columnar::struct_of(n, std::move(columns));
}

}  // namespace mzpeak
