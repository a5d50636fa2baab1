// Everything a folder records beside the MS scans: the signals of its LC and GC modules
// (<device><n>.cd + .cg), a diode-array detector's spectra (.sd + .sp), the MS instrument's
// actuals (MSActualDefs.xml + MSPeriodicActuals.bin), the sample's fields (sample_info.xml) and
// the modules themselves (Devices.xml).
//
// Each call reads its files when it is made (nothing at open, nothing kept). A missing or
// damaged file costs only its own data, with one warning under tarnwick::reader that begins with
// the folder's name; no call fails. A folder without any of these files gives empty results
// silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/raw/folder_xml.hpp"
#include "tarnwick/reader.hpp"

namespace tarnwick::devices {

// The most a device file may hold to be read, and the most values of one file's signals or of
// one detector's spectra.
inline constexpr std::uint64_t kMaxFileBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxValues = 134217728;

struct Signal {
    std::string device;  // the files' stem: "DAD1", "QuatPump1"
    std::string letter;  // the signal's letter in its device: "A"
    std::string name;
    std::string unit;
    std::vector<double> time_sec;
    std::vector<double> values;
};

// The spectra of one detector that share one wavelength axis: a detector whose axis changes
// during the run gives one of these per stretch of consecutive spectra on one axis.
struct WavelengthSpectra {
    std::string device;
    std::string unit;
    std::vector<double> time_sec;       // n
    std::vector<double> wavelength_nm;  // m
    std::vector<double> values;         // n x m, a spectrum per row
};

// One actual as recorded: a point each time it changed. A 64-bit integer actual keeps its
// values exact in `integers`; every other in `values`.
struct Actual {
    std::uint32_t id = 0;
    std::string name;  // DisplayName; a repeated one gets " (ActualID n)" after it
    std::string unit;
    bool integer = false;
    std::vector<double> time_sec;
    std::vector<double> values;
    std::vector<std::int64_t> integers;
};

using Device = raw::folder_xml::DeviceEntry;
using SampleFields = raw::folder_xml::SampleFields;

// In the folder's order: the modules of Devices.xml as listed there, then any other signal files
// by name; within a device, its .cd's order.
std::vector<Signal> read_signals(const Reader& reader);
std::vector<WavelengthSpectra> read_wavelength_spectra(const Reader& reader);
// In MSActualDefs.xml's order, every actual it defines (one never recorded has no points).
std::vector<Actual> read_actuals(const Reader& reader);
SampleFields read_sample_info(const Reader& reader);
std::vector<Device> read_devices(const Reader& reader);

// The value of "Sample Name" when it is there and not empty.
std::optional<std::string> sample_name(const SampleFields& fields);

}  // namespace tarnwick::devices
