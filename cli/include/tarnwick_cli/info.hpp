// tarnwick info: a summary of each folder, as text or as one JSON object per line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick_cli/common.hpp"

namespace tarnwick_cli {

std::string info_text(const tarnwick::RunSummary& summary, const std::vector<std::string>& warnings);
std::string info_json(const std::filesystem::path& path, const tarnwick::RunSummary& summary,
                      const std::vector<std::string>& warnings);

// Prints the summaries on standard output; returns the exit status.
int run_info(const std::vector<std::filesystem::path>& folders, bool json);

// Follows one folder being acquired (info_follow.cpp): a line for each new scan, or one a second,
// until the acquisition has ended; returns the exit status.
int follow_info(const std::filesystem::path& folder, bool json);

}  // namespace tarnwick_cli
