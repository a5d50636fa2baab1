/*
 * Condenses what a reader gives on devices, signals, wavelength spectra and actuals into one
 * DeviceSummary of names, counts and ranges, without the data values.
 */
#include "tarnwick/devices/summary.hpp"

#include <algorithm>

namespace tarnwick::devices {

DeviceSummary summarize(const Reader& reader) {
    DeviceSummary s;
    s.devices = read_devices(reader);
    for (const Signal& signal : read_signals(reader))
        s.signals.push_back({signal.device, signal.name, signal.unit, signal.values.size()});
    for (const WavelengthSpectra& w : read_wavelength_spectra(reader)) {
        SpectraSummary summary{w.device, w.unit, w.time_sec.size(), w.wavelength_nm.size(), {}, {}};
        // Relies on the wavelengths being stored in order, whereas the times below are searched
        // for their extremes.
        if (!w.wavelength_nm.empty()) summary.wavelength_nm = {w.wavelength_nm.front(), w.wavelength_nm.back()};
        if (!w.time_sec.empty()) {
            const auto [lo, hi] = std::minmax_element(w.time_sec.begin(), w.time_sec.end());
            summary.time_sec = {*lo, *hi};
        }
        s.spectra.push_back(std::move(summary));
    }
    // Actuals without time points are not counted.
    for (const Actual& a : read_actuals(reader))
        if (!a.time_sec.empty()) ++s.actuals;
    s.sample_name = sample_name(read_sample_info(reader));
    return s;
}

}  // namespace tarnwick::devices
