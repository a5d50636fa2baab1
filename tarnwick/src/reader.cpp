#include "tarnwick/reader.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "tarnwick/icp/traces.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/raw/mspeak.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/spectrum_block.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"

namespace tarnwick {
namespace {

using fenbrook_core::Analyzer;
using fenbrook_core::CvTerm;
using log::Level;

constexpr std::string_view kNoSourceName = "bundle.d";
// A thread keeps the buffer of its block reads up to this size between blocks.
constexpr std::size_t kKeptBlockBuffer = std::size_t{16} << 20;

struct ModelRow {
    std::string_view model, accession, name;
};
constexpr ModelRow kModels[] = {
    {"G6410A", "MS:1003526", "6410A Triple Quadrupole LC/MS"},
    {"G6530A", "MS:1002786", "6530A Q-TOF LC/MS"},
    {"G6530B", "MS:1002787", "6530B Q-TOF LC/MS"},
    {"G6550A", "MS:1002784", "6550A iFunnel Q-TOF LC/MS"},
};
// Folders described by their MSScan.xsd also come from GC/MS single-quadrupole detectors, whose
// Devices.xml gives the bare model number.
constexpr ModelRow kDetectorModels[] = {
    {"5973", "MS:1003514", "5973 MSD"},   {"5973N", "MS:1003515", "5973N MSD"},
    {"5975", "MS:1003516", "5975 MSD"},   {"5975B", "MS:1003517", "5975B MSD"},
    {"5975C", "MS:1003519", "5975C MSD"}, {"5975T", "MS:1003520", "5975T MSD"},
    {"5977", "MS:1003521", "5977 MSD"},   {"5977A", "MS:1003522", "5977A MSD"},
    {"5977B", "MS:1003523", "5977B MSD"}, {"5977C", "MS:1003524", "5977C MSD"},
};

CvTerm term(std::string_view accession, std::string_view name) {
    return CvTerm{std::string(accession), std::string(name)};
}

std::string decimal(std::uint64_t v) { return cat(v); }

// A reader error carried whole through the record library's Vendor kind.
class ReaderErrorPayload final : public fenbrook_core::VendorPayload {
public:
    explicit ReaderErrorPayload(Error error) : error_(std::move(error)) {}
    std::string display() const override { return error_.display(); }

private:
    Error error_;
};

// The sequence holds the data files open while it lives: one open per pass instead of one per block.
class ReaderSpectrumSequence final : public fenbrook_core::SpectrumSequence {
public:
    explicit ReaderSpectrumSequence(const Reader& reader)
        : reader_(reader), files_(reader.open_block_files()) {}

    std::optional<Item> next() override {
        const auto& records = reader_.msscan().records;
        if (position_ >= records.size()) return std::nullopt;
        const std::size_t index = position_++;
        auto record = reader_.report(reader_.assemble(index, files_));
        if (!record) return Item(std::unexpect, to_core_error(std::move(record.error())));
        return Item(std::move(*record));
    }

