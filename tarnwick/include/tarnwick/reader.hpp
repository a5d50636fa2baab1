// The reader over one acquisition folder (<name>.d/AcqData/...).
//
// open() does all the work that does not depend on a spectrum: scan index, device description,
// acquisition time, one optional calibration per scan, instrument term and analyzer. Spectra
// are read and decoded on demand, one block read per spectrum. The reader itself holds no open
// file: a pass over its spectra (its own sequence, a ReaderPass) holds the two data files open
// while it lives, and a lone spectrum() opens the file it reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/source.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/growth/growth.hpp"
#include "tarnwick/icp/channels.hpp"
#include "tarnwick/raw/block_file.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/defaultmasscal.hpp"
#include "tarnwick/raw/metadata.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick {

enum class BlockKind : std::size_t { Profile = 0, Centroid = 1 };
std::string_view block_name(BlockKind kind) noexcept;  // "profile", "centroid"

// The software this reader reports in run metadata; its version is kSoftwareVersion (version.hpp).
inline constexpr std::string_view kSoftwareName = "tarnwick";

// The two spectrum data files of a folder, held open (see raw::BlockFile).
struct BlockFiles {
    BlockFiles(const std::filesystem::path& profile_path, const std::filesystem::path& peak_path)
        : profile(profile_path), peak(peak_path) {}
    const raw::BlockFile& of(bool profile_file) const noexcept { return profile_file ? profile : peak; }
    void close() {
        profile.close();
        peak.close();
    }

    raw::BlockFile profile;
    raw::BlockFile peak;
};

class Reader final : public fenbrook_core::SpectrumSource {
public:
    static Result<Reader> open(const std::filesystem::path& path);

    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() override = default;

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::string& source_file_name() const noexcept { return source_file_name_; }
    const raw::MSScan& msscan() const noexcept { return msscan_; }
    const std::filesystem::path& peak_path() const noexcept { return peak_path_; }
    const std::filesystem::path& profile_path() const noexcept { return profile_path_; }
    const std::vector<std::optional<raw::TofCalibration>>& calibrations() const noexcept {
        return calibrations_;
    }
    const std::optional<raw::metadata::DeviceInfo>& device_info() const noexcept { return device_info_; }
    const fenbrook_core::CvTerm& instrument() const noexcept { return instrument_; }
    const std::optional<std::string>& acquired_time() const noexcept { return acquired_time_; }
    fenbrook_core::Analyzer analyzer() const noexcept { return analyzer_; }
    // ICP-MS folders: the channels and their masses, by time segment.
    const std::optional<icp::Channels>& icp_channels() const noexcept { return icp_channels_; }
    // What a scan's spectrum is, from the scan index alone, as assembly makes it: a profile
    // spectrum when it is read from its profile block (an ICP-MS folder's channel values are
    // centroid spectra), and its MS level (which an ICP-MS folder's description may set).
    bool profile_spectrum(const raw::ScanRecord& record) const noexcept;
    std::uint32_t ms_level_of(const raw::ScanRecord& record) const noexcept;
    // A folder being acquired (see growth/): whether Contents.xml said, when the folder was opened
    // or last refreshed, that the acquisition has not ended (AcqStatus 0 or 1).
    bool acquiring() const noexcept { return growth_.acquiring.load(std::memory_order_acquire); }
    // What a refresh takes in: the scans appended since, up to what is whole now. Reads the
    // folder's files, logs what it finds wrong with the new scans and changes nothing, so it may
    // run while the reader is in use.
    Result<growth::Growth> stage_growth() const;
    // Takes in what stage_growth() found, unless another refresh took in scans since; returns the
    // number of new scans. Logs nothing; nothing else may use the reader meanwhile.
    std::size_t take_growth(growth::Growth growth);
    std::size_t decode_failures(BlockKind kind) const noexcept {
        return decode_failures_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
    }

    // One scan as a record, or a Scan error (counted and logged by record_decode_failure).
    Result<fenbrook_core::SpectrumRecord> spectrum(std::size_t index, const raw::ScanRecord& record,
                                                   fenbrook_core::Analyzer analyzer) const;
    Error record_decode_failure(BlockKind block, std::uint32_t scan_id, Error error) const;
    // Reads and decodes one block of a scan: by the fixed format-id meanings, or by the
    // header's format table when the scan index has one. Without `files` the data file is
    // opened for this one read.
    Result<raw::Peaks> decode_block(BlockKind block, const raw::SpectrumParams& params,
                                    const raw::TofCalibration* calibration,
                                    const BlockFiles* files = nullptr) const;

