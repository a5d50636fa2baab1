#include "mzpeak/run_stream.hpp"

#include <utility>

#include "mzpeak/metadata.hpp"

namespace mzpeak {

std::expected<StreamPlan, std::string> plan_stream(std::shared_ptr<const tarnwick::Run> run,
                                                   std::vector<std::size_t> positions,
                                                   std::optional<tarnwick::CentroidMethod> centroid,
                                                   SpectrumOptions options) {
    auto metadata = file_metadata(run->reader(), run->name(), centroid, options);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    StreamPlan plan;
    plan.source.metadata = columnar::encode_metadata({{kMetadataKey, std::move(*metadata)}});
    plan.source.run_name = run->name();
    plan.source.threads = run->threads();
    plan.source.positions = std::move(positions);
    plan.source.closed = [run] { return run->closed(); };
    plan.source.pass = std::shared_ptr<const fenbrook_core::SpectrumPass>(run, &run->pass(centroid));
    auto layout = std::make_shared<columnar::CustomLayout>();
    layout->fields = spectrum_fields();
    const columnar::BatchLimits limits = plan.options.limits;
    layout->make = [options, limits] { return std::make_unique<SpectrumRows>(options, limits); };
    plan.options.custom = std::move(layout);
    return plan;
}

}  // namespace mzpeak
