// What a folder's modules record, as an mzPeak archive holds it: each signal of a PSI-MS
// chromatogram type a chromatogram (a diagnostic trace), each diode-array spectrum a wavelength
// spectrum, the sample's fields in the sample list, each module, with its model and serial number,
// an instrument configuration, and what Contents.xml says of the acquisition (the software's
// version, the separation).
//
// A signal keeps the type, array, unit and values that the mzML writer gives it (mzml/devices.hpp:
// pressure in pascal, flow rate in µL/min, temperature, absorbance in absorbance units, a
// flame-ionisation detector's current in detector counts). A signal of no chromatogram type (a
// lamp voltage, a solvent ratio, a piston's direction) is left out, as from the mzML: every
// chromatogram must have a type, and PSI-MS has none for these; it is named in `without_type`.
// A spectrum whose unit no term names is left out, and named in `left_out`. Spectra are in
// absorbance units when recorded in mAU or AU.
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
    mzml::cv::Term type;                // its chromatogram type
    mzml::cv::Term array;               // of the values
    std::string array_name;             // the array term's name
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
    std::vector<std::string> left_out;      // "<device>: spectra (<unit>)"
    std::vector<std::string> without_type;  // "<device>: <name> (<unit>)"
    // From Contents.xml: the acquisition software's version, and the separation as a run attribute.
    std::optional<std::string> acquisition_software_version;
    std::optional<mzml::cv::Term> separation;
};

// Reads the folder's module files once (tarnwick/devices: their warnings, nothing fails).
DeviceData read_device_data(const tarnwick::Reader& reader);

// The unit term of a recorded unit for values written as recorded (a spectrum's not in absorbance):
// volt, percent, ... and "dimensionless unit" for the empty unit; none for a unit no term names.
std::optional<mzml::cv::Term> unit_term(const std::string& recorded);

}  // namespace mzpeak
