#include "tarnwick_fixture/calfiles.hpp"

#include <algorithm>
#include <charconv>

namespace tarnwick_fixture {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kMassCalSlots = 10;

std::string element(std::string_view indent, std::string_view name, std::string_view content) {
    return std::string(indent) + "<" + std::string(name) + ">" + std::string(content) + "</" +
           std::string(name) + ">\n";
}

}  // namespace

Bytes msmasscal_bytes(const std::vector<MassCalRecordSpec>& records, std::size_t trailing) {
    ByteWriter w;
    // The instrument's header: a format word at 0 and a 1 at 68, zeros elsewhere.
    w.put<std::uint32_t>(260).zeros(64).put<std::uint32_t>(1);
    for (const MassCalRecordSpec& r : records) {
        w.put<std::uint32_t>(r.count.value_or(static_cast<std::uint32_t>(r.coefficients.size())));
        for (std::size_t j = 0; j < kMassCalSlots; ++j)
            w.put<double>(j < r.coefficients.size() ? r.coefficients[j] : r.filler);
    }
    w.zeros(trailing);
    return w.take();
}

std::string number_text(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    std::string text(buf, end);
    std::ranges::replace(text, 'e', 'E');
    return text;
}

CalStepSpec traditional_step(double a, double t0) {
    return CalStepSpec{"Traditional", "0", "2", true,
                       {{"1", number_text(a)}, {"2", number_text(t0)}}, ""};
}

CalStepSpec polynomial_step(std::uint32_t flags, const std::array<double, 8>& values) {
    CalStepSpec step{"Polynomial", std::to_string(flags), "8", true, {}, ""};
    for (std::size_t i = 0; i < values.size(); ++i)
        step.values.push_back({std::to_string(i + 1), number_text(values[i])});
    return step;
}

CalEntrySpec cal_entry(std::int32_t id, double a, double t0, const std::array<double, 8>& polynomial,
                       std::uint32_t flags) {
    return CalEntrySpec{std::to_string(id), {traditional_step(a, t0), polynomial_step(flags, polynomial)},
                        ""};
}

std::string defaultmasscal_xml(const DefaultMassCalSpec& spec) {
    std::string out;
    if (spec.bom) out += kBom;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += spec.prolog;
    out += "<DefaultMassCalibration xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"DefaultMassCal.xsd\">\n";
    out += "  <Version>1</Version>\n  <DefaultCalibrations>\n";
    out += spec.before;
    for (const CalEntrySpec& entry : spec.entries) {
        out += "    <DefaultCalibration";
        if (entry.id) out += " DefaultCalibrationID=\"" + *entry.id + "\"";
        out += ">\n      <ApexCalibration>False</ApexCalibration>\n";
        for (std::size_t s = 0; s < entry.steps.size(); ++s) {
            const CalStepSpec& step = entry.steps[s];
            out += "      <Step Number=\"" + std::to_string(s + 1) + "\">\n";
            out += element("        ", "CalibrationTechnique", "ExternalReference");
            if (step.formula) out += element("        ", "CalibrationFormula", *step.formula);
            if (step.count) out += element("        ", "NumberOfCoefficients", *step.count);
            if (step.flags) out += element("        ", "ValueUseFlags", *step.flags);
            if (step.has_values) {
                out += "        <Values>\n";
                for (const CalValueSpec& v : step.values) {
                    out += "          <Value";
                    if (v.number) out += " Number=\"" + *v.number + "\"";
                    out += ">" + v.text + "</Value>\n";
                }
                out += "        </Values>\n";
            }
            out += step.extra;
            out += "      </Step>\n";
        }
        out += entry.extra;
        out += "    </DefaultCalibration>\n";
    }
    out += spec.after;
    out += "  </DefaultCalibrations>\n</DefaultMassCalibration>\n";
    return out;
}

std::vector<CalEntrySpec> typical_cal_entries() {
    return {cal_entry(1, 0.00057253, 1011.13, {0, 0, 0, 0, 0, 0, 0, 0}, 0),
            cal_entry(2, 0.000572828777461133, 1017.4063219081,
                      {19573.4992527375, 93949.2315149798, 0.0194084226842458, -1.59817794359326E-06,
                       3.21261224707076E-11, -3.5241336728705E-21, 2.07715767354812E-50,
                       -1.99149674726875E-55},
                      3095)};
}

std::string typical_default_mass_cal_xml() {
    DefaultMassCalSpec spec;
    spec.entries = typical_cal_entries();
    return defaultmasscal_xml(spec);
}

std::string devices_xml(const std::vector<DeviceSpec>& devices, bool bom) {
    std::string out;
    if (bom) out += kBom;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<Devices xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"Devices.xsd\">\n  <Version>1</Version>\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceSpec& d = devices[i];
        out += "  <Device DeviceID=\"" + std::to_string(i + 1) + "\">\n";
        if (d.name) out += element("    ", "Name", *d.name);
        out += element("    ", "DriverVersion", "1.0");
        if (d.model) out += element("    ", "ModelNumber", *d.model);
        out += element("    ", "OrdinalNumber", d.ordinal);
        out += element("    ", "SerialNumber", d.serial_number);
        out += element("    ", "Type", d.type);
        out += element("    ", "StoredDataType", "Spectra");
        out += element("    ", "Vendor", "Agilent Technologies");
        out += "  </Device>\n";
    }
    out += "</Devices>\n";
    return out;
}

std::string contents_xml(const std::optional<std::string>& acquired_time, bool bom,
                         const std::vector<std::pair<std::string, std::string>>& facts) {
    std::vector<std::pair<std::string, std::string>> fields = {{"Version", "3"}};
    if (acquired_time) fields.emplace_back("AcquiredTime", *acquired_time);
    fields.insert(fields.end(), {{"AcqStatus", "129"},
                                 {"InstrumentName", "Instrument 1"},
                                 {"LockedMode", "false"},
                                 {"MeasurementType", "Unspecified"}});
    for (const auto& [name, text] : facts) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it != fields.end())
            it->second = text;
        else
            fields.emplace_back(name, text);
    }
    std::string out;
    if (bom) out += kBom;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<Contents xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"Contents.xsd\">\n";
    for (const auto& [name, text] : fields) out += element("  ", name, text);
    out += "</Contents>\n";
    return out;
}

}  // namespace tarnwick_fixture
