// tarnwick info: a summary of each folder, as text or as one JSON object per line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/devices/acquisition.hpp"
#include "tarnwick/devices/summary.hpp"
#include "tarnwick_cli/common.hpp"

namespace tarnwick_cli {

// With `devices`, a folder that records more than the MS scans (signals, DAD spectra, actuals)
// also shows its modules, signals, spectra and actuals, and any folder whose sample_info.xml names
// its sample shows the sample's name. With `acquisition`, Contents.xml's facts (status,
// separation, run duration, instrument name, software) and the worklist's rows.
std::string info_text(const tarnwick::RunSummary& summary, const std::vector<std::string>& warnings,
                      const tarnwick::devices::DeviceSummary* devices = nullptr,
                      const tarnwick::devices::AcquisitionInfo* acquisition = nullptr);
std::string info_json(const std::filesystem::path& path, const tarnwick::RunSummary& summary,
                      const std::vector<std::string>& warnings,
                      const tarnwick::devices::DeviceSummary* devices = nullptr,
                      const tarnwick::devices::AcquisitionInfo* acquisition = nullptr);

// A batch folder's summary, one line per run (text), or one JSON object with each run's
// summary; printed on standard output, the text after a blank line unless `first`, which it
// clears. Returns the exit status.
int run_batch_info(const std::filesystem::path& folder, bool json, bool& first);

// Prints the summaries on standard output (a batch folder's by run_batch_info); returns the exit
// status.
int run_info(const std::vector<std::filesystem::path>& folders, bool json);

// Follows one folder being acquired (info_follow.cpp): a line for each new scan, or one a second,
// until the acquisition has ended; returns the exit status.
int follow_info(const std::filesystem::path& folder, bool json);

}  // namespace tarnwick_cli
