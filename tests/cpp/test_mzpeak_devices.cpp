// The module data of an mzPeak archive (mzpeak/devices.hpp) and its place in the file-level
// metadata, on masshunter.d's module files: the library's own path, under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mzml/devices.hpp"
#include "mzpeak/devices.hpp"
#include "mzpeak/metadata.hpp"
#include "tarnwick/devices/devices.hpp"
#include "tarnwick/reader.hpp"

namespace {

namespace fs = std::filesystem;

// The folder is a macro that the build has to define.
const fs::path kData = fs::path(TARNWICK_TEST_DATA);

TEST(MzpeakUnits, RecordedUnitsWrittenAsRecorded) {
    struct Case {
        const char* recorded;
        const char* accession;  // nullptr: no term
    };
    // An empty unit still has a term, the dimensionless one. Case counts, so "MV" is not taken for
    // "mV". The micro sign is a literal of its own because the 'A' after it is a hex digit and
    // would otherwise become part of the escape.
    for (const Case& c : {Case{"", "UO:0000186"}, Case{"%", "UO:0000187"}, Case{"V", "UO:0000218"},
                          Case{"mV", "UO:0000247"}, Case{"MV", nullptr}, Case{"\xC2\xB5" "A", "UO:0000038"},
                          Case{"furlong", nullptr}, Case{"bar", nullptr}}) {
        SCOPED_TRACE(c.recorded);
        const auto term = mzpeak::unit_term(c.recorded);
        // Stops the case when term and expectation disagree, so the comparison below never meets a
        // null accession.
        ASSERT_EQ(term.has_value(), c.accession != nullptr);
        if (term) {
            EXPECT_EQ(term->accession, c.accession);
        }
    }
}

TEST(MzpeakModules, MasshunterModulesAsTheArchiveHoldsThem) {
    // value() throws if the folder cannot be opened, which ends the test at once.
    const tarnwick::Reader reader = tarnwick::Reader::open(kData / "masshunter.d").value();
    const mzpeak::DeviceData data = mzpeak::read_device_data(reader);
    const auto signals = tarnwick::devices::read_signals(reader);
    // The signals of a chromatogram type, as the mzML writes them; the others are named.
    std::vector<std::string> typed, without_type;
    // Splits the signals with the mzML writer's own rule and keeps their order, as both lists are
    // compared by position later.
    for (const auto& s : signals)
        (mzml::has_chromatogram_type(s.device, s.unit) ? typed : without_type)
            .push_back(s.device + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")"));
    EXPECT_EQ(typed.size(), 6u);  // two temperatures, pressure, flow, two temperatures
    EXPECT_EQ(data.without_type, without_type);
    EXPECT_EQ(data.without_type.front(), "DAD1: UV Lamp Anode Voltage (V)");
    EXPECT_TRUE(data.left_out.empty());
    ASSERT_EQ(data.traces.size(), typed.size());
    // i runs over all recorded signals and k over the traces, which leave out the signals without
    // a type. k therefore moves on only past the continue.
    for (std::size_t i = 0, k = 0; i < signals.size(); ++i) {
        if (!mzml::has_chromatogram_type(signals[i].device, signals[i].unit)) continue;
        const mzpeak::Trace& t = data.traces[k++];
        SCOPED_TRACE(t.id);
        EXPECT_EQ(t.id, signals[i].device + ": " + signals[i].name);
        // Only the number of values is compared here, since a trace may hold them in another unit
        // than the recorded one.
        ASSERT_EQ(t.values.size(), signals[i].values.size());
        EXPECT_EQ(t.time_sec, signals[i].time_sec);
        EXPECT_EQ(t.array_name, t.array.name);
    }
    // The third trace is the fourth signal, because one signal before it has no chromatogram type.
    EXPECT_EQ(data.traces[2].id, signals[3].device + ": " + signals[3].name);
    // One bar is 100000 pascal. "bar" itself has no unit term, as the units test shows, so the
    // values are converted.
    EXPECT_EQ(data.traces[2].values[0], signals[3].values[0] * 1e5);  // bar as pascal
    // Contents.xml: the software's version; its separation is "unspecified", no run attribute.
    EXPECT_EQ(data.acquisition_software_version, "6400 Series Triple Quadrupole B.06.00 (B6025.0)");
    EXPECT_FALSE(data.separation);

