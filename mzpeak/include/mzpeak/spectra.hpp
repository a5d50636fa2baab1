// The rows of an mzPeak archive's spectra, one per spectrum, as Arrow batches: everything the
// spectrum, scan, precursor and selected-ion tables and the signal tables need, already in their
// units and terms, for the Python writer to split into the archive's members.
//
//   index (uint64), id, time (float64, minutes), ms_level (int32), scan_polarity (int32: 1, -1,
//   null), spectrum_representation and spectrum_type (CURIEs), total_ion_current, base_peak_mz,
//   base_peak_intensity, lowest_observed_mz, highest_observed_mz, filter_string,
//   ion_injection_time (ms), scan_window_lower_limit, scan_window_upper_limit (m/z),
//   ion_mobility_value and ion_mobility_type (a CURIE), has_precursor (uint8), then the precursor's
//   isolation_window_target, isolation_window_lower_offset, isolation_window_upper_offset,
//   selected_ion_mz, charge_state (int32), peak_intensity, dissociation_method and
//   dissociation_method_name, collision_energy (eV), normalized_collision_energy (percent),
//   extra (the record's extras as a JSON object, null when none), then mz (list<float64>) and
//   intensity (list<float32>).
//
// Numbers are the record's own, bit for bit, except the time (seconds / 60). The arrays are the
// record's, sorted by m/z where they were not, and with zero runs stripped from a profile spectrum
// when the options say so (zero_runs.hpp); the total ion current, base peak and m/z range are
// those of the arrays before stripping, as the mzML writer gives them.
#pragma once

#include <cstddef>
#include <vector>

#include "columnar/batch.hpp"
#include "fenbrook_core/filters.hpp"

namespace mzpeak {

struct SpectrumOptions {
    bool strip_zero_runs = false;  // zero_runs.hpp; the archive is smaller without it (aligned grids)
    // The converter's filters: which spectra the archive takes, and their zero samples (applied
    // where a spectrum is assembled, before the rows are built).
    fenbrook_core::SpectrumFilters filters;
};

const std::vector<columnar::Field>& spectrum_fields();

class SpectrumRows final : public columnar::Batcher {
public:
    SpectrumRows(SpectrumOptions options, columnar::BatchLimits limits);

    void add(columnar::SharedRecord record, std::vector<columnar::OwnedArray>& done) override;
    void flush(std::vector<columnar::OwnedArray>& done) override;

private:
    struct Row {
        columnar::SharedRecord record;  // the spectrum as read, for its metadata
        columnar::SharedRecord arrays;  // the arrays written (the same record when unchanged)
        std::size_t first = 0;          // the segment's points, as columns.hpp's point_values takes them
        std::size_t count = 0;
    };

    columnar::ArrayParts batch() const;

    SpectrumOptions options_;
    columnar::BatchLimits limits_;
    std::vector<Row> rows_;
    std::size_t points_ = 0;
};

}  // namespace mzpeak
