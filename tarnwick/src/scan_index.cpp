// Choosing the description of MSScan.bin's records: the folder's own MSScan.xsd when it fits the
// file, else the fixed layouts exactly as without a schema.
#include <system_error>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/metadata.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick {
namespace {

using log::Level;

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// What a described scan index may show, logged: a partial record at the end, a total that
// MSTS.xml does not share, records that were never written to the data files.
raw::MSScan described_scan_index(raw::SchemaScan decoded, const std::filesystem::path& acq_dir,
                                 std::optional<std::uint64_t> msts_scans, std::string_view source_file_name) {
    raw::MSScan& scan = decoded.scan;
    if (decoded.trailing_bytes != 0)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": MSScan.bin ends in ", decoded.trailing_bytes, " bytes of a partial ",
                         scan.stride, "-byte record; they are ignored"));
    if (msts_scans && *msts_scans != scan.records.size())
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": MSScan.bin holds ", scan.records.size(), " records but MSTS.xml counts ",
                         *msts_scans, " scans"));
    const std::size_t dropped = raw::drop_unwritten_records(scan, size_of(acq_dir / "MSProfile.bin"),
                                                            size_of(acq_dir / "MSPeak.bin"));
    if (dropped == 1)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": the last scan record points past the end of its data files "
                                           "(an interrupted acquisition); it is left out"));
    else if (dropped > 1)
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": the last ", dropped, " scan records point past the end of their "
                                           "data files (an interrupted acquisition); they are left out"));
    return std::move(scan);
}

Result<raw::MSScan> schema_scan_index(const std::filesystem::path& acq_dir, std::span<const std::uint8_t> bytes,
                                      std::string_view source_file_name) {
    auto text = raw::read_text_file(acq_dir / "MSScan.xsd");
    if (!text) return std::unexpected(std::move(text.error()));
    auto layout = raw::schema::parse(*text);
    if (!layout) return std::unexpected(std::move(layout.error()));
    const auto msts_scans = raw::metadata::parse_msts_scan_count(acq_dir / "MSTS.xml");
    auto decoded = raw::decode_with_schema(bytes, *layout, msts_scans);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return described_scan_index(std::move(*decoded), acq_dir, msts_scans, source_file_name);
}

}  // namespace

Result<raw::MSScan> load_scan_index(const std::filesystem::path& acq_dir, std::span<const std::uint8_t> bytes,
                                    std::string_view source_file_name) {
    if (auto header = raw::MSScan::check_header(bytes); !header) return std::unexpected(std::move(header.error()));
    if (raw::path_exists(acq_dir / "MSScan.xsd")) {
        auto scan = schema_scan_index(acq_dir, bytes, source_file_name);
        if (scan) return scan;
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name, ": MSScan.xsd not used: ", scan.error().display(),
                         "; reading MSScan.bin with the fixed record layouts"));
    } else if (raw::path_exists(acq_dir / "MSScan_XSpecific.bin")) {
        // An ICP-MS folder without a schema: its records are the ICP-MS ones when the header and
        // the records say so; the fixed layouts have the last word otherwise.
        const auto msts_scans = raw::metadata::parse_msts_scan_count(acq_dir / "MSTS.xml");
        if (auto decoded = raw::decode_icp_ms(bytes, msts_scans))
            return described_scan_index(std::move(*decoded), acq_dir, msts_scans, source_file_name);
    }
    return raw::MSScan::from_bytes(bytes);
}

bool has_flight_time_spectra(const raw::MSScan& msscan) noexcept {
    if (msscan.layout == raw::LayoutSource::Fixed) return raw::is_qtof_stride(msscan.stride);
    if (msscan.formats.empty()) return true;
    for (const raw::SpectrumFormat& format : msscan.formats)
        if (raw::has_flight_time_axis(format)) return true;
    return false;
}

}  // namespace tarnwick
