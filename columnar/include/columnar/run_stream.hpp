// Arrow streams over a lazy run: the stream source of a selection of its scans, with the run's
// name in the run column and its metadata in the schema.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/stream.hpp"
#include "fenbrook_core/filters.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/run/run.hpp"

namespace columnar {

// The key of the schema metadata that holds the run's description.
inline constexpr const char* kMetadataKey = "tarnwick";

// The run's description as JSON: {"run": name, "layout": "spectra" | "points", "centroid": null |
// "vendor" | "picked" | "auto", "run_info": {...}, "device_info": {...} | null}, with run_info and
// device_info as the Python module gives them; with filters, "filters": {"ms_level": "1-2",
// "rt": "60:120", "polarity": "+", "zero_samples": "remove"} (those given, in their canonical
// texts).
std::string run_description(const tarnwick::Run& run, Layout layout,
                            std::optional<tarnwick::CentroidMethod> centroid = std::nullopt,
                            const fenbrook_core::SpectrumFilters& filters = {});

// Holds `run` for the stream of `source` until the stream ends: source.pass becomes the run's
// pass (as stored, or as centroids of the method), kept alive with the run and with a lease that
// keeps the scan index of a folder being acquired as it is, which source.done lets go; and
// source.closed the run's closed flag. Everything that reads the index for the stream does so
// after this.
void hold_run(std::shared_ptr<const tarnwick::Run> run, std::optional<tarnwick::CentroidMethod> centroid,
              StreamSource& source);

// A source over the spectra at `positions` (scan order, no repeats), as stored or as centroids of
// the method, their zero samples dropped as the filters say, kept alive with the run. The stream
// fails with kClosedMessage once the run is closed.
StreamSource run_source(std::shared_ptr<const tarnwick::Run> run, std::vector<std::size_t> positions,
                        Layout layout, std::optional<tarnwick::CentroidMethod> centroid = std::nullopt,
                        const fenbrook_core::SpectrumFilters& filters = {});

}  // namespace columnar