    std::size_t remaining() const noexcept override {
        return reader_.msscan().records.size() - position_;
    }

private:
    const Reader& reader_;
    BlockFiles files_;
    std::size_t position_ = 0;
};

// An assembled spectrum's failure on its way from a worker to the pass's report(): the Scan
// error, not yet counted or logged. It displays as the reported error will.
class PendingFailure final : public fenbrook_core::VendorPayload {
public:
    explicit PendingFailure(Error error) : error_(std::move(error)) {}
    std::string display() const override { return error_.display(); }
    const Error& error() const noexcept { return error_; }

private:
    Error error_;
};

// Chromatograms are computed up front; the sequence hands out the results.
class VectorChromatogramSequence final : public fenbrook_core::ChromatogramSequence {
public:
    explicit VectorChromatogramSequence(std::vector<Item> items) : items_(std::move(items)) {}
    std::optional<Item> next() override {
        if (position_ >= items_.size()) return std::nullopt;
        return std::move(items_[position_++]);
    }
    std::size_t remaining() const noexcept override { return items_.size() - position_; }

private:
    std::vector<Item> items_;
    std::size_t position_ = 0;
};

// The spectra as the chromatograms need them: the records without their texts, which the workers
// free, so that the thread that builds the chromatograms frees only the arrays.
class ChromatogramPass final : public fenbrook_core::SpectrumPass {
public:
    explicit ChromatogramPass(const Reader& reader) : pass_(reader) {}
    std::size_t size() const noexcept override { return pass_.size(); }
    std::uint64_t weight(std::size_t position) const noexcept override { return pass_.weight(position); }
    Item assemble(std::size_t position) const override {
        Item item = pass_.assemble(position);
        if (item) {
            item->native_id = {};
            item->filter.reset();
            item->precursor.reset();
            item->extra = {};
        }
        return item;
    }
    Item report(Item assembled) const override { return pass_.report(std::move(assembled)); }

private:
    ReaderPass pass_;
};

void add_block_keys(fenbrook_core::ExtraMap& extra, BlockKind kind, const raw::SpectrumParams& p) {
    const std::string prefix = cat("tarnwick.", block_name(kind), ".");
    extra.emplace(prefix + "format_id", decimal(p.format_id));
    extra.emplace(prefix + "offset", decimal(p.offset));
    extra.emplace(prefix + "byte_count", decimal(p.byte_count));
    extra.emplace(prefix + "point_count", decimal(p.point_count));
    if (p.uncompressed_byte_count)
        extra.emplace(prefix + "uncompressed_byte_count", decimal(*p.uncompressed_byte_count));
}

}  // namespace

std::string_view block_name(BlockKind kind) noexcept {
    return kind == BlockKind::Profile ? "profile" : "centroid";
}

fenbrook_core::Error to_core_error(Error error) {
    if (error.kind() == Error::Kind::Io)
        return fenbrook_core::Error::io(fenbrook_core::IoError{error.io_code(), error.message()});
    return fenbrook_core::Error::vendor(std::make_shared<const ReaderErrorPayload>(std::move(error)));
}

std::string run_name(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(folder, ec);
    if (ec) path = folder.lexically_normal();
    std::string name = path.filename().native();
    if (name.empty()) name = path.parent_path().filename().native();
    if (name.size() > 2 && name[name.size() - 2] == '.' && (name.back() == 'd' || name.back() == 'D'))
        name.resize(name.size() - 2);
    if (name.empty() || name == "." || name == ".." || name == "/") return "run";
    return name;
}

std::string source_file_name_of(const std::filesystem::path& root) {
    // The last normal component: "." components and empty ones (repeated or trailing
    // separators) are skipped; a path that ends in ".." or has no component has no name.
    const std::string& text = root.native();
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last.empty() || last == "..") return std::string(kNoSourceName);
    return utf8::lossy(last);
}

CvTerm resolve_instrument(const std::optional<raw::metadata::DeviceInfo>& device, const raw::MSScan& msscan) {
    const bool schema = msscan.layout != raw::LayoutSource::Fixed;  // described records, a format table
    if (device) {
        if (device->model.size() == 6) {
            for (const ModelRow& row : kModels)
                if (ascii_iequals(device->model, row.model)) return term(row.accession, row.name);
        }
        if (schema) {
            for (const ModelRow& row : kDetectorModels)
                if (ascii_iequals(device->model, row.model)) return term(row.accession, row.name);
        }
        return term("MS:1000490", "Agilent instrument model");
    }
    if (schema) {
        // The formats tell a flight-time instrument; of any other, nothing tells the kind.
        return has_flight_time_spectra(msscan) ? term("MS:1000461", "Agilent Q-TOF")
                                               : term("MS:1000490", "Agilent instrument model");
    }
    return raw::is_qtof_stride(msscan.stride) ? term("MS:1000461", "Agilent Q-TOF")
                                              : term("MS:1000461", "Agilent QQQ");
}

Analyzer resolve_analyzer(const std::optional<raw::metadata::DeviceInfo>& device, const raw::MSScan& msscan) {
    const bool schema = msscan.layout != raw::LayoutSource::Fixed;  // described records, a format table
    if (device) {
        if (ascii_iequals(device->name, "qtof")) return Analyzer::Tofms;
        if (ascii_iequals(device->name, "tandemquadrupole")) return Analyzer::Tqms;
        if (schema && ascii_iequals(device->name, "singlequadrupole")) return Analyzer::Sqms;
        // The single-quadrupole ICP-MS (a 7700); an ICP-MS/MS instrument's folder says how it ran.
        if (schema && ascii_iequals(device->name, "icpms")) return Analyzer::Sqms;
    }
    if (schema) return has_flight_time_spectra(msscan) ? Analyzer::Tofms : Analyzer::Tqms;
    return raw::is_qtof_stride(msscan.stride) ? Analyzer::Tofms : Analyzer::Tqms;
}