    ASSERT_EQ(data.spectra.size(), 1u);
    const mzpeak::SpectrumStretch& dad = data.spectra[0];
    EXPECT_EQ(dad.unit.accession, "UO:0000269");
    EXPECT_EQ(dad.time_sec.size(), 240u);
    // One value for each pair of time and wavelength, in a single flat array of 240 spectra.
    EXPECT_EQ(dad.values.size(), 240u * dad.wavelength_nm.size());
    const auto recorded = tarnwick::devices::read_wavelength_spectra(reader);
    // The archive holds absorbance units, a thousandth of the recorded numbers: a recorded 250
    // becomes 0.25.
    EXPECT_EQ(dad.values[5], recorded[0].values[5] / 1000);

    // The mass spectrometer is Devices.xml's first module; the others have configurations 1, 2, 3,
    // and the detector's spectra refer to its own.
    ASSERT_TRUE(data.mass_spectrometer);
    EXPECT_EQ(data.mass_spectrometer->serial_number, "US63910134");
    ASSERT_EQ(data.configurations.size(), 3u);
    EXPECT_EQ(data.configurations[0].stem, "DAD1");
    EXPECT_TRUE(data.configurations[0].records_spectra);
    // Configuration 0 is the mass spectrometer, so the modules count from 1 and
    // data.configurations[0] is number 1.
    EXPECT_EQ(dad.instrument_configuration, 1);

    const auto text = mzpeak::file_metadata(reader, "masshunter", std::nullopt, {}, data);
    ASSERT_TRUE(text) << text.error();
    const auto metadata = nlohmann::json::parse(*text);
    EXPECT_EQ(metadata["sample_list"][0]["name"], "Shoreline TLE");
    const auto& configurations = metadata["instrument_configuration_list"];
    // The mass spectrometer and the three modules. The indexes below are therefore one higher than
    // in data.configurations.
    ASSERT_EQ(configurations.size(), 4u);
    // The term for a photodiode array detector, on the entry that belongs to DAD1.
    EXPECT_EQ(configurations[1]["components"][0]["parameters"][0]["accession"], "MS:1000621");
    EXPECT_EQ(configurations[2]["parameters"][0]["value"], "G4204A");
    EXPECT_EQ(metadata["software_list"][1]["version"], "6400 Series Triple Quadrupole B.06.00 (B6025.0)");
    const auto& conversion = metadata["data_processing_method_list"][0]["methods"][0]["parameters"];
    std::vector<std::string> named;
    for (const auto& p : conversion)
        if (p["name"] == "tarnwick.signal_without_chromatogram_type") named.push_back(p["value"]);
    // Signals that get no trace are still named in the conversion's parameters, with the same
    // texts and in the same order as in without_type.
    EXPECT_EQ(named, without_type);
}

// The counterpart of the test above, where the separation is unspecified and none is given: this
// folder names one, and it has to reach the run's parameters with both accession and name.
TEST(MzpeakModules, TheSeparationIsARunAttribute) {
    const tarnwick::Reader reader = tarnwick::Reader::open(kData / "black.D").value();
    const mzpeak::DeviceData data = mzpeak::read_device_data(reader);
    // Has to hold before the separation is dereferenced on the next line.
    ASSERT_TRUE(data.separation);
    EXPECT_EQ(data.separation->accession, "MS:1002271");  // LC
    const auto text = mzpeak::file_metadata(reader, "black", std::nullopt, {}, data);
    ASSERT_TRUE(text) << text.error();
    const auto run = nlohmann::json::parse(*text)["run"];
    EXPECT_EQ(run["parameters"][0]["accession"], "MS:1002271");
    EXPECT_EQ(run["parameters"][0]["name"], "liquid chromatography separation");
}

}  // namespace