    // The two steps of assembly, which others (centroids) build on too. The metadata step: the
    // scan's record with everything but its peaks, from the scan index alone (scan mode unset,
    // arrays empty; the extras name every block of the scan).
    fenbrook_core::SpectrumRecord scan_record(std::size_t index, const raw::ScanRecord& record,
                                              fenbrook_core::Analyzer analyzer) const;
    // The decoding step: one block of the scan at `index` (with that position's calibration), a
    // failure as the scan's error (Error::scan with the block's name; a block the scan lacks is
    // "the scan has no … block"), neither counted nor logged. Without `files` the data file is
    // opened for this one read.
    Result<raw::Peaks> decode_scan_block(BlockKind block, std::size_t index, const raw::ScanRecord& record,
                                         const BlockFiles* files = nullptr) const;

    // The spectrum at a position of the scan index, its blocks read from `files`, as spectrum()
    // assembles it but with a failure neither counted nor logged: report() does that. Safe to
    // call from several threads at once.
    Result<fenbrook_core::SpectrumRecord> assemble(std::size_t index, const BlockFiles& files) const;
    // The same with the data file opened for this one read when `files` is null.
    Result<fenbrook_core::SpectrumRecord> assemble(std::size_t index, const BlockFiles* files) const;
    // Counts and logs the failure an assembled spectrum carries, as spectrum() would have.
    Result<fenbrook_core::SpectrumRecord> report(Result<fenbrook_core::SpectrumRecord> assembled) const;
    BlockFiles open_block_files() const { return BlockFiles(profile_path_, peak_path_); }

    // SpectrumSource
    std::unique_ptr<fenbrook_core::SpectrumSequence> iter_spectra() const override;
    fenbrook_core::RunMetadata run_metadata() const override;
    std::unique_ptr<fenbrook_core::ChromatogramSequence> iter_chromatograms() const override;
    std::unique_ptr<fenbrook_core::SpectrumPass> open_pass() const override;
    // Vendor needs a centroid block in every scan (check_centroid_blocks).
    std::expected<std::unique_ptr<fenbrook_core::SpectrumPass>, fenbrook_core::Error> open_centroid_pass(
        fenbrook_core::Centroiding centroiding) const override;
    std::unique_ptr<fenbrook_core::ChromatogramSequence> iter_chromatograms(unsigned threads) const override;
    // With the instrument's centroids, the chromatograms of those centroid spectra: the TIC and
    // BPC the scans record, the channel traces of an ICP-MS folder, without reading a profile
    // (black.D's profile file is absent); the same chromatograms where the profiles can be read
    // and the scans record their TIC and base peak. Other methods: iter_chromatograms(threads).
    std::unique_ptr<fenbrook_core::ChromatogramSequence> iter_chromatograms(fenbrook_core::Centroiding centroiding,
                                                                            unsigned threads) const override;
    // The chromatograms of iter_chromatograms() from the spectra a sequence over this reader gives
    // (the TIC and BPC of the MS1 scans, then an ICP-MS folder's channel traces).
    std::unique_ptr<fenbrook_core::ChromatogramSequence> chromatograms_from(fenbrook_core::SpectrumSequence& spectra) const;

private:
    Reader() = default;
    Result<fenbrook_core::SpectrumRecord> assemble_record(std::size_t index, const raw::ScanRecord& record,
                                                          fenbrook_core::Analyzer analyzer,
                                                          const BlockFiles* files) const;

    std::filesystem::path root_;
    std::string source_file_name_;
    raw::MSScan msscan_;
    std::filesystem::path peak_path_;
    std::filesystem::path profile_path_;
    std::vector<std::optional<raw::TofCalibration>> calibrations_;
    std::optional<raw::metadata::DeviceInfo> device_info_;
    fenbrook_core::CvTerm instrument_;
    std::optional<std::string> acquired_time_;
    mutable std::array<std::atomic<std::size_t>, 2> decode_failures_{};
    fenbrook_core::Analyzer analyzer_ = fenbrook_core::Analyzer::Tofms;
    std::optional<icp::Channels> icp_channels_;
    growth::State growth_;
};

