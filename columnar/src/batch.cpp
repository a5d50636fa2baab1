#include "columnar/batch.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "columnar/columns.hpp"
#include "tarnwick/text.hpp"

namespace columnar {
namespace {

using fenbrook_core::SpectrumRecord;

const std::vector<double>& mz_of(const SpectrumRecord& r) { return r.mz; }
const std::vector<float>& intensity_of(const SpectrumRecord& r) { return r.intensity; }

}  // namespace

std::string_view layout_name(Layout layout) noexcept { return layout == Layout::Points ? "points" : "spectra"; }

const std::vector<Field>& fields(Layout layout) {
    static const std::vector<Field> spectra = {
        column("index", "l"),
        column("scan_number", "I"),
        column("retention_time_sec", "g"),
        column("ms_level", "I"),
        column("polarity", "u", true),
        column("scan_mode", "u", true),
        column("reported_total_ion_current", "g", true),
        column("reported_base_peak_mz", "g", true),
        column("reported_base_peak_intensity", "g", true),
        column("precursor_mz", "g", true),
        column("point_count", "L"),
        column("run", "u"),
        list_column("mz", "g"),
        list_column("intensity", "f"),
    };
    static const std::vector<Field> points = {
        column("index", "l"),
        column("retention_time_sec", "g"),
        column("ms_level", "I"),
        column("mz", "g"),
        column("intensity", "f"),
        column("run", "u"),
    };
    return layout == Layout::Points ? points : spectra;
}

BatchBuilder::BatchBuilder(Layout layout, std::string run_name, BatchLimits limits,
                           std::shared_ptr<fenbrook_core::ArrayPool> arrays)
    : layout_(layout), run_name_(std::move(run_name)), limits_(limits), arrays_(std::move(arrays)) {
    limits_.rows = std::max<std::size_t>(limits_.rows, 1);
    limits_.points = std::clamp<std::size_t>(limits_.points, 1, kMaxListPoints);
}

void BatchBuilder::add(SharedRecord record, std::vector<OwnedArray>& done) {
    const std::size_t n = std::min(record->mz.size(), record->intensity.size());
    if (layout_ == Layout::Spectra) {
        if (n > kMaxListPoints)
            throw std::length_error(tarnwick::cat("the spectrum at index ", record->index, " has ", n,
                                                  " points, more than an Arrow list holds"));
        if (!segments_.empty() && (segments_.size() >= limits_.rows || points_ + n > limits_.points)) flush(done);
        points_ += n;
        segments_.push_back(Segment{std::move(record), 0, n});
        return;
    }
    // Points: the spectrum's points fill the batch being built, then as many more as they need.
    std::size_t first = 0;
    while (first < n) {
        if (points_ >= limits_.points) flush(done);
        const std::size_t count = std::min(n - first, limits_.points - points_);
        segments_.push_back(Segment{record, first, count});
        points_ += count;
        first += count;
    }
}

void BatchBuilder::flush(std::vector<OwnedArray>& done) {
    if (segments_.empty()) return;
    done.emplace_back(layout_ == Layout::Points ? points_batch() : spectra_batch());
    segments_.clear();
    points_ = 0;
}

ArrayParts BatchBuilder::spectra_batch() const {
    // add() keeps a batch of several spectra within the limits, and a lone spectrum within a list.
    const std::size_t rows = segments_.size();
    std::vector<std::int64_t> index(rows);
    std::vector<std::uint32_t> scan_number(rows), ms_level(rows);
    std::vector<double> retention_time(rows);
    std::vector<std::optional<std::string_view>> polarity(rows), scan_mode(rows);
    std::vector<std::optional<double>> tic(rows), base_mz(rows), base_intensity(rows), precursor(rows);
    std::vector<std::uint64_t> point_count(rows);
    std::vector<std::int32_t> offsets(rows + 1, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        const SpectrumRecord& r = *segments_[i].record;
        index[i] = static_cast<std::int64_t>(r.index);
        scan_number[i] = r.scan_number;
        retention_time[i] = r.retention_time_sec;
        ms_level[i] = r.ms_level;
        if (r.polarity) polarity[i] = fenbrook_core::to_text(*r.polarity);
        if (r.scan_mode) scan_mode[i] = fenbrook_core::to_text(*r.scan_mode);
        tic[i] = r.reported_total_ion_current;
        base_mz[i] = r.reported_base_peak_mz;
        base_intensity[i] = r.reported_base_peak_intensity;
        if (r.precursor) precursor[i] = r.precursor->target_mz;
        point_count[i] = r.mz.size();
        offsets[i + 1] = offsets[i] + static_cast<std::int32_t>(segments_[i].count);
    }
    const Buffer shared_offsets = buffer_of(std::move(offsets));

    std::vector<ArrayParts> columns;
    columns.reserve(fields(Layout::Spectra).size());
    columns.push_back(values_column(std::move(index)));
    columns.push_back(values_column(std::move(scan_number)));
    columns.push_back(values_column(std::move(retention_time)));
    columns.push_back(values_column(std::move(ms_level)));
    columns.push_back(text_column(polarity));
    columns.push_back(text_column(scan_mode));
    columns.push_back(nullable_column(tic));
    columns.push_back(nullable_column(base_mz));
    columns.push_back(nullable_column(base_intensity));
    columns.push_back(nullable_column(precursor));
    columns.push_back(values_column(std::move(point_count)));
    columns.push_back(repeated_text(run_name_, rows));
    columns.push_back(list_of(rows, shared_offsets, point_values<double>(segments_, points_, mz_of, arrays_)));
    columns.push_back(list_of(rows, shared_offsets, point_values<float>(segments_, points_, intensity_of, arrays_)));
    return struct_of(rows, std::move(columns));
}

ArrayParts BatchBuilder::points_batch() const {
    const std::size_t rows = points_;
    std::vector<std::int64_t> index(rows);
    std::vector<double> retention_time(rows);
    std::vector<std::uint32_t> ms_level(rows);
    std::size_t at = 0;
    for (const Segment& s : segments_) {
        std::fill_n(index.begin() + static_cast<std::ptrdiff_t>(at), s.count, static_cast<std::int64_t>(s.record->index));
        std::fill_n(retention_time.begin() + static_cast<std::ptrdiff_t>(at), s.count, s.record->retention_time_sec);
        std::fill_n(ms_level.begin() + static_cast<std::ptrdiff_t>(at), s.count, s.record->ms_level);
        at += s.count;
    }
    std::vector<ArrayParts> columns;
    columns.reserve(fields(Layout::Points).size());
    columns.push_back(values_column(std::move(index)));
    columns.push_back(values_column(std::move(retention_time)));
    columns.push_back(values_column(std::move(ms_level)));
    columns.push_back(point_values<double>(segments_, rows, mz_of, arrays_));
    columns.push_back(point_values<float>(segments_, rows, intensity_of, arrays_));
    columns.push_back(repeated_text(run_name_, rows));
    return struct_of(rows, std::move(columns));
}

}  // namespace columnar
