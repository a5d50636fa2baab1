#include "tarnwick_cli/common.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "tarnwick/log.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick_cli {

WarningCapture::WarningCapture(std::vector<std::string>& into) {
    tarnwick::log::set_sink([&into](const tarnwick::log::Record& record) { into.emplace_back(record.message); });
    tarnwick::log::set_max_level(tarnwick::log::Level::Warn);
}

WarningCapture::~WarningCapture() {
    tarnwick::log::set_max_level(tarnwick::log::Level::Off);
    tarnwick::log::set_sink({});
}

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
    auto opened = open_reader(path);
    if (!opened) return std::unexpected(Failure{kInput, "cannot open " + shown(path) + ": " + opened.error()});
    return std::move(*opened);
}

std::expected<OpenedFolder, std::string> open_reader(const std::filesystem::path& path) {
    std::vector<std::string> warnings;
    auto reader = [&] {
        WarningCapture capture(warnings);
        return tarnwick::Reader::open(path);
    }();
    if (!reader) return std::unexpected(reader.error().display());
    // What is read of a run still being acquired is what is whole so far: said, so that a
    // summary or a conversion is not taken for the whole run.
    if (reader->acquiring())
        warnings.push_back(tarnwick::cat(reader->source_file_name(), ": the acquisition has not ended: ",
                                         reader->msscan().records.size(), " scans so far"));
    return OpenedFolder{std::move(*reader), std::move(warnings)};
}

std::expected<OpenedBatch, Failure> open_batch_folder(const std::filesystem::path& path) {
    std::vector<std::string> warnings;
    auto batch = [&] {
        WarningCapture capture(warnings);
        return tarnwick::batch::open_batch(path);
    }();
    if (!batch) return std::unexpected(Failure{kInput, "cannot open " + shown(path) + ": " + batch.error().display()});
    return OpenedBatch{std::move(*batch), std::move(warnings)};
}

std::string calibration_text(const tarnwick::RunSummary& s) {
    if (s.icp_segments) {
        for (const auto& segment : *s.icp_segments) {
            if (!segment.has_masses()) continue;
            if (s.icp_mass_source == tarnwick::icp::MassSource::ChannelValues)
                return "not needed (the stored channel values are the isotope masses MSTS_XSpecific.xml names)";
            return "not needed (channel masses from MSTS_XAddition.xml)";
        }
        return "not needed (no channel masses: the m/z values are channel values)";
    }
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

std::vector<std::string> channel_lines(const tarnwick::RunSummary& s) {
    std::vector<std::string> lines;
    if (!s.icp_segments) return lines;
    const bool several = s.icp_segments->size() > 1;
    for (const tarnwick::icp::Segment& segment : *s.icp_segments) {
        std::string line = several ? tarnwick::icp::segment_name(segment.time_segment_id) + ": " : std::string();
        for (std::size_t i = 0; i < segment.channels.size(); ++i)
            line += (i ? ", " : "") + tarnwick::icp::label(segment.channels[i], segment.acquisition);
        if (segment.channels.empty()) line += "-";
        line += segment.scan_type.empty() ? std::string(" (scan type not given)") : " (" + segment.scan_type + ")";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> untimed_channels(const tarnwick::RunSummary& s) {
    std::vector<std::string> labels;
    if (!s.icp_segments) return labels;
    for (const tarnwick::icp::Segment& segment : *s.icp_segments)
        for (const tarnwick::icp::Channel& c : segment.channels) {
            if (c.accumulation_time_s) continue;
            std::string label = tarnwick::icp::label(c, segment.acquisition);
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
        }
    return labels;
}

std::size_t channel_count(const tarnwick::RunSummary& s) {
    std::size_t channels = 0;
    if (s.icp_segments)
        for (const tarnwick::icp::Segment& segment : *s.icp_segments) channels += segment.channels.size();
    return channels;
}

std::string traces_text(const tarnwick::RunSummary& s) {
    const std::vector<std::string> untimed = untimed_channels(s);
    const std::size_t channels = channel_count(s);
    if (untimed.size() == channels) return "counts (MSTS_XSpecific.xml gives no accumulation times)";
    std::string out = "counts per second (each count over its channel's accumulation time)";
    if (untimed.empty()) return out;
    out += "; counts for ";
    for (std::size_t i = 0; i < untimed.size(); ++i) out += (i ? ", " : "") + untimed[i];
    return out + " (no accumulation time)";
}

}  // namespace tarnwick_cli
