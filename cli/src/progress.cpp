#include "tarnwick_cli/progress.hpp"

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

#include "tarnwick/text.hpp"

namespace tarnwick_cli {
namespace {

constexpr std::size_t kBarWidth = 24;
constexpr std::size_t kNameWidth = 24;

// Minutes and seconds, or hours and minutes for long waits.
std::string duration_text(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char buffer[32];
    if (s >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lldh%02lld", s / 3600, s / 60 % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
    return buffer;
}

}  // namespace

ProgressBar::ProgressBar(std::string name) : start_(std::chrono::steady_clock::now()) {
    // Only printable ASCII of the name reaches the terminal; the rest shows as '?'.
    for (const char c : name.substr(0, kNameWidth)) {
        const auto b = static_cast<unsigned char>(c);
        name_ += b >= 0x20 && b < 0x7F ? c : '?';
    }
}

void ProgressBar::spectra_written(std::size_t done, std::size_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (done != total && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    draw(done, total);
}

void ProgressBar::draw(std::size_t done, std::size_t total) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    const std::size_t filled = total ? done * kBarWidth / total : kBarWidth;
    std::string line = name_ + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
    line += tarnwick::cat(done, "/", total, " scans");
    char tail[64];
    std::snprintf(tail, sizeof tail, "  %.1f/s", rate);
    line += tail;
    if (rate > 0 && done < total) line += "  ETA " + duration_text(static_cast<double>(total - done) / rate);
    // A line that wrapped could not be redrawn in place: cut it to the terminal's width.
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col)
        line.resize(size.ws_col - 1u);
    const std::size_t width = line.size();
    if (width < width_) line += std::string(width_ - width, ' ');  // wipe the longer last line
    width_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
}

void ProgressBar::clear() {
    if (width_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    std::fflush(stderr);
    width_ = 0;
}

void ProgressBar::finish(const std::string& line) {
    clear();
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace tarnwick_cli