void warn_unknown_polarity(const raw::MSScan& msscan, std::string_view source_file_name) {
    warn_unknown_polarity(msscan.records, source_file_name);
}

void warn_unknown_polarity(std::span<const raw::ScanRecord> records, std::string_view source_file_name) {
    std::map<std::int32_t, std::size_t> counts;
    for (const auto& record : records)
        if (record.ion_polarity != 0 && record.ion_polarity != 1) ++counts[record.ion_polarity];
    if (counts.empty()) return;
    TARNWICK_LOG(Level::Warn, log::kReaderTarget, [&] {
        std::string text = "{";
        bool first = true;
        for (const auto& [value, count] : counts) {
            if (!first) text += ", ";
            first = false;
            text += cat(value, ": ", count);
        }
        text += "}";
        return cat(source_file_name, ": unrecognized IonPolarity values (value: scans) ", text,
                   "; polarity left unset for those scans");
    }());
}

Reader::Reader(Reader&& other) noexcept
    : root_(std::move(other.root_)),
      source_file_name_(std::move(other.source_file_name_)),
      msscan_(std::move(other.msscan_)),
      peak_path_(std::move(other.peak_path_)),
      profile_path_(std::move(other.profile_path_)),
      calibrations_(std::move(other.calibrations_)),
      device_info_(std::move(other.device_info_)),
      instrument_(std::move(other.instrument_)),
      acquired_time_(std::move(other.acquired_time_)),
      analyzer_(other.analyzer_),
      icp_channels_(std::move(other.icp_channels_)),
      growth_(std::move(other.growth_)) {
    for (std::size_t i = 0; i < decode_failures_.size(); ++i)
        decode_failures_[i].store(other.decode_failures_[i].load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
}

Result<Reader> Reader::open(const std::filesystem::path& path) {
    const std::filesystem::path acq = path / "AcqData";
    if (!raw::path_exists(acq)) return parse_error("AcqData directory not found");

    // Read before the scan index: an acquisition that ends after this has all its scans in the
    // index read next (see growth/).
    const std::optional<int> status = growth::acquisition_status(acq / "Contents.xml");
    const bool growing = growth::in_progress(status);
    std::string source_file_name = source_file_name_of(path);
    Reader reader;
    if (growing) {
        auto msscan = growth::load_growing_scan_index(acq);
        if (!msscan) return std::unexpected(std::move(msscan.error()));
        reader.growth_.pending.store(!*msscan);
        if (*msscan) reader.msscan_ = std::move(**msscan);
    } else {
        auto bytes = raw::read_file(acq / "MSScan.bin");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto msscan = load_scan_index(acq, *bytes, source_file_name);
        if (!msscan) return std::unexpected(std::move(msscan.error()));
        reader.msscan_ = std::move(*msscan);
    }

    reader.root_ = path;
    reader.source_file_name_ = std::move(source_file_name);
    reader.device_info_ = raw::metadata::parse_devices_xml(acq / "Devices.xml");
    reader.instrument_ = resolve_instrument(reader.device_info_, reader.msscan_);
    reader.analyzer_ = resolve_analyzer(reader.device_info_, reader.msscan_);
    reader.acquired_time_ = raw::metadata::parse_acquired_time(acq / "Contents.xml");
    if (has_flight_time_spectra(reader.msscan_))
        reader.growth_.defaults = load_default_calibrations(acq, reader.source_file_name_);
    if (growing) {
        // Up to what is whole now; the sizes are taken after the scan index was read.
        const growth::FileSizes sizes = growth::file_sizes(acq);
        const growth::OwnCalibration own = growth::own_calibration(reader.msscan_, sizes);
        auto& records = reader.msscan_.records;
        records.resize(growth::whole_scans(records, 0, reader.msscan_, sizes, own));
        if (has_flight_time_spectra(reader.msscan_))
            reader.calibrations_ =
                growth::calibrate_scans(acq, records, 0, own, reader.growth_.defaults, reader.source_file_name_,
                                        reader.growth_.problems);
    } else {
        reader.calibrations_ = load_calibrations(acq, reader.msscan_, reader.source_file_name_, reader.growth_.defaults);
    }
    reader.growth_.acquiring.store(growing, std::memory_order_relaxed);
    reader.peak_path_ = acq / "MSPeak.bin";
    reader.profile_path_ = acq / "MSProfile.bin";
    const auto stored_values = [&reader](std::size_t index) -> std::optional<std::vector<double>> {
        const raw::ScanRecord& record = reader.msscan_.records[index];
        auto peaks = reader.decode_scan_block(BlockKind::Profile, index, record);
        if (!peaks) return std::nullopt;
        return std::move(peaks->mz);
    };
    reader.icp_channels_ = icp::load_channels(path, acq, reader.msscan_, reader.source_file_name_, stored_values);
    if (reader.icp_channels_) reader.analyzer_ = reader.icp_channels_->analyzer().value_or(reader.analyzer_);
    warn_unknown_polarity(reader.msscan_, reader.source_file_name_);
    return reader;
}

bool Reader::profile_spectrum(const raw::ScanRecord& record) const noexcept {
    return !icp_channels_ && stores_profile(record);
}

std::uint32_t Reader::ms_level_of(const raw::ScanRecord& record) const noexcept {
    return icp_channels_ ? icp_channels_->ms_level(record) : record.ms_level;
}

Error Reader::record_decode_failure(BlockKind block, std::uint32_t scan_id, Error error) const {
    const std::size_t previous =
        decode_failures_[static_cast<std::size_t>(block)].fetch_add(1, std::memory_order_relaxed);
    const std::string_view name = block_name(block);
    if (previous == 0) {
        TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                     cat(source_file_name_, ": ", name, " block for scanId=", scan_id,
                         " failed to decode: ", error.display(), " (further ", name,
                         " failures in this bundle are logged at debug level)"));
    } else {
        TARNWICK_LOG(Level::Debug, log::kReaderTarget,
                     cat(source_file_name_, ": ", name, " block for scanId=", scan_id,
                         " failed to decode: ", error.display()));
    }
    return Error::scan(scan_id, name, std::move(error));
}

