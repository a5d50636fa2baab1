// A lazy run: one acquisition folder opened for random access and parallel passes.
//
// Opening reads what Reader::open reads (scan index, calibrations, metadata) and opens the two
// spectrum data files; nothing else. Any spectrum is then read with one positioned read and
// decoded on demand, from any number of threads at once. Whole-run passes (every spectrum, a
// selection of scans, ion chromatograms) run on the parallel engine with the run's threads.
// close() closes the data files; a read still in progress finishes first.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenbrook_core/array_pool.hpp"
#include "fenbrook_core/source.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/run/xic.hpp"

namespace tarnwick {

// The per-scan columns of the scan index, one entry per scan, read without decoding a spectrum.
// Each value is what the scan's spectrum carries: retention time in seconds, the recorded TIC
// and base peak (NaN where the scan index has none), the precursor's target m/z (NaN for MS1 and
// MRM scans), and the scan mode and point count of the block the spectrum is assembled from.
struct ScanTable {
    enum class Polarity : std::int8_t { Unknown = 0, Positive = 1, Negative = -1 };

    std::vector<std::int64_t> index;
    std::vector<std::uint32_t> scan_number;
    std::vector<double> retention_time_sec;
    std::vector<std::uint32_t> ms_level;
    std::vector<Polarity> polarity;
    std::vector<fenbrook_core::ScanMode> scan_mode;
    std::vector<double> reported_total_ion_current;
    std::vector<double> reported_base_peak_mz;
    std::vector<double> reported_base_peak_intensity;
    std::vector<double> precursor_mz;
    std::vector<std::uint64_t> point_count;
};

// Which scans a pass visits; every condition given must hold.
struct Selection {
    std::optional<std::uint32_t> ms_level;
    std::optional<std::pair<double, double>> retention_time_sec;  // closed interval
    std::optional<std::vector<std::size_t>> positions;            // any order; duplicates allowed
};

// Ion chromatograms: one time per selected scan, and the window sums of each target in each scan,
// target-major (sums[t * times.size() + k]).
struct Xic {
    std::vector<double> times;
    std::vector<double> sums;
};

class Run {
public:
    // `threads` 0 means the cores this process may run on.
    static Result<std::unique_ptr<Run>> open(const std::filesystem::path& path, unsigned threads);

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const Reader& reader() const noexcept { return reader_; }
    // run_name() of the path it was opened with, as UTF-8 (invalid bytes become U+FFFD).
    const std::string& name() const noexcept { return name_; }
    // The scans taken in so far; safe to ask at any time.
    std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

    // A run whose folder is still being acquired grows by refresh(). While a Lease lives the scan
    // index stays as it is: everything that reads it (a pass, the scan table, a selection) holds
    // one, and refresh() takes in new scans once no lease is held. A lease taken while a refresh
    // waits for the others to go, or takes in new scans, waits for it (at most about 50 ms).
    class Lease {
    public:
        Lease() = default;
        explicit Lease(const Run& run);
        Lease(Lease&& other) noexcept : run_(std::exchange(other.run_, nullptr)) {}
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }
        void release() noexcept;

    private:
        const Run* run_ = nullptr;
    };
    Lease lease() const { return Lease(*this); }

    struct Refreshed {
        std::size_t added = 0;  // scans taken in
        bool busy = false;      // new scans were there but a lease stayed held: none taken in
    };
    // Takes in the scans appended to the folder since it was opened or last refreshed, up to what
    // is whole now (growth/). The folder's files are read without holding anything up.
    Result<Refreshed> refresh();
    // Its two halves, for a host that logs on one thread and waits on another: what the folder
    // holds that is new (logs what is wrong with it), then taking it in (waits for the leases to
    // go, never logs). Refreshes on several threads at once take in each scan once.
    Result<growth::Growth> stage_refresh() const {
        const Lease lease(*this);  // what the reader has is read too, while another refresh may take in more
        return reader_.stage_growth();
    }
    Refreshed take_refresh(growth::Growth growth);
    // Whether the acquisition had not ended when the folder was opened or last refreshed.
    bool acquiring() const noexcept { return reader_.acquiring(); }
    unsigned threads() const noexcept { return threads_; }

    // Assembly from the held files, safe on several threads at once; failures are reported by
    // pass().report() on the consuming thread (see fenbrook_core::SpectrumPass).
    const fenbrook_core::SpectrumPass& pass() const noexcept { return pass_; }
    // The same with the spectra as centroids by `method` (none: as stored), picked on the threads
    // that assemble them. For Vendor, check_centroid_blocks first.
    const fenbrook_core::SpectrumPass& pass(std::optional<CentroidMethod> method) const noexcept {
        return method ? centroid_passes_[static_cast<std::size_t>(*method)] : pass_;
    }

    // The memory its passes' spectra reuse: consumers give a spectrum's arrays back here once done
    // (fenbrook_core::share_record does it for shared records). Released by close().
    const std::shared_ptr<fenbrook_core::ArrayPool>& arrays() const noexcept { return arrays_; }

    ScanTable scan_table() const;
    // The positions of the selected scans, ascending and without repeats. Positions outside the
    // run are the caller's to refuse before.
    std::vector<std::size_t> select(const Selection& selection) const;

    // The window sums over the scans at `positions`, on the run's threads. A scan that fails to
    // decode ends the pass: its failure comes back unreported (as pass().assemble gives it), for
    // the caller to report on its own thread.
    std::expected<Xic, fenbrook_core::Error> xic(const xic::Windows& windows,
                                                 std::span<const std::size_t> positions) const;

    // Marked closed first: a read that fails because its file was closed then always finds the
    // run closed, so that a consumer can tell it from a damaged block.
    void close() {
        closed_.store(true, std::memory_order_release);
        files_.close();
        arrays_->close();
    }
    ~Run() { arrays_->close(); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    Run(Reader reader, unsigned threads, std::string name);

    Reader reader_;
    std::string name_;
    BlockFiles files_;
    unsigned threads_;
    std::shared_ptr<fenbrook_core::ArrayPool> arrays_;  // shared with the records that return to it
    ReaderPass pass_;
    std::array<ReaderPass, 3> centroid_passes_;  // by CentroidMethod
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> size_{0};
    // Leases held, or -1 while new scans are taken in.
    mutable std::atomic<std::int64_t> leases_{0};
    std::atomic<bool> wanted_{false};  // a refresh waits for the leases held to go
    std::mutex taking_;  // one take_refresh at a time
};

}  // namespace tarnwick
