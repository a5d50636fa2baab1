/*
 * Turns a run, a list of spectrum positions and the output options into a plan for streaming
 * spectra as record batches. The run is held first, and its metadata is encoded and put in the
 * plan. Filters, when given, narrow the pass, and a layout is attached whose factory makes the row
 * builder.
 */
#include "mzpeak/run_stream.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <utility>

#include "columnar/run_stream.hpp"
#include "fenbrook_core/filters.hpp"

#include "mzpeak/metadata.hpp"

namespace mzpeak {

// The returned error is the one from building the file metadata. With filters, the positions must
// be in ascending order.
std::expected<StreamPlan, std::string> plan_stream(std::shared_ptr<const tarnwick::Run> run,
                                                   std::vector<std::size_t> positions,
                                                   std::optional<tarnwick::CentroidMethod> centroid,
                                                   SpectrumOptions options) {
    StreamPlan plan;
    // First: until the stream ends, a growing run keeps the scans that the metadata, the
    // selection and the pass read.
    columnar::hold_run(run, centroid, plan.source);
    plan.devices = read_device_data(run->reader());
    auto metadata = file_metadata(run->reader(), run->name(), centroid, options, plan.devices);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    plan.source.metadata = columnar::encode_metadata({{kMetadataKey, std::move(*metadata)}});
    plan.source.run_name = run->name();
    plan.source.threads = run->threads();
    plan.source.positions = std::move(positions);
    std::shared_ptr<const fenbrook_core::SpectrumPass> pass = plan.source.pass;
    if (!options.filters.empty()) {
        // The positions asked for that the filters select, through a pass that applies them.
        const std::vector<std::size_t> admitted = fenbrook_core::select(*pass, options.filters);
        std::vector<std::size_t> selected;
        // Both inputs must be sorted for the intersection. Positions {2, 5, 9} and admitted {0, 5,
        // 9, 12} leave {5, 9}.
        std::set_intersection(plan.source.positions.begin(), plan.source.positions.end(), admitted.begin(),
                              admitted.end(), std::back_inserter(selected));
        pass = std::make_shared<fenbrook_core::FilteredPass>(std::move(pass), std::move(selected), options.filters);
        // Positions now index the filtered pass rather than the run, so they restart at 0: two
        // selected spectra become {0, 1}.
        plan.source.positions.resize(pass->size());
        std::iota(plan.source.positions.begin(), plan.source.positions.end(), std::size_t{0});
    }
    plan.source.pass = std::move(pass);
    auto layout = std::make_shared<columnar::CustomLayout>();
    layout->fields = spectrum_fields();
    const columnar::BatchLimits limits = plan.options.limits;
    // Captures by value, because the factory is called after this function has returned.
    layout->make = [options, limits] { return std::make_unique<SpectrumRows>(options, limits); };
    plan.options.custom = std::move(layout);
    return plan;
}

}  // namespace mzpeak
