#include "tarnwick_cli/common.hpp"

#include <cstdio>
#include <system_error>

#include "tarnwick/log.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick_cli {
namespace {

// Collects the warnings of the logging facade while it lives, then leaves the facade as the
// library starts it: no sink, threshold off. The command is single-threaded while opening, so
// nothing else writes records meanwhile.
class WarningCapture {
public:
    explicit WarningCapture(std::vector<std::string>& into) {
        tarnwick::log::set_sink([&into](const tarnwick::log::Record& record) {
            into.emplace_back(record.message);
        });
        tarnwick::log::set_max_level(tarnwick::log::Level::Warn);
    }
    ~WarningCapture() {
        tarnwick::log::set_max_level(tarnwick::log::Level::Off);
        tarnwick::log::set_sink({});
    }
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;
};

}  // namespace

void report(const Failure& failure) {
    std::fprintf(stderr, "tarnwick: %s\n", failure.message.c_str());
}

std::string shown(const std::filesystem::path& path) { return tarnwick::quoted(path.native()); }

std::string printable(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return tarnwick::quoted(text);
    return std::string(text);
}

std::expected<OpenedFolder, Failure> open_folder(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        const std::string why = ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "no such folder";
        return std::unexpected(Failure{kInput, "cannot open " + shown(path) + ": " + why});
    }
    if (!std::filesystem::is_directory(status))
        return std::unexpected(Failure{kInput, "cannot open " + shown(path) + ": not a folder"});
    std::vector<std::string> warnings;
    auto reader = [&] {
        WarningCapture capture(warnings);
        return tarnwick::Reader::open(path);
    }();
    if (!reader)
        return std::unexpected(Failure{kInput, "cannot open " + shown(path) + ": " + reader.error().display()});
    return OpenedFolder{std::move(*reader), std::move(warnings)};
}

std::string calibration_text(const tarnwick::RunSummary& s) {
    if (!s.needs_calibration) return "not needed (m/z recorded directly)";
    if (s.scan_count == 0) return "none (no scans)";
    std::string out;
    const auto add = [&](std::size_t count, std::string_view what) {
        if (count == 0) return;
        if (!out.empty()) out += ", ";
        out += tarnwick::cat(what, " (", count, count == 1 ? " scan)" : " scans)");
    };
    add(s.calibrated_by_own_record, "MSMassCal.bin");
    add(s.calibrated_by_default, "DefaultMassCal.xml");
    add(s.without_calibration, "none");
    return out;
}

}  // namespace tarnwick_cli
