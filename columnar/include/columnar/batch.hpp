// Record batches of spectra in the two layouts, built from decoded records:
//
//   spectra   one row per spectrum: index, scan_number, retention_time_sec, ms_level, polarity,
//             scan_mode, reported_total_ion_current, reported_base_peak_mz,
//             reported_base_peak_intensity, precursor_mz, point_count, run, then mz
//             (list<float64>) and intensity (list<float32>)
//   points    one row per point: index, retention_time_sec, ms_level, mz, intensity, run
//
// Each value is the record's own, bit for bit; an absent one (no polarity, no reported TIC, no
// precursor, ...) is a null. A batch holds consecutive spectra up to a bound (BatchLimits); where
// a batch holds the points of a single spectrum, its m/z and intensity buffers are that record's
// own arrays, shared rather than copied.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/export.hpp"
#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/types.hpp"

namespace columnar {

enum class Layout { Spectra, Points };

// "spectra", "points"
std::string_view layout_name(Layout layout) noexcept;

// The columns of a layout, in order.
const std::vector<Field>& fields(Layout layout);

// A batch closes before it would exceed `points` points or hold more than `rows` spectra. In
// the spectra layout a spectrum that alone has more points than `points` is a batch of its own;
// in the points layout such a spectrum is cut across batches, so no batch has more rows than
// `points`.
struct BatchLimits {
    std::size_t rows = 1024;
    std::size_t points = 65536;
};

using SharedRecord = std::shared_ptr<const fenbrook_core::SpectrumRecord>;

// What lays records out in batches on a stream's worker: the two layouts here, or the rows of
// another writer's format.
class Batcher {
public:
    virtual ~Batcher() = default;
    // Adds a spectrum; every batch that fills up is appended to `done`. Throws
    // std::length_error for a spectrum whose points a list offset cannot count (2^31 or more).
    virtual void add(SharedRecord record, std::vector<OwnedArray>& done) = 0;
    // The rows added since the last batch as one more batch in `done`, if there are any.
    virtual void flush(std::vector<OwnedArray>& done) = 0;
};

class BatchBuilder final : public Batcher {
public:
    // With a pool, the copies of points that several spectra share a batch in come from it and go
    // back to it once the batch is released.
    BatchBuilder(Layout layout, std::string run_name, BatchLimits limits,
                 std::shared_ptr<fenbrook_core::ArrayPool> arrays = nullptr);

    void add(SharedRecord record, std::vector<OwnedArray>& done) override;
    void flush(std::vector<OwnedArray>& done) override;

    bool empty() const noexcept { return segments_.empty(); }

private:
    // The points [first, first + count) of a record, as rows of the batch being built.
    struct Segment {
        SharedRecord record;
        std::size_t first;
        std::size_t count;
    };

    ArrayParts spectra_batch() const;
    ArrayParts points_batch() const;

    Layout layout_;
    std::string run_name_;
    BatchLimits limits_;
    std::shared_ptr<fenbrook_core::ArrayPool> arrays_;
    std::vector<Segment> segments_;
    std::size_t points_ = 0;
};

}  // namespace columnar
