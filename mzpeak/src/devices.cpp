/*
 * Gathers what the folder's modules recorded into one DeviceData. Signals become traces,
 * wavelength spectra become stretches in a unit that a term names, and those that cannot be
 * expressed are listed by name instead. Instrument configurations come last, because the stretches
 * already collected must be given the ids of their detectors. The sample, the software version and
 * the separation are filled in on the way.
 */
#include "mzpeak/devices.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "mzml/devices.hpp"
#include "tarnwick/batch/batch.hpp"
#include "tarnwick/devices/acquisition.hpp"

namespace mzpeak {
namespace {

namespace cv = mzml::cv;
namespace devices = tarnwick::devices;

// Gives "DAD1: spectra (mAU)", or "DAD1: spectra" when the unit is empty.
std::string shown(const std::string& device, const std::string& what, const std::string& unit) {
    return device + ": " + what + (unit.empty() ? "" : " (" + unit + ")");
}

// The first entry of Devices.xml is the mass spectrometer when the reader took its name and model
// from it.
bool is_mass_spectrometer(const tarnwick::Reader& reader, const std::vector<devices::Device>& modules,
                          std::size_t i) {
    const auto& ms = reader.device_info();
    // The test of i comes first, so modules[0] is read only when the list has an entry.
    return i == 0 && ms && modules[0].name == ms->name && modules[0].model == ms->model;
}

}  // namespace

// Looks the unit up by its exact bytes, in a table built on the first call. Micro has three
// spellings: the micro sign, the Greek letter mu and a plain u. The first two literals are split
// before the A, which would otherwise be read as a further hex digit of the escape.
std::optional<cv::Term> unit_term(const std::string& recorded) {
    // As the modules write them; SI prefixes make the case matter.
    static const std::map<std::string, cv::Term, std::less<>> kUnits = {
        {"", {"UO:0000186", "dimensionless unit"}},
        {"%", cv::kUnitPercent},
        {"V", {"UO:0000218", "volt"}},
        {"mV", {"UO:0000247", "millivolt"}},
        {"kV", {"UO:0000248", "kilovolt"}},
        {"A", {"UO:0000011", "ampere"}},
        {"mA", {"UO:0000037", "milliampere"}},
        {"\xC2\xB5" "A", {"UO:0000038", "microampere"}},
        {"\xCE\xBC" "A", {"UO:0000038", "microampere"}},
        {"uA", {"UO:0000038", "microampere"}},
        {"Hz", {"UO:0000106", "hertz"}},
        {"W", {"UO:0000114", "watt"}},
        {"s", cv::kUnitSecond},
        {"ms", cv::kUnitMillisecond},
        {"min", {"UO:0000031", "minute"}},
        {"nm", cv::kUnitNanometer},
        {"mm", {"UO:0000016", "millimeter"}},
    };
    const auto it = kUnits.find(recorded);
    if (it == kUnits.end()) return std::nullopt;
    return it->second;
}

DeviceData read_device_data(const tarnwick::Reader& reader) {
    DeviceData data;
    data.sample = devices::read_sample_info(reader);
    // A batch's run that names no sample itself has the one its batch log records.
    if (!devices::sample_name(data.sample))
        if (auto logged = tarnwick::batch::logged_entry(reader.root()); logged && logged->sample_name) {
            // The field may be there without giving a usable name, so it is overwritten where it
            // stands and appended only when absent; a second "Sample Name" never arises here.
            auto field = std::find_if(data.sample.begin(), data.sample.end(),
                                      [](const auto& f) { return f.first == "Sample Name"; });
            if (field == data.sample.end())
                data.sample.emplace_back("Sample Name", *logged->sample_name);
            else
                field->second = *logged->sample_name;
        }

    for (devices::Signal& s : devices::read_signals(reader)) {
        // Only the two arrays are moved out; device, name and unit must stay intact for the
        // message below.
        auto c = mzml::signal_chromatogram(s.device, s.name, s.unit, std::move(s.time_sec), std::move(s.values));
        if (!c) {
            data.without_type.push_back(shown(s.device, s.name, s.unit));
            continue;
        }
        Trace t;
        t.id = std::move(c->id);
        t.type = c->type;
        t.array = c->array;
        t.array_name = c->array.name;
        t.unit = *c->unit;  // every chromatogram type's array has its unit
        t.notes = std::move(c->notes);
        t.time_sec = std::move(c->time_sec);
        t.values = std::move(c->values);
        data.traces.push_back(std::move(t));
    }
    // Runs once all traces are in the list, since an id can only be judged unique against the
    // others.
    mzml::unique_ids(data.traces);

    std::map<std::string, std::size_t> numbered;  // spectra so far, by detector
    for (devices::WavelengthSpectra& w : devices::read_wavelength_spectra(reader)) {
        std::size_t& so_far = numbered[w.device];
        SpectrumStretch stretch;
        // Numbers run on through a detector's stretches: with 100 and then 50 spectra, the
        // stretches start at 1 and 101. The count is taken before the unit is checked, so a
        // stretch that is left out still uses up its numbers, and before time_sec is moved away.
        stretch.device = w.device;
        stretch.first_number = so_far + 1;
        so_far += w.time_sec.size();
        // Tried first because unit_term has no entry for absorbance; the call works on w.values,
        // which are moved into the stretch below.
        if (mzml::to_absorbance_units(w.unit, w.values)) {
            stretch.unit = cv::kUnitAbsorbance;
        } else if (auto unit = unit_term(w.unit)) {
            stretch.unit = *unit;
        } else {
            data.left_out.push_back(shown(w.device, "spectra", w.unit));
            continue;
        }
        stretch.notes.push_back({"tarnwick.device", w.device});
        if (!w.unit.empty()) stretch.notes.push_back({"tarnwick.unit", w.unit});
        stretch.time_sec = std::move(w.time_sec);
        stretch.wavelength_nm = std::move(w.wavelength_nm);
        stretch.values = std::move(w.values);
        data.spectra.push_back(std::move(stretch));
    }

    if (const auto contents = devices::read_contents(reader)) {
        const tarnwick::raw::metadata::AcquisitionFacts facts = tarnwick::raw::metadata::acquisition_facts(*contents);
        data.acquisition_software_version = facts.acquisition_software_version;
        if (facts.separation_technique) data.separation = mzml::separation_term(*facts.separation_technique);
    }

    const std::vector<devices::Device> modules = devices::read_devices(reader);
    // Finds the configuration of a stem or adds one. The id is the size after adding, so the first
    // is 1 and 0 stays free for the mass spectrometer. The reference returned holds only until the
    // next call, which may grow the vector.
    const auto configuration_of = [&](const std::string& stem) -> ModuleConfiguration& {
        for (ModuleConfiguration& c : data.configurations)
            if (c.stem == stem) return c;
        ModuleConfiguration& c = data.configurations.emplace_back();
        c.id = static_cast<int>(data.configurations.size());
        c.stem = stem;
        return c;
    };
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (is_mass_spectrometer(reader, modules, i)) {
            data.mass_spectrometer = modules[i];
            continue;
        }
        ModuleConfiguration& c = configuration_of(modules[i].file_stem());
        // When two entries share a file stem, the first one is kept.
        if (!c.module) c.module = modules[i];
    }
    // Detectors that the module list lacks get their configuration here, with `module` left empty
    // and ids after those of the listed modules.
    for (SpectrumStretch& s : data.spectra) {
        ModuleConfiguration& c = configuration_of(s.device);
        c.records_spectra = true;
        s.instrument_configuration = c.id;
    }
    return data;
}

}  // namespace mzpeak
