// A folder that grows: an acquisition in progress, read up to what is whole now.
//
// While Contents.xml's AcqStatus is 0 (initialised) or 1 (started), the instrument appends to
// the folder one scan at a time: the scan's blocks to MSProfile.bin / MSPeak.bin, its calibration
// record to MSMassCal.bin, its record to MSScan.bin. A scan is there once its record is whole and
// its blocks (and its own calibration record) lie inside the files as they are now; scans count
// from the first on, so a scan still being written holds back those after it. A record or block
// still being written is not there yet: neither an error nor a warning. This file holds that
// rule; the reader applies it when it opens a folder being acquired and at every refresh.
//
// Order of reading, so that nothing is missed: Contents.xml first, then MSScan.bin, then the sizes
// of the other files. An acquisition that ended before Contents.xml was read has all its scans in
// the MSScan.bin read after it; a block whose record was read lies inside the size taken later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/defaultmasscal.hpp"
#include "tarnwick/raw/msscan.hpp"

namespace tarnwick {
class Reader;
}

namespace tarnwick::growth {

// Contents.xml's AcqStatus, or nothing when it cannot be told (no file, no element, a text that is
// no number, a file caught while it is rewritten). Silent.
std::optional<int> acquisition_status(const std::filesystem::path& contents_xml);
// 0 (initialised) and 1 (started): the acquisition has not ended.
constexpr bool in_progress(std::optional<int> status) noexcept { return status == 0 || status == 1; }

// The sizes of the files a scan needs, as they are now; none for a file that is not there.
struct FileSizes {
    std::optional<std::uint64_t> profile, peak, mass_cal;
};
FileSizes file_sizes(const std::filesystem::path& acq_dir);

// How a scan's own MSMassCal.bin record is found: none (no file, or spectra without flight
// times), record i for scan i, or at the scan's MassCalOffset (schema layouts that have it).
enum class OwnCalibration { None, ByPosition, ByOffset };
OwnCalibration own_calibration(const raw::MSScan& msscan, const FileSizes& sizes) noexcept;

// How many of `records` (decoded whole; records[k] is the scan at position first + k of `msscan`'s
// index, whose layout and format table they share), from the first on, are there.
std::size_t whole_scans(std::span<const raw::ScanRecord> records, std::size_t first, const raw::MSScan& msscan,
                        const FileSizes& sizes, OwnCalibration own) noexcept;

// The scan index of a folder being acquired, from MSScan.bin as it is now: by MSScan.xsd when the
// folder has one (its header's block count, never a guess), else by the fixed layouts, told by two
// whole records (raw::from_growing_bytes). Nothing when the layout cannot be told yet (no file, a
// header still being written, too few records); an error for a file that is not an MSScan.bin.
// Not cut to whole_scans: the caller does that once it has the other files' sizes.
Result<std::optional<raw::MSScan>> load_growing_scan_index(const std::filesystem::path& acq_dir);

// The bytes of MSScan.bin from `offset` to its end as it is now (none when it is shorter).
Result<std::vector<std::uint8_t>> read_tail(const std::filesystem::path& path, std::uint64_t offset);

// Scans whose calibration had a problem, over the whole acquisition: the first of each kind is
// logged as a warning, the others at debug level, however many refreshes they come in.
struct CalibrationProblems {
    std::atomic<std::size_t> fell_back{0};     // an own record that could not be used
    std::atomic<std::size_t> uncalibrated{0};  // no calibration at all
};

// The calibrations of `records` (the scans at positions first, first + 1, ...) of a folder being
// acquired: each scan's own record where the file holds it whole (whole_scans waited for it),
// else the DefaultMassCal.xml entry its calibration ID names, as load_calibrations chooses.
std::vector<std::optional<raw::TofCalibration>> calibrate_scans(
    const std::filesystem::path& acq_dir, std::span<const raw::ScanRecord> records, std::size_t first,
    OwnCalibration own, std::span<const raw::defaultmasscal::DefaultCalibration> defaults,
    std::string_view source_file_name, CalibrationProblems& problems);

// What a refresh takes in (Reader::stage_growth, Reader::take_growth).
struct Growth {
    Growth();
    Growth(Growth&&) noexcept;
    Growth& operator=(Growth&&) noexcept;
    ~Growth();

    std::optional<int> status;  // AcqStatus as read first; none: as before
    std::size_t first = 0;      // the position of records[0]: the scans the reader had then
    std::vector<raw::ScanRecord> records;
    std::vector<std::optional<raw::TofCalibration>> calibrations;  // for flight-time spectra
    // The record layout became known: the folder read anew (it had no scans before).
    std::unique_ptr<Reader> reopened;

    bool empty() const noexcept;  // no scans to take in
};

// The reader's own state of growth.
struct State {
    State() = default;
    State(State&& other) noexcept
        : acquiring(other.acquiring.load(std::memory_order_relaxed)),
          pending(other.pending.load(std::memory_order_relaxed)),
          defaults(std::move(other.defaults)) {
        problems.fell_back.store(other.problems.fell_back.load(std::memory_order_relaxed));
        problems.uncalibrated.store(other.problems.uncalibrated.load(std::memory_order_relaxed));
    }
    State& operator=(State&&) = delete;

    std::atomic<bool> acquiring{false};  // as Contents.xml said when last read
    std::atomic<bool> pending{false};    // the record layout is not known yet (no scans)
    std::vector<raw::defaultmasscal::DefaultCalibration> defaults;  // for the calibrations of new scans
    mutable CalibrationProblems problems;
};

}  // namespace tarnwick::growth
