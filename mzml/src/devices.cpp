/*
 * Maps the unit texts of device signals to mzML terms and scale factors, builds chromatogram and
 * absorption spectrum records with them, and writes those records as elements. Signals, absorption
 * spectra and the absorbance conversion share one unit table, so a unit means the same in all
 * three. Values are scaled once, while a record is built; the append functions write what the
 * record holds and convert nothing. They add to the caller's string and pack arrays through the
 * encoder they are given.
 */
#include "mzml/devices.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "tarnwick/text.hpp"
#include "text.hpp"

namespace mzml {
namespace {

using detail::Text;
using tarnwick::ascii_lower;

// How a recorded unit is written: its chromatogram type and array (absent: a generic signal),
// the unit term of the values and the factor that takes them there.
struct UnitMapping {
    // Points at the shared cv constant, not at a copy: absorbance is recognised further down by
    // comparing this address, so a new absorbance row has to use the same constant.
    const cv::Term* type;
    const cv::Term* array;
    // Has to be set in the absorbance rows, because absorption_spectra dereferences it without a
    // test.
    const cv::Term* unit;
    double factor;  // 1: the values as recorded
    // Dividing by 1e3 rounds once, while 0.001 has no exact double and multiplying by it would
    // round twice.
    bool divide;    // by the factor rather than times it (an exact decimal either way)
};

// Finds the row for a unit text regardless of ASCII case; an empty or unlisted unit gives nullopt,
// which callers take as "leave the values as recorded" or "no such chromatogram".
std::optional<UnitMapping> mapping_of(std::string_view unit) {
    // Keys have to be in lower case, as the lookup lowers its argument first. The degree key is
    // split into two literals because the c after it would otherwise be read as another digit of
    // the hex escape.
    static const std::map<std::string, UnitMapping, std::less<>> kUnits = {
        {"bar", {&cv::kPressureChromatogram, &cv::kPressureArray, &cv::kUnitPascal, 1e5, false}},
        {"psi", {&cv::kPressureChromatogram, &cv::kPressureArray, &cv::kUnitPascal, 6894.757293168361, false}},
        {"pa", {&cv::kPressureChromatogram, &cv::kPressureArray, &cv::kUnitPascal, 1, false}},
        {"kpa", {&cv::kPressureChromatogram, &cv::kPressureArray, &cv::kUnitPascal, 1e3, false}},
        {"mpa", {&cv::kPressureChromatogram, &cv::kPressureArray, &cv::kUnitPascal, 1e6, false}},
        {"ml/min", {&cv::kFlowRateChromatogram, &cv::kFlowRateArray, &cv::kUnitMicrolitersPerMinute, 1e3, false}},
        {"\xC2\xB5l/min", {&cv::kFlowRateChromatogram, &cv::kFlowRateArray, &cv::kUnitMicrolitersPerMinute, 1, false}},
        {"\xCE\xBCl/min", {&cv::kFlowRateChromatogram, &cv::kFlowRateArray, &cv::kUnitMicrolitersPerMinute, 1, false}},
        {"ul/min", {&cv::kFlowRateChromatogram, &cv::kFlowRateArray, &cv::kUnitMicrolitersPerMinute, 1, false}},
        {"nl/min", {&cv::kFlowRateChromatogram, &cv::kFlowRateArray, &cv::kUnitMicrolitersPerMinute, 1e3, true}},
        {"\xC2\xB0" "c", {&cv::kTemperatureChromatogram, &cv::kTemperatureArray, &cv::kUnitDegreeCelsius, 1, false}},
        {"k", {&cv::kTemperatureChromatogram, &cv::kTemperatureArray, &cv::kUnitKelvin, 1, false}},
        {"mau", {&cv::kAbsorptionChromatogram, &cv::kIntensityArray, &cv::kUnitAbsorbance, 1e3, true}},
        {"au", {&cv::kAbsorptionChromatogram, &cv::kIntensityArray, &cv::kUnitAbsorbance, 1, false}},
    };
    const auto it = kUnits.find(ascii_lower(unit));
    if (it == kUnits.end()) return std::nullopt;
    return it->second;
}

// Scales in place, so it may run just once on the same values. With bar, 2 becomes 200000 pascal;
// with nl/min, 1500 becomes 1.5 microlitres per minute. A factor of 1 returns early and leaves the
// values bit for bit as they were.
void convert(std::vector<double>& values, const UnitMapping& m) {
    if (m.factor == 1) return;
    for (double& v : values) v = m.divide ? v / m.factor : v * m.factor;
}

// `t` has to write to the same string as `out`, since the base64 text is appended to `out`
// directly between two writes through `t`. The encoded length is computed from the byte count
// before encoding: 16 bytes make 24 characters.
void append_values(Text& t, std::string& out, int depth, std::span<const std::uint8_t> bytes, ArrayEncoder& encoder,
                   const cv::Term& kind, const std::string* value, const cv::Term* unit) {
    t.indent(depth).raw("<binaryDataArray encodedLength=\"").num(std::uint64_t{base64_length(bytes.size())}).raw("\">\n");
    // Fixed at 64 bits because both callers pack spans of double. The bytes must not be
    // numpress-encoded either, as the next term can say just zlib or no compression.
    t.cv(depth + 1, cv::kFloat64);
    t.cv(depth + 1, encoder.compression() == Compression::Zlib ? cv::kZlibCompression : cv::kNoCompression);
    t.cv(depth + 1, kind.accession, kind.name, value, unit);
    t.indent(depth + 1).raw("<binary>");
    append_base64(out, bytes);
    t.raw("</binary>\n").indent(depth).raw("</binaryDataArray>\n");
}

// The device name counts only when the unit has no row in the table: a device "FID1" with the unit
// "counts" gets an ion current chromatogram with its values unscaled.
std::optional<UnitMapping> chromatogram_mapping(const std::string& device, const std::string& unit) {
    std::optional<UnitMapping> m = mapping_of(unit);
    // A flame-ionisation detector's signal is the current of the ions its flame makes, in the
    // detector's own counts.
    if (!m && ascii_lower(device).starts_with("fid"))
        m = UnitMapping{&cv::kIonCurrentChromatogram, &cv::kIntensityArray, &cv::kUnitDetectorCounts, 1, false};
    return m;
}

}  // namespace

// The match is exact and case-sensitive, so "gc" gives nullopt just as an unknown technique does.
std::optional<cv::Term> separation_term(std::string_view technique) {
    if (technique == "GC") return cv::kGasChromatographySeparation;
    if (technique == "LC") return cv::kLiquidChromatographySeparation;
    if (technique == "CE") return cv::kCapillaryElectrophoresis;
    return std::nullopt;
}

// Asks the same lookup as signal_chromatogram, so it is true exactly when that function returns a
// record for this device and unit.
bool has_chromatogram_type(const std::string& device, const std::string& unit) {
    return chromatogram_mapping(device, unit).has_value();
}

// Takes both arrays by value and moves them into the record, so a caller that moves them in avoids
// a copy. They must be equally long, as the element later states one length, that of the times.
std::optional<DeviceChromatogram> signal_chromatogram(const std::string& device, const std::string& name,
                                                     const std::string& unit, std::vector<double> time_sec,
                                                     std::vector<double> values) {
    const std::optional<UnitMapping> m = chromatogram_mapping(device, unit);
    if (!m) return std::nullopt;
    DeviceChromatogram c;
    c.id = device + ": " + name;
    c.notes.push_back({"tarnwick.signal", c.id});
    // Keeps the unit as recorded, since the values may change scale: 2 bar is stored as 200000
    // with pascal as its unit, and this note still says bar.
    if (!unit.empty()) c.notes.push_back({"tarnwick.unit", unit});
    c.type = *m->type;
    c.array = *m->array;
    if (m->unit) c.unit = *m->unit;
    convert(values, *m);
    c.time_sec = std::move(time_sec);
    c.values = std::move(values);
    return c;
}

// `values` holds one row per time and one column per wavelength, row after row, so it needs at
// least times × wavelengths entries. An empty `time_sec` gives an empty result.
std::vector<AbsorptionSpectrum> absorption_spectra(const std::string& device, const std::string& unit,
                                                   const std::vector<double>& time_sec,
                                                   const std::vector<double>& wavelength_nm,
                                                   const std::vector<double>& values, std::size_t first_number) {
    std::optional<UnitMapping> m = mapping_of(unit);
    // Without the mapping the values stay unscaled and the record has no unit term, though the
    // notes still carry the unit text.
    if (m && m->type != &cv::kAbsorptionChromatogram) m.reset();  // values whose unit is not absorbance
    const std::size_t width = wavelength_nm.size();
    std::vector<AbsorptionSpectrum> out(time_sec.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        AbsorptionSpectrum& s = out[i];
        // Numbering goes on from `first_number`: with 10, the third spectrum is called
        // spectrum=12.
        s.id = "detector=" + device + " spectrum=" + std::to_string(first_number + i);
        s.time_sec = time_sec[i];
        s.wavelength_nm = wavelength_nm;
        // Copies row i: with 3 wavelengths, i = 1 takes the values at 3, 4 and 5.
        s.values.assign(values.begin() + static_cast<std::ptrdiff_t>(i * width),
                        values.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
        s.notes.push_back({"tarnwick.device", device});
        if (!unit.empty()) s.notes.push_back({"tarnwick.unit", unit});
        if (m) {
            s.unit = *m->unit;
            convert(s.values, *m);
        }
    }
    return out;
}

// On false the values are untouched. On true they have been scaled in place, 1200 mAU to 1.2, so a
// second call with the same unit would scale them again.
bool to_absorbance_units(const std::string& unit, std::vector<double>& values) {
    const std::optional<UnitMapping> m = mapping_of(unit);
    if (!m || m->type != &cv::kAbsorptionChromatogram) return false;
    convert(values, *m);
    return true;
}

// The id is the constant that the run's sampleRef also uses, so the two always agree; the name
// comes from outside and is escaped.
void append_sample_list(std::string& out, const std::string& sample_name) {
    Text t(out);
    t.indent(2).raw("<sampleList count=\"1\">\n");
    t.indent(3).raw("<sample id=\"").raw(kSampleId).raw("\" name=\"").esc(sample_name).raw("\"/>\n");
    t.indent(2).raw("</sampleList>\n");
}

// `position` continues the numbering of the MS spectra: after 100 of them the first absorption
// spectrum has index 100. An empty `data_processing` leaves the spectrum with the list's default.
void append_absorption_spectrum(std::string& out, const AbsorptionSpectrum& s, std::size_t position,
                                ArrayEncoder& encoder, std::string_view data_processing) {
    Text t(out);
    t.indent(4).raw("<spectrum index=\"").num(std::uint64_t{position}).raw("\" id=\"").esc(s.id);
    t.raw("\" defaultArrayLength=\"").num(std::uint64_t{s.values.size()});
    if (!data_processing.empty()) t.raw("\" dataProcessingRef=\"").raw(data_processing);
    t.raw("\">\n");
    t.cv(5, cv::kAbsorptionSpectrum);
    t.cv(5, cv::kProfileSpectrum);
    // For an empty range minmax_element returns the end iterator, which must not be dereferenced.
    if (!s.wavelength_nm.empty()) {
        const auto [low, high] = std::minmax_element(s.wavelength_nm.begin(), s.wavelength_nm.end());
        t.cv(5, cv::kLowestObservedWavelength, *low, &cv::kUnitNanometer);
        t.cv(5, cv::kHighestObservedWavelength, *high, &cv::kUnitNanometer);
    }
    for (const UserParam& note : s.notes) t.user(5, note.name, note.value);
    t.indent(5).raw("<scanList count=\"1\">\n");
    t.cv(6, cv::kNoCombination);
    t.indent(6).raw("<scan>\n");
    t.cv(7, cv::kScanStartTime, s.time_sec, &cv::kUnitSecond);
    t.indent(6).raw("</scan>\n").indent(5).raw("</scanList>\n");
    t.indent(5).raw("<binaryDataArrayList count=\"2\">\n");
    // Wavelengths and values are both doubles and both use the m/z level, not the intensity level.
    const int level = encoder.levels().mz;
    append_values(t, out, 6, encoder.pack(std::span<const double>(s.wavelength_nm), level), encoder,
                  cv::kWavelengthArray, nullptr, &cv::kUnitNanometer);
    append_values(t, out, 6, encoder.pack(std::span<const double>(s.values), level), encoder, cv::kIntensityArray,
                  nullptr, s.unit ? &*s.unit : nullptr);
    t.indent(5).raw("</binaryDataArrayList>\n").indent(4).raw("</spectrum>\n");
}

// `position` comes after the source's own chromatograms, which are written first into the same
// list. The type, array and unit terms were settled when the record was built.
void append_device_chromatogram(std::string& out, const DeviceChromatogram& c, std::size_t position,
                                ArrayEncoder& encoder) {
    Text t(out);
    t.indent(4).raw("<chromatogram index=\"").num(std::uint64_t{position}).raw("\" id=\"").esc(c.id);
    t.raw("\" defaultArrayLength=\"").num(std::uint64_t{c.time_sec.size()}).raw("\">\n");
    t.cv(5, c.type);
    for (const UserParam& note : c.notes) t.user(5, note.name, note.value);
    t.indent(5).raw("<binaryDataArrayList count=\"2\">\n");
    const int level = encoder.levels().mz;
    append_values(t, out, 6, encoder.pack(std::span<const double>(c.time_sec), level), encoder, cv::kTimeArray,
                  nullptr, &cv::kUnitSecond);
    // The array term varies with the signal, for example pressure or flow rate, while the first
    // array is always time in seconds.
    append_values(t, out, 6, encoder.pack(std::span<const double>(c.values), level), encoder, c.array, nullptr,
                  c.unit ? &*c.unit : nullptr);
    t.indent(5).raw("</binaryDataArrayList>\n").indent(4).raw("</chromatogram>\n");
}

}  // namespace mzml