Result<raw::Peaks> Reader::decode_block(BlockKind block, const raw::SpectrumParams& params,
                                        const raw::TofCalibration* calibration, const BlockFiles* files) const {
    const auto read = [&](bool profile_file, auto decode) -> Result<raw::Peaks> {
        if (files) {
            // One buffer a thread for the bytes of its blocks: a pass reads thousands of blocks
            // of about the same size, and fresh memory for each costs page faults that, on
            // several threads, wait for one another in the kernel.
            thread_local std::vector<std::uint8_t> buffer;
            auto read = files->of(profile_file).read_into(params.offset, params.byte_count, buffer);
            if (!read) return std::unexpected(std::move(read.error()));
            auto peaks = decode(buffer);
            if (buffer.capacity() > kKeptBlockBuffer) buffer = {};
            return peaks;
        }
        auto bytes = raw::read_bytes(profile_file ? profile_path_ : peak_path_, params.offset, params.byte_count);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return decode(*bytes);
    };
    if (msscan_.formats.empty()) {
        if (block == BlockKind::Centroid)
            return read(false, [&](auto& bytes) { return raw::decode_peak_block(bytes, params, calibration); });
        if (!calibration) return parse_error("profile block has no mass calibration");
        return read(true, [&](auto& bytes) { return raw::decode_profile_block(bytes, params, *calibration); });
    }
    const raw::SpectrumFormat* format = raw::find_format(msscan_.formats, params.format_id);
    if (!format) return parse_error(cat("spectrum format ", params.format_id, " is not in the MSScan.bin format table"));
    // The format's problems show before any byte is read.
    if (auto usable = raw::check_block_format(*format, calibration); !usable)
        return std::unexpected(std::move(usable.error()));
    return read(format->kind == raw::format_code::kProfileFile,
                [&](auto& bytes) { return raw::decode_format_block(bytes, params, *format, calibration); });
}

Result<fenbrook_core::SpectrumRecord> Reader::spectrum(std::size_t index, const raw::ScanRecord& record,
                                                       Analyzer analyzer) const {
    return report(assemble_record(index, record, analyzer, nullptr));
}

