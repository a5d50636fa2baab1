// What a folder's modules record, as parts of the mzML document: each signal a chromatogram of
// its PSI-MS type (after the source's chromatograms), each diode-array spectrum an absorption
// spectrum (after the MS spectra), the sample's name in <sampleList>.
//
// A signal's type, array and unit come from its unit: pressure (bar, psi, Pa, kPa, MPa),
// flow rate (mL/min, µL/min, nL/min), temperature (°C, K) and absorbance (mAU, AU) have their
// chromatogram types, arrays and unit terms, and so has a flame-ionisation detector's signal (an
// ion current chromatogram in detector counts). Values are written in the
// unit of the array's term: bar, psi, kPa and MPa as pascal, mL/min and nL/min as µL/min, mAU as
// absorbance units; a userParam "tarnwick.unit" keeps the unit as the module recorded it, and
// "tarnwick.signal" names the signal. A signal of no chromatogram type (a lamp voltage, a
// solvent ratio, a piston's direction) has no place in the document: the generic "chromatogram"
// term is not a chromatogram type, and a chromatogram must have one.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mzml/cv.hpp"
#include "mzml/document.hpp"
#include "mzml/encode.hpp"

namespace mzml {

struct DeviceChromatogram {
    std::string id;
    cv::Term type;                 // a chromatogram type
    cv::Term array;                // of the values
    std::optional<cv::Term> unit;  // of the values as written
    std::vector<UserParam> notes;
    std::vector<double> time_sec;
    std::vector<double> values;
};

struct AbsorptionSpectrum {
    std::string id;
    double time_sec = 0;
    std::vector<double> wavelength_nm;
    std::vector<double> values;    // in `unit` when there is one
    std::optional<cv::Term> unit;  // absorbance units, when the recorded unit converts to them
    std::vector<UserParam> notes;
};

struct DeviceContent {
    std::optional<std::string> sample_name;
    std::vector<DeviceChromatogram> chromatograms;
    std::vector<AbsorptionSpectrum> spectra;

    bool empty() const noexcept { return !sample_name && chromatograms.empty() && spectra.empty(); }
};

// Whether a module's signal of that unit has a chromatogram type.
bool has_chromatogram_type(const std::string& device, const std::string& unit);
// A module's signal ("QuatPump1", "Flow", "mL/min") as its chromatogram, id "<device>: <name>";
// nothing for a signal of no chromatogram type.
std::optional<DeviceChromatogram> signal_chromatogram(const std::string& device, const std::string& name,
                                                     const std::string& unit, std::vector<double> time_sec,
                                                     std::vector<double> values);
// A detector's spectra on one axis (values n x m, a spectrum per row) as absorption spectra with
// ids "detector=<device> spectrum=<k>", k counting on from `first_number`.
std::vector<AbsorptionSpectrum> absorption_spectra(const std::string& device, const std::string& unit,
                                                   const std::vector<double>& time_sec,
                                                   const std::vector<double>& wavelength_nm,
                                                   const std::vector<double>& values, std::size_t first_number);
// The run attribute of a separation technique as Contents.xml names it ("GC", "LC", "CE"); none for
// "unspecified", "none" or another.
std::optional<cv::Term> separation_term(std::string_view technique);
// Makes the items' ids unique: a repeated one gets " (2)", " (3)", ... appended.
template <class Item>
void unique_ids(std::vector<Item>& items) {
    std::set<std::string> used;
    for (Item& item : items) {
        std::string id = item.id;
        for (int n = 2; used.contains(id); ++n) id = item.id + " (" + std::to_string(n) + ")";
        used.insert(id);
        item.id = std::move(id);
    }
}
// Values recorded in `unit` as absorbance units (mAU divided by 1000, AU as they are); false,
// the values untouched, for a unit that is no absorbance.
bool to_absorbance_units(const std::string& unit, std::vector<double>& values);

// The parts of the document (document.hpp's order): <sampleList> in the header, then the
// spectra and chromatograms in their lists.
void append_sample_list(std::string& out, const std::string& sample_name);
inline constexpr const char* kSampleId = "sample_1";
// `data_processing` names the spectrum's processing (the conversion alone) when it is not the
// spectrum list's default: the MS spectra's centroiding and filters are not the detector's.
void append_absorption_spectrum(std::string& out, const AbsorptionSpectrum& spectrum, std::size_t position,
                                ArrayEncoder& encoder, std::string_view data_processing = {});
void append_device_chromatogram(std::string& out, const DeviceChromatogram& chromatogram, std::size_t position,
                                ArrayEncoder& encoder);

}  // namespace mzml
