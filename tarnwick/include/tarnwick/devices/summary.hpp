// What `tarnwick info` says of a folder's modules: the devices, each signal with its unit and
// points, each detector's spectra (count and ranges), the MS actuals recorded and the sample's
// name. Read from the device files as devices.hpp reads them (their warnings included).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/devices/devices.hpp"

namespace tarnwick::devices {

struct SignalSummary {
    std::string device;
    std::string name;
    std::string unit;
    std::size_t points = 0;
};

struct SpectraSummary {
    std::string device;
    std::string unit;
    std::size_t spectra = 0;
    std::size_t wavelengths = 0;  // of each spectrum
    std::pair<double, double> wavelength_nm;
    std::pair<double, double> time_sec;
};

struct DeviceSummary {
    std::vector<Device> devices;
    std::vector<SignalSummary> signals;
    std::vector<SpectraSummary> spectra;  // one per detector and wavelength axis
    std::size_t actuals = 0;              // actuals with at least one point
    std::optional<std::string> sample_name;
    // Whether the folder records anything beside the MS scans: signals, spectra or actuals.
    bool any_data() const noexcept { return !signals.empty() || !spectra.empty() || actuals != 0; }
};

DeviceSummary summarize(const Reader& reader);

}  // namespace tarnwick::devices
