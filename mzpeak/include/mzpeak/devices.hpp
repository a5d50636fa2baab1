// What a folder's modules record, as an mzPeak archive holds it: each signal a chromatogram (a
// diagnostic trace), each diode-array spectrum a wavelength spectrum, the sample's fields in the
// sample list and each module, with its model and serial number, an instrument configuration.
//
// A signal of a PSI-MS chromatogram type keeps the type, array, unit and values that the mzML
// writer gives it (mzml/devices.hpp: pressure in pascal, flow rate in µL/min, temperature,
// absorbance in absorbance units, a flame-ionisation detector's current in detector counts).
// Every other signal (a lamp voltage, a solvent ratio, a piston's direction) is a trace of no
// chromatogram type: its values as recorded in a "non-standard data array" named after the signal,
// in the unit term of its recorded unit (volt, percent, ...; "dimensionless unit" for a signal
// recorded without a unit). A signal or spectrum whose unit no term names is left out, and named
// in `left_out`. Spectra are in absorbance units when recorded in mAU or AU.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mzml/cv.hpp"
#include "mzml/document.hpp"
#include "tarnwick/devices/devices.hpp"
#include "tarnwick/reader.hpp"

namespace mzpeak {

struct Trace {
    std::string id;                     // "<device>: <name>", unique among the traces
    std::optional<mzml::cv::Term> type;  // its chromatogram type; none for a trace of no PSI-MS type
    mzml::cv::Term array;               // of the values
    std::string array_name;             // the array term's name, or the signal's own for a non-standard one
    mzml::cv::Term unit;                // of the values as written
    std::vector<mzml::UserParam> notes;  // "tarnwick.signal", "tarnwick.unit" (as recorded)
    std::vector<double> time_sec;
    std::vector<double> values;
};

// One detector's spectra on one wavelength axis (a stretch of tarnwick::devices::WavelengthSpectra).
struct SpectrumStretch {
    std::string device;
    std::size_t first_number = 1;  // of the ids "detector=<device> spectrum=<k>", as in the mzML
    int instrument_configuration = 0;
    mzml::cv::Term unit;  // of the values as written
    std::vector<mzml::UserParam> notes;  // "tarnwick.device", "tarnwick.unit" (as recorded)
    std::vector<double> time_sec;       // n
    std::vector<double> wavelength_nm;  // m
    std::vector<double> values;         // n x m, a spectrum per row
};

// A module's instrument configuration: ids from 1 on (0 is the mass spectrometer's), in
// Devices.xml's order, then any spectral detector that Devices.xml does not list.
struct ModuleConfiguration {
    int id = 0;
    std::string stem;                                  // "DAD1"
    std::optional<tarnwick::devices::Device> module;  // its Devices.xml entry
    bool records_spectra = false;
};

struct DeviceData {
    tarnwick::devices::SampleFields sample;
    std::optional<tarnwick::devices::Device> mass_spectrometer;  // Devices.xml's entry of the MS
    std::vector<ModuleConfiguration> configurations;
    std::vector<Trace> traces;
    std::vector<SpectrumStretch> spectra;
    std::vector<std::string> left_out;  // "<device>: <name> (<unit>)", "<device>: spectra (<unit>)"
};

// Reads the folder's module files once (tarnwick/devices: their warnings, nothing fails).
DeviceData read_device_data(const tarnwick::Reader& reader);

// The unit term of a recorded unit for values written as recorded: volt, percent, ... and
// "dimensionless unit" for the empty unit; none for a unit no term names.
std::optional<mzml::cv::Term> unit_term(const std::string& recorded);

}  // namespace mzpeak
