// The progress bar of a conversion on standard error: scans done of the total, rate and time
// left, redrawn at most ten times a second on one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "mzml/convert.hpp"

namespace tarnwick_cli {

class ProgressBar final : public mzml::Progress {
public:
    explicit ProgressBar(std::string name);
    void spectra_written(std::size_t done, std::size_t total) override;
    // Replaces the bar with a closing line.
    void finish(const std::string& line);
    // Clears the bar, for an error message to follow.
    void clear();

private:
    void draw(std::size_t done, std::size_t total);

    std::string name_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    std::size_t width_ = 0;  // of the last line drawn
};

}  // namespace tarnwick_cli
