// A reader seeing more of a folder being acquired: the scans appended since it was opened or last
// refreshed, by the rule of growth.hpp.
#include "tarnwick/growth/growth.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick {

Result<growth::Growth> Reader::stage_growth() const {
    const std::filesystem::path acq = root_ / "AcqData";
    growth::Growth out;
    out.status = growth::acquisition_status(acq / "Contents.xml");
    // A status that cannot be read now (the file caught while it is rewritten) is as before.
    const bool was_growing = acquiring();
    const bool growing = out.status ? growth::in_progress(out.status) : was_growing;

    if (growth_.pending) {
        // No scan was taken in yet: the folder read anew, as a fresh open would read it.
        auto reopened = Reader::open(root_);
        if (!reopened) {
            if (growing) return out;  // still being set up
            return std::unexpected(std::move(reopened.error()));
        }
        if (!reopened->growth_.pending) out.reopened = std::make_unique<Reader>(std::move(*reopened));
        return out;
    }

    auto tail = growth::read_tail(acq / "MSScan.bin", raw::end_of_records(msscan_));
    if (!tail) return std::unexpected(std::move(tail.error()));
    out.records = raw::decode_appended(msscan_, *tail);
    const std::size_t decoded = out.records.size();
    const growth::FileSizes sizes = growth::file_sizes(acq);
    const growth::OwnCalibration own = growth::own_calibration(msscan_, sizes);
    const std::size_t first = msscan_.records.size();
    out.first = first;
    out.records.resize(growth::whole_scans(out.records, first, msscan_, sizes, own));
    warn_unknown_polarity(out.records, source_file_name_);
    if (has_flight_time_spectra(msscan_))
        out.calibrations = growth::calibrate_scans(acq, out.records, first, own, growth_.defaults, source_file_name_,
                                                     growth_.problems);

    // Once the acquisition has ended, what is still not whole never will be.
    const std::uint64_t partial = msscan_.stride ? tail->size() % msscan_.stride : 0;
    if (was_growing && !growing && (decoded > out.records.size() || partial != 0)) {
        const std::size_t held = decoded - out.records.size();
        TARNWICK_LOG(log::Level::Warn, log::kReaderTarget,
                     cat(source_file_name_, ": the acquisition ended with ",
                         held == 0 ? std::string()
                                   : cat(held, held == 1 ? " scan record whose blocks or calibration lie"
                                                         : " scan records whose blocks or calibrations lie",
                                         " past the end of their files", partial ? " and " : ""),
                         partial ? cat(partial, " bytes of a partial scan record") : std::string(),
                         "; left out"));
    }
    return out;
}

std::size_t Reader::take_growth(growth::Growth growth) {
    const bool growing = growth.status ? growth::in_progress(growth.status) : acquiring();
    // Staged against scans that another refresh has added to since: taken in by that one.
    if (growth.reopened ? !growth_.pending : growth.first != msscan_.records.size()) return 0;
    if (growth.reopened) {
        // It had no scans: nothing read so far changes.
        Reader& r = *growth.reopened;
        msscan_ = std::move(r.msscan_);
        calibrations_ = std::move(r.calibrations_);
        device_info_ = std::move(r.device_info_);
        instrument_ = std::move(r.instrument_);
        acquired_time_ = std::move(r.acquired_time_);
        analyzer_ = r.analyzer_;
        icp_channels_ = std::move(r.icp_channels_);
        growth_.pending.store(r.growth_.pending.load());
        growth_.defaults = std::move(r.growth_.defaults);
        growth_.acquiring.store(r.acquiring(), std::memory_order_release);
        return msscan_.records.size();
    }
    const std::size_t added = growth.records.size();
    msscan_.records.insert(msscan_.records.end(), std::make_move_iterator(growth.records.begin()),
                           std::make_move_iterator(growth.records.end()));
    calibrations_.insert(calibrations_.end(), std::make_move_iterator(growth.calibrations.begin()),
                         std::make_move_iterator(growth.calibrations.end()));
    growth_.acquiring.store(growing, std::memory_order_release);
    return added;
}

}  // namespace tarnwick
