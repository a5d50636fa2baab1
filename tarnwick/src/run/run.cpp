/*
 * Lets several threads read one acquisition while a refresh appends new scans to its index.
 * scan_table, select and xic hold a Lease for their whole call, counted in leases_; take_refresh
 * has to move that count from 0 to -1 before the reader takes in growth, and raises wanted_ so
 * that new leases wait meanwhile. refresh stages the growth first and applies it second, so the
 * exclusive part stays short. select yields ascending record positions, the form in which xic
 * expects its scans, and xic spreads the scans over worker threads.
 */
#include "tarnwick/run/run.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <thread>

#include "fenbrook_core/ordered_pool.hpp"
#include "fenbrook_core/parallel_spectra.hpp"
#include "tarnwick/utf8.hpp"

namespace tarnwick {

static_assert(static_cast<int>(CentroidMethod::Vendor) == 0 && static_cast<int>(CentroidMethod::Picked) == 1 &&
              static_cast<int>(CentroidMethod::Auto) == 2);  // the order of Run's centroid passes

Result<std::unique_ptr<Run>> Run::open(const std::filesystem::path& path, unsigned threads) {
    auto reader = Reader::open(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    // A thread count of 0 asks for what available_cores() reports.
    return std::unique_ptr<Run>(new Run(std::move(*reader), threads ? threads : fenbrook_core::available_cores(),
                                        utf8::lossy(run_name(path))));
}

// Members are initialised in the order of their declaration, whatever this list says. The passes
// are built from reader_, files_ and arrays_, so those must stay declared ahead of them.
Run::Run(Reader reader, unsigned threads, std::string name)
    : reader_(std::move(reader)),
      name_(std::move(name)),
      files_(reader_.profile_path(), reader_.peak_path()),
      threads_(threads),
      arrays_(std::make_shared<fenbrook_core::ArrayPool>(threads)),
      pass_(reader_, files_, std::nullopt, {}, arrays_.get()),
      centroid_passes_{ReaderPass(reader_, files_, CentroidMethod::Vendor, {}, arrays_.get()),
                       ReaderPass(reader_, files_, CentroidMethod::Picked, {}, arrays_.get()),
                       ReaderPass(reader_, files_, CentroidMethod::Auto, {}, arrays_.get())},
      size_(reader_.msscan().records.size()) {}

// leases_ counts the holders while it is 0 or more, and is -1 while a refresh changes the index.
// The constructor returns only once it has added itself to a count that was not negative.
Run::Lease::Lease(const Run& run) : run_(&run) {
    for (;;) {
        // A refresh that wants the index waits for the leases held to go; new ones wait for it.
        if (run.wanted_.load(std::memory_order_acquire)) {
            // wait returns when the flag is no longer true, but another refresh may have raised it
            // again by then, so the loop tests everything anew.
            run.wanted_.wait(true, std::memory_order_acquire);
            continue;
        }
        std::int64_t held = run.leases_.load(std::memory_order_acquire);
        if (held < 0) {
            run.leases_.wait(held, std::memory_order_acquire);
            continue;
        }
        // The weak exchange fails when another lease changed the count, or spuriously; both
        // restart the loop, wanted_ included. Acquire pairs with the release store of 0 in
        // take_refresh, so a new holder sees the grown index.
        if (run.leases_.compare_exchange_weak(held, held + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }
}

// The hold on the left is given up before the other is taken over. The exchange leaves the source
// null, so its own release does nothing and the count drops once for each hold.
Run::Lease& Run::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        run_ = std::exchange(other.run_, nullptr);
    }
    return *this;
}

void Run::Lease::release() noexcept {
    // Release order makes the reads done under this lease finish before take_refresh acquires the
    // count. Nothing is notified, because take_refresh polls the count instead of sleeping on it.
    if (run_) run_->leases_.fetch_sub(1, std::memory_order_release);
    run_ = nullptr;
}

Result<Run::Refreshed> Run::refresh() {
    auto growth = stage_refresh();
    if (!growth) return std::unexpected(std::move(growth.error()));
    return take_refresh(std::move(*growth));
}

Run::Refreshed Run::take_refresh(growth::Growth growth) {
    // One refresh at a time: a second one that gave up would lower wanted_ while the first still
    // relies on it.
    const std::lock_guard serial(taking_);
    // No new scan: only the status, an atomic, is taken in, whatever reads the index meanwhile.
    if (growth.empty()) {
        reader_.take_growth(std::move(growth));
        return Refreshed{};
    }
    // The leases held now may be short ones (a spectrum read, a selection): new ones are held
    // off for a moment while those go. A lease that stays (a pass still being read) leaves the
    // new scans for a later refresh.
    wanted_.store(true, std::memory_order_release);
    // With a pause of 50 microseconds after each failed try, 50 milliseconds allow for at most
    // about 1000 tries.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::int64_t free = 0;
    while (!leases_.compare_exchange_weak(free, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed exchange stores the count it found in free. Without this reset the next try
        // could swap 3 for -1 and shut out three leases that are still held.
        free = 0;
        if (std::chrono::steady_clock::now() >= give_up) {
            // The flag falls before the wake-up, since a waiter that still saw true would go back
            // to sleep.
            wanted_.store(false, std::memory_order_release);
            wanted_.notify_all();
            return Refreshed{0, true};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // leases_ is already -1 here, so a lease that gets past the lowered flag stops at the count
    // instead.
    wanted_.store(false, std::memory_order_release);
    // Nothing reads the scan index now.
    const std::size_t added = reader_.take_growth(std::move(growth));
    // The new size is stored before leases_ opens again, so whoever gets a lease afterwards does
    // not see a size older than the index.
    size_.store(reader_.msscan().records.size(), std::memory_order_release);
    leases_.store(0, std::memory_order_release);
    leases_.notify_all();
    wanted_.notify_all();
    return Refreshed{added, false};
}

// Builds columns of equal length, one row per record. A value that the record lacks becomes NaN,
// so rows stay aligned with record positions.
ScanTable Run::scan_table() const {
    const Lease lease(*this);
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    const auto& records = reader_.msscan().records;
    const std::size_t n = records.size();
    const icp::Channels* icp = reader_.icp_channels() ? &*reader_.icp_channels() : nullptr;
    ScanTable t;
    t.index.resize(n);
    t.scan_number.resize(n);
    t.retention_time_sec.resize(n);
    t.ms_level.resize(n);
    t.polarity.resize(n);
    t.scan_mode.resize(n);
    t.reported_total_ion_current.resize(n);
    t.reported_base_peak_mz.resize(n);
    t.reported_base_peak_intensity.resize(n);
    t.precursor_mz.resize(n);
    t.point_count.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const raw::ScanRecord& r = records[i];
        t.index[i] = static_cast<std::int64_t>(i);
        t.scan_number[i] = r.scan_id;
        t.retention_time_sec[i] = r.retention_time_min * 60.0;
        t.ms_level[i] = r.ms_level;
        t.polarity[i] = r.ion_polarity == 0   ? ScanTable::Polarity::Positive
                        : r.ion_polarity == 1 ? ScanTable::Polarity::Negative
                                              : ScanTable::Polarity::Unknown;
        // Dereferencing profile_params relies on stores_profile being true only where it is set. A
        // record with neither block counts 0 points.
        const auto* block = stores_profile(r) ? &*r.profile_params : r.centroid_params ? &*r.centroid_params : nullptr;
        t.point_count[i] = block ? block->point_count : 0;
        t.scan_mode[i] = reader_.profile_spectrum(r) ? fenbrook_core::ScanMode::Profile : fenbrook_core::ScanMode::Centroid;
        // select filters on this same value, so a level taken from the table finds the scans it is
        // shown for.
        t.ms_level[i] = reader_.ms_level_of(r);
        t.reported_total_ion_current[i] = r.tic.value_or(kNone);
        t.reported_base_peak_intensity[i] = r.base_peak_intensity.value_or(kNone);
        // The record's precursor and base peak, through the channel description where there is one.
        fenbrook_core::SpectrumRecord s;
        s.ms_level = r.ms_level;
        s.reported_base_peak_mz = r.base_peak_mz;
        // A record with an MRM channel does not offer its target_mz as a precursor here; unless
        // apply_scan supplies one, its column holds NaN.
        if (r.ms_level >= 2 && !r.mrm_channel_id) s.precursor.emplace().target_mz = r.target_mz;
        if (icp) icp->apply_scan(r, s);
        t.reported_base_peak_mz[i] = s.reported_base_peak_mz.value_or(kNone);
        t.precursor_mz[i] = s.precursor ? s.precursor->target_mz.value_or(kNone) : kNone;
    }
    return t;
}

std::vector<std::size_t> Run::select(const Selection& selection) const {
    const Lease lease(*this);
    const auto& records = reader_.msscan().records;
    std::vector<std::size_t> candidates;
    if (selection.positions) {
        candidates = *selection.positions;
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    } else {
        candidates.resize(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) candidates[i] = i;
    }
    // The range test comes first because the others read records[i]. With 4 records, the positions
    // {5, 2, 5} become {2, 5} above and {2} here; a position past the end is dropped, not
    // reported.
    std::erase_if(candidates, [&](std::size_t i) {
        if (i >= records.size()) return true;
        const raw::ScanRecord& r = records[i];
        if (selection.ms_level && reader_.ms_level_of(r) != *selection.ms_level) return true;
        if (selection.retention_time_sec) {
            const double rt = r.retention_time_min * 60.0;
            // Both bounds belong to the range, in seconds: 0.5 min is compared as 30. The negated
            // form also drops a NaN time.
            if (!(rt >= selection.retention_time_sec->first && rt <= selection.retention_time_sec->second))
                return true;
        }
        return false;
    });
    return candidates;
}

std::expected<Xic, fenbrook_core::Error> Run::xic(const xic::Windows& windows,
                                                  std::span<const std::size_t> positions) const {
    const Lease lease(*this);
    const auto& records = reader_.msscan().records;
    const std::size_t n = positions.size();
    Xic result;
    result.times.resize(n);
    // The positions are used unchecked and must be below the record count.
    for (std::size_t k = 0; k < n; ++k) result.times[k] = records[positions[k]].retention_time_min * 60.0;
    result.sums.assign(windows.size() * n, 0.0);

    // Each worker writes the column of its own scan; the consumer only looks for failures, in
    // order, so that the first failing scan is the one reported whatever the threads did.
    using Outcome = std::optional<fenbrook_core::Error>;
    const unsigned workers = fenbrook_core::ParallelSpectra::workers_for(threads_);
    // Each worker has its own scratch column; max keeps one in place should workers_for give 0.
    std::vector<std::vector<double>> columns(std::max(workers, 1u), std::vector<double>(windows.size()));
    fenbrook_core::OrderedPool<Outcome> pool(
        n, fenbrook_core::ParallelSpectra::plan(workers),
        [&](std::size_t k, unsigned worker) -> Outcome {
            auto item = pass_.assemble(positions[k]);
            if (!item) return std::move(item.error());
            std::vector<double>& column = columns[worker];
            xic::sum_windows(item->mz, item->intensity, windows, column);
            // sums holds one row per window: with 3 scans, window 1 of scan 2 is at 1 * 3 + 2 = 5.
            // Workers touch different k and so different cells, which is why no lock is needed.
            for (std::size_t t = 0; t < column.size(); ++t) result.sums[t * n + k] = column[t];
            arrays_->give(*item);
            return std::nullopt;
        },
        [&](std::size_t k) { return fenbrook_core::ParallelSpectra::weight(pass_, positions[k]); });
    // On an early return the pool is destroyed before columns, result and the lease, because it is
    // declared after them; its workers use all of these.
    while (auto outcome = pool.next())
        if (*outcome) return std::unexpected(std::move(**outcome));
    return result;
}

}  // namespace tarnwick