Result<fenbrook_core::SpectrumRecord> Reader::assemble(std::size_t index, const BlockFiles& files) const {
    return assemble(index, &files);
}

Result<fenbrook_core::SpectrumRecord> Reader::assemble(std::size_t index, const BlockFiles* files) const {
    return assemble_record(index, msscan_.records[index], analyzer_, files);
}

Result<fenbrook_core::SpectrumRecord> Reader::report(Result<fenbrook_core::SpectrumRecord> assembled) const {
    if (assembled || assembled.error().kind() != Error::Kind::Scan || !assembled.error().source())
        return assembled;
    const Error& failure = assembled.error();
    const BlockKind block = failure.block() == block_name(BlockKind::Profile) ? BlockKind::Profile : BlockKind::Centroid;
    return std::unexpected(record_decode_failure(block, failure.scan_id(), *failure.source()));
}

Result<raw::Peaks> Reader::decode_scan_block(BlockKind block, std::size_t index, const raw::ScanRecord& record,
                                             const BlockFiles* files) const {
    const raw::TofCalibration* calibration =
        index < calibrations_.size() && calibrations_[index] ? &*calibrations_[index] : nullptr;
    const auto& params = block == BlockKind::Profile ? record.profile_params : record.centroid_params;
    if (!params)
        return std::unexpected(Error::scan(record.scan_id, block_name(block),
                                           Error::parse(cat("the scan has no ", block_name(block), " block"))));
    auto decoded = decode_block(block, *params, calibration, files);
    if (!decoded) return std::unexpected(Error::scan(record.scan_id, block_name(block), std::move(decoded.error())));
    return decoded;
}

fenbrook_core::SpectrumRecord Reader::scan_record(std::size_t index, const raw::ScanRecord& record,
                                                  Analyzer analyzer) const {
    fenbrook_core::ExtraMap extra;
    if (record.mrm_channel_id) extra.emplace("tarnwick.mrm_channel_id", decimal(*record.mrm_channel_id));
    if (record.profile_params) add_block_keys(extra, BlockKind::Profile, *record.profile_params);
    if (record.centroid_params) add_block_keys(extra, BlockKind::Centroid, *record.centroid_params);
    if (record.calibration_id) extra.emplace("tarnwick.calibration_id", cat(*record.calibration_id));
    if (record.ion_polarity != 0 && record.ion_polarity != 1)
        extra.emplace("tarnwick.ion_polarity", cat(record.ion_polarity));

    fenbrook_core::SpectrumRecord out;
    out.index = index;
    out.scan_number = record.scan_id;
    out.native_id = cat("scanId=", record.scan_id);
    out.ms_level = record.ms_level;
    if (record.ion_polarity == 0) out.polarity = fenbrook_core::Polarity::Positive;
    if (record.ion_polarity == 1) out.polarity = fenbrook_core::Polarity::Negative;
    out.analyzer = analyzer;
    out.retention_time_sec = record.retention_time_min * 60.0;
    out.reported_total_ion_current = record.tic;
    out.reported_base_peak_mz = record.base_peak_mz;
    out.reported_base_peak_intensity = record.base_peak_intensity;
    out.low_mz = record.min_x;
    out.high_mz = record.max_x;
    if (record.ms_level >= 2) {
        fenbrook_core::Precursor precursor;
        if (record.mrm_channel_id)
            precursor.precursor_native_id = cat("mrm_channel=", *record.mrm_channel_id);
        else
            precursor.target_mz = record.target_mz;
        precursor.collision_energy = record.collision_energy;
        out.precursor = std::move(precursor);
    }
    return fenbrook_core::SpectrumRecord::with_extra_map(std::move(out), std::move(extra));
}

Result<fenbrook_core::SpectrumRecord> Reader::assemble_record(std::size_t index, const raw::ScanRecord& record,
                                                              Analyzer analyzer, const BlockFiles* files) const {
    // The profile, unless it holds no points beside a centroid block; else the centroid block.
    raw::Peaks peaks;
    fenbrook_core::ScanMode mode = fenbrook_core::ScanMode::Centroid;
    bool have_peaks = false;
    if (record.profile_params) {
        auto decoded = decode_scan_block(BlockKind::Profile, index, record, files);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        if (!decoded->mz.empty() || !record.centroid_params) {
            peaks = std::move(*decoded);
            mode = fenbrook_core::ScanMode::Profile;
            have_peaks = true;
        }
    }
    if (!have_peaks && record.centroid_params) {
        auto decoded = decode_scan_block(BlockKind::Centroid, index, record, files);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        peaks = std::move(*decoded);
    }
    fenbrook_core::SpectrumRecord out = scan_record(index, record, analyzer);
    out.scan_mode = mode;
    out = fenbrook_core::SpectrumRecord::with_peaks(std::move(out), std::move(peaks.mz), std::move(peaks.intensity));
    if (icp_channels_) icp_channels_->apply(record, out);
    return out;
}

