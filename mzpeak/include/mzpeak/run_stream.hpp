// The Arrow stream of a lazy run's spectra as mzPeak rows (spectra.hpp), decoded on the run's
// threads by the columnar stream engine, with the archive's file-level metadata (metadata.hpp)
// in the schema's metadata under kMetadataKey; and the folder's module data (devices.hpp), read
// once for both.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/stream.hpp"
#include "mzpeak/devices.hpp"
#include "mzpeak/spectra.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/run/run.hpp"

namespace mzpeak {

inline constexpr const char* kMetadataKey = "mzpeak.metadata";

struct StreamPlan {
    columnar::StreamSource source;
    columnar::StreamOptions options;
    DeviceData devices;
};

// The stream over the spectra at `positions` (scan order, no repeats), as stored or as centroids
// of the method; the message of file_metadata's failure otherwise.
std::expected<StreamPlan, std::string> plan_stream(std::shared_ptr<const tarnwick::Run> run,
                                                   std::vector<std::size_t> positions,
                                                   std::optional<tarnwick::CentroidMethod> centroid,
                                                   SpectrumOptions options);

}  // namespace mzpeak
