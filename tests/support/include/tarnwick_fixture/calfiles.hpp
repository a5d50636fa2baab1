// Fixture writer for the calibration and description files of AcqData: MSMassCal.bin,
// DefaultMassCal.xml, Devices.xml and Contents.xml, shaped like the instrument writes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_fixture/files.hpp"

namespace tarnwick_fixture {

// ---- MSMassCal.bin ----------------------------------------------------------------------------

struct MassCalRecordSpec {
    std::vector<double> coefficients;    // the first slots; at most ten are written
    std::optional<std::uint32_t> count;  // stored count; default: coefficients.size()
    double filler = 0.0;                 // the slots behind the coefficients
};

// 72-byte header, then one 84-byte record per entry, then `trailing` zero bytes.
Bytes msmasscal_bytes(const std::vector<MassCalRecordSpec>& records, std::size_t trailing = 0);

// ---- DefaultMassCal.xml -----------------------------------------------------------------------

// Every piece is raw text, so that tests can write malformed numbers and odd spacing.
struct CalValueSpec {
    std::optional<std::string> number;  // the Number attribute; absent when empty optional
    std::string text;                   // the element's content, written as is
};

struct CalStepSpec {
    std::optional<std::string> formula;  // CalibrationFormula content; element left out when absent
    std::optional<std::string> flags;    // ValueUseFlags content
    std::optional<std::string> count;    // NumberOfCoefficients content
    bool has_values = true;              // write the <Values> element
    std::vector<CalValueSpec> values;
    std::string extra;  // raw XML written inside <Step> before </Step>
};

struct CalEntrySpec {
    std::optional<std::string> id;  // DefaultCalibrationID attribute text; absent when empty optional
    std::vector<CalStepSpec> steps;
    std::string extra;  // raw XML written inside <DefaultCalibration> after the steps
};

// Shortest round-trip text of a double, with an upper-case exponent as the instrument writes.
std::string number_text(double value);

CalStepSpec traditional_step(double a, double t0);
// values: range min, range max, c0..c5.
CalStepSpec polynomial_step(std::uint32_t flags, const std::array<double, 8>& values);
CalEntrySpec cal_entry(std::int32_t id, double a, double t0, const std::array<double, 8>& polynomial,
                       std::uint32_t flags);

struct DefaultMassCalSpec {
    std::vector<CalEntrySpec> entries;
    bool bom = true;        // the instrument's files begin with a UTF-8 byte-order mark
    std::string prolog;     // raw text after the XML declaration, before the root element
    std::string before;     // raw XML inside <DefaultCalibrations>, before the entries
    std::string after;      // raw XML inside <DefaultCalibrations>, after the entries
};

std::string defaultmasscal_xml(const DefaultMassCalSpec& spec);

// The two entries of a typical Q-TOF acquisition: 1 without correction, 2 with six terms
// (ValueUseFlags 3095).
std::vector<CalEntrySpec> typical_cal_entries();
// DefaultMassCal.xml holding the typical entries.
std::string typical_default_mass_cal_xml();

// ---- Devices.xml and Contents.xml -------------------------------------------------------------

struct DeviceSpec {
    std::optional<std::string> name;   // Name content, written as is; left out when absent
    std::optional<std::string> model;  // ModelNumber content
    std::string ordinal = "1";         // OrdinalNumber content
    std::string serial_number = "SG00000000";
    std::string type = "QTOF";         // Type content
};

std::string devices_xml(const std::vector<DeviceSpec>& devices, bool bom = true);

// AcquiredTime content, written as is, directly below the root; left out when absent. Each of
// `facts` (element name, text) replaces the text of the element of that name, or follows the
// others when there is none.
std::string contents_xml(const std::optional<std::string>& acquired_time, bool bom = true,
                         const std::vector<std::pair<std::string, std::string>>& facts = {});

}  // namespace tarnwick_fixture