// A pass over a reader's spectra (see fenbrook_core::SpectrumPass), reading the blocks from files
// it holds open itself or borrows (a lazy run's, which outlive it). With a centroid method its
// spectra are centroid records (assemble_centroids), picked on the threads that assemble them;
// for Vendor the caller checks the scans first (check_centroid_blocks): a scan without a centroid
// block gives no_centroid_block's error, which report() neither counts nor logs. With an array
// pool (a lazy run's), the spectra's arrays come from it (fenbrook_core::ArrayPool).
class ReaderPass final : public fenbrook_core::SpectrumPass {
public:
    explicit ReaderPass(const Reader& reader, std::optional<CentroidMethod> centroids = std::nullopt,
                        PickerOptions options = {});
    ReaderPass(const Reader& reader, const BlockFiles& files, std::optional<CentroidMethod> centroids = std::nullopt,
               PickerOptions options = {}, fenbrook_core::ArrayPool* arrays = nullptr);

    std::size_t size() const noexcept override;
    std::uint64_t weight(std::size_t position) const noexcept override;
    Item assemble(std::size_t position) const override;
    Item report(Item assembled) const override;
    // From the scan index alone.
    std::optional<fenbrook_core::SpectrumKey> key(std::size_t position) const noexcept override;

private:
    const Reader& reader_;
    std::unique_ptr<BlockFiles> owned_;
    const BlockFiles& files_;
    std::optional<CentroidMethod> centroids_;
    PickerOptions options_;
    fenbrook_core::ArrayPool* arrays_ = nullptr;
};

// Whether assembly reads a scan's peaks from its profile block: one that declares points, or one
// beside no centroid block (an empty profile yields the centroid block instead).
inline bool stores_profile(const raw::ScanRecord& record) noexcept {
    return record.profile_params && (record.profile_params->point_count > 0 || !record.centroid_params);
}

// Converts a reader error for the SpectrumSource boundary: Io stays Io, anything else is
// carried whole as Vendor.
fenbrook_core::Error to_core_error(Error error);

// The last path component as UTF-8 (invalid bytes become U+FFFD), or "bundle.d".
std::string source_file_name_of(const std::filesystem::path& root);
// The name a run goes by in what is made of it (output files, the run column of its tables): the
// folder's own name without ".d", also for "." or a trailing separator, or "run" when it has
// none. In the file system's bytes.
std::string run_name(const std::filesystem::path& folder);
fenbrook_core::CvTerm resolve_instrument(const std::optional<raw::metadata::DeviceInfo>& device,
                                         const raw::MSScan& msscan);
fenbrook_core::Analyzer resolve_analyzer(const std::optional<raw::metadata::DeviceInfo>& device,
                                         const raw::MSScan& msscan);
void warn_unknown_polarity(const raw::MSScan& msscan, std::string_view source_file_name);
void warn_unknown_polarity(std::span<const raw::ScanRecord> records, std::string_view source_file_name);

// The scan index of a folder from MSScan.bin's bytes: by the folder's MSScan.xsd when it
// describes the file; in an ICP-MS folder without one (MSScan_XSpecific.bin present), by the
// ICP-MS records when the file holds them; else (with a warning saying why, when the schema
// exists) by the fixed layouts. Logs a trailing partial record, a disagreeing MSTS.xml and
// dropped unwritten records.
Result<raw::MSScan> load_scan_index(const std::filesystem::path& acq_dir, std::span<const std::uint8_t> bytes,
                                    std::string_view source_file_name);

// Whether the spectra are on a flight-time axis, so that calibrations are needed: a Q-TOF fixed
// layout, or a described index (schema or ICP-MS records) with a flight-time format (or no format
// table, where the fixed meanings of the format ids hold).
bool has_flight_time_spectra(const raw::MSScan& msscan) noexcept;

// Calibration assignment: one optional calibration per scan when the spectra are on a flight-time
// axis, none else.
std::vector<std::optional<raw::TofCalibration>> load_calibrations(
    const std::filesystem::path& acq_dir, const raw::MSScan& msscan,
    std::string_view source_file_name);
// The same with the default calibrations already read (load_default_calibrations, which logs what
// load_calibrations logs of DefaultMassCal.xml).
std::vector<std::optional<raw::TofCalibration>> load_calibrations(
    const std::filesystem::path& acq_dir, const raw::MSScan& msscan, std::string_view source_file_name,
    std::span<const raw::defaultmasscal::DefaultCalibration> defaults);
std::vector<raw::defaultmasscal::DefaultCalibration> load_default_calibrations(const std::filesystem::path& acq_dir,
                                                                             std::string_view source_file_name);
Result<std::uint32_t> polynomial_flags(std::span<const double> coefficients,
                                       std::optional<std::int32_t> calibration_id,
                                       std::span<const raw::defaultmasscal::DefaultCalibration> defaults);
void log_scan_problem(std::size_t& counter, std::string_view source_file_name,
                      std::size_t scan_index, std::string_view problem);

}  // namespace tarnwick