std::unique_ptr<fenbrook_core::SpectrumSequence> Reader::iter_spectra() const {
    return std::make_unique<ReaderSpectrumSequence>(*this);
}

fenbrook_core::RunMetadata Reader::run_metadata() const {
    fenbrook_core::ExtraMap extra;
    extra.emplace("tarnwick.msscan_header_size", decimal(msscan_.global_header_size));
    extra.emplace("tarnwick.msscan_stride", decimal(msscan_.stride));
    if (device_info_) {
        extra.emplace("tarnwick.device_name", device_info_->name);
        extra.emplace("tarnwick.device_model", device_info_->model);
    }
    auto metadata = fenbrook_core::RunMetadata::create(
        source_file_name_, term("MS:1001509", "Agilent MassHunter format"),
        term("MS:1001508", "Agilent MassHunter nativeID format"), instrument_, std::string(kSoftwareName),
        std::string(kSoftwareVersion));
    metadata.start_timestamp = acquired_time_;
    return fenbrook_core::RunMetadata::with_extra_map(std::move(metadata), std::move(extra));
}

std::unique_ptr<fenbrook_core::ChromatogramSequence> Reader::iter_chromatograms() const {
    return chromatograms_from(*iter_spectra());
}

std::unique_ptr<fenbrook_core::ChromatogramSequence> Reader::iter_chromatograms(unsigned threads) const {
    const ChromatogramPass pass(*this);
    fenbrook_core::ParallelSpectra spectra(pass, threads);
    return chromatograms_from(spectra);
}

std::unique_ptr<fenbrook_core::ChromatogramSequence> Reader::iter_chromatograms(fenbrook_core::Centroiding centroiding,
                                                                                unsigned threads) const {
    if (centroiding != CentroidMethod::Vendor) return iter_chromatograms(threads);
    auto pass = open_centroid_pass(centroiding);
    if (!pass) {
        std::vector<fenbrook_core::ChromatogramSequence::Item> failed;
        failed.emplace_back(std::unexpect, std::move(pass.error()));
        return std::make_unique<VectorChromatogramSequence>(std::move(failed));
    }
    fenbrook_core::ParallelSpectra spectra(**pass, threads);
    return chromatograms_from(spectra);
}

std::unique_ptr<fenbrook_core::SpectrumPass> Reader::open_pass() const {
    return std::make_unique<ReaderPass>(*this);
}

std::expected<std::unique_ptr<fenbrook_core::SpectrumPass>, fenbrook_core::Error> Reader::open_centroid_pass(
    fenbrook_core::Centroiding centroiding) const {
    if (centroiding == CentroidMethod::Vendor)
        if (auto checked = check_centroid_blocks(*this); !checked)
            return std::unexpected(to_core_error(std::move(checked.error())));
    return std::make_unique<ReaderPass>(*this, centroiding);
}

ReaderPass::ReaderPass(const Reader& reader, std::optional<CentroidMethod> centroids, PickerOptions options)
    : reader_(reader),
      owned_(std::make_unique<BlockFiles>(reader.profile_path(), reader.peak_path())),
      files_(*owned_),
      centroids_(centroids),
      options_(options) {}

ReaderPass::ReaderPass(const Reader& reader, const BlockFiles& files, std::optional<CentroidMethod> centroids,
                       PickerOptions options, fenbrook_core::ArrayPool* arrays)
    : reader_(reader), files_(files), centroids_(centroids), options_(options), arrays_(arrays) {}

std::size_t ReaderPass::size() const noexcept { return reader_.msscan().records.size(); }

std::uint64_t ReaderPass::weight(std::size_t position) const noexcept {
    const raw::ScanRecord& record = reader_.msscan().records[position];
    const bool centroid_block = centroids_ && !reader_.icp_channels()
                                    ? centroid_source(record, *centroids_) == CentroidSource::Instrument
                                    : !stores_profile(record);
    if (!centroid_block && record.profile_params) return record.profile_params->point_count;
    if (record.centroid_params) return record.centroid_params->point_count;
    return 0;
}

ReaderPass::Item ReaderPass::assemble(std::size_t position) const {
    const raw::ScanRecord& record = reader_.msscan().records[position];
    // The run's pool, where it has one; else whatever pool the caller's thread uses.
    const fenbrook_core::ArrayPool::Use arrays(arrays_ ? arrays_ : fenbrook_core::ArrayPool::current());
    auto assembled = centroids_ ? assemble_centroids(reader_, position, record, *centroids_, &files_, options_)
                                : reader_.assemble(position, files_);
    if (assembled) return Item(std::move(*assembled));
    if (centroids_ == CentroidMethod::Vendor && !has_instrument_centroids(reader_, record))
        return Item(std::unexpect, to_core_error(std::move(assembled.error())));  // no decode failure
    return Item(std::unexpect,
                fenbrook_core::Error::vendor(std::make_shared<const PendingFailure>(std::move(assembled.error()))));
}

std::optional<fenbrook_core::SpectrumKey> ReaderPass::key(std::size_t position) const noexcept {
    const raw::ScanRecord& record = reader_.msscan().records[position];
    fenbrook_core::SpectrumKey key;
    key.ms_level = reader_.ms_level_of(record);
    key.retention_time_sec = record.retention_time_min * 60.0;
    if (record.ion_polarity == 0) key.polarity = fenbrook_core::Polarity::Positive;
    if (record.ion_polarity == 1) key.polarity = fenbrook_core::Polarity::Negative;
    return key;
}

ReaderPass::Item ReaderPass::report(Item assembled) const {
    if (assembled) return assembled;
    const auto* pending = dynamic_cast<const PendingFailure*>(assembled.error().vendor_payload());
    if (!pending) return assembled;
    auto reported = reader_.report(std::unexpected(pending->error()));
    return Item(std::unexpect, to_core_error(std::move(reported.error())));
}

std::unique_ptr<fenbrook_core::ChromatogramSequence> Reader::chromatograms_from(
    fenbrook_core::SpectrumSequence& spectra) const {
    using Item = fenbrook_core::ChromatogramSequence::Item;
    std::vector<float> times, tic, bpc;
    std::optional<icp::TraceBuilder> traces;
    if (icp_channels_) traces.emplace(*icp_channels_, msscan_);
    while (auto item = spectra.next()) {
        if (!*item) {
            std::vector<Item> failed;
            failed.emplace_back(std::unexpect, std::move(item->error()));
            return std::make_unique<VectorChromatogramSequence>(std::move(failed));
        }
        const fenbrook_core::SpectrumRecord& s = **item;
        if (traces) traces->add(s);
        if (s.ms_level != 1) continue;
        times.push_back(static_cast<float>(s.retention_time_sec));
        tic.push_back(static_cast<float>(fenbrook_core::SpectrumRecord::effective_tic(s)));
        const auto base = fenbrook_core::SpectrumRecord::effective_base_peak(s);
        bpc.push_back(base ? static_cast<float>(base->second) : 0.0f);
    }
    std::vector<Item> items;
    if (!times.empty()) {
        fenbrook_core::ChromatogramRecord tic_record;
        tic_record.index = 0;
        tic_record.id = "TIC";
        tic_record.chromatogram_type = term("MS:1000235", "total ion current chromatogram");
        tic_record.time_sec = times;
        tic_record.intensity = std::move(tic);
        fenbrook_core::ChromatogramRecord bpc_record;
        bpc_record.index = 1;
        bpc_record.id = "BPC";
        bpc_record.chromatogram_type = term("MS:1000628", "basepeak chromatogram");
        bpc_record.time_sec = std::move(times);
        bpc_record.intensity = std::move(bpc);
        items.emplace_back(std::move(tic_record));
        items.emplace_back(std::move(bpc_record));
    }
    if (traces)
        for (auto& trace : std::move(*traces).finish(items.size())) items.emplace_back(std::move(trace));
    return std::make_unique<VectorChromatogramSequence>(std::move(items));
}

}  // namespace tarnwick
