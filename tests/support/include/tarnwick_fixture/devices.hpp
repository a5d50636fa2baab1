// Fixture writer for the device files of a folder: signal files (.cd + .cg), diode-array spectra
// (.sd + .sp), the MS actuals (MSActualDefs.xml + MSPeriodicActuals.bin) and sample_info.xml, in
// the layouts of tarnwick/raw/{device_file,signal_trace,dad_spectra,ms_actuals,folder_xml}.hpp.
// Every field a test may want to break can be set; by default the files are well formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_fixture/files.hpp"

namespace tarnwick_fixture {

// The unit of an axis: unit code 0 writes the text after it, any other code none.
struct UnitSpec {
    std::uint32_t code = 0;
    std::string text;
};

struct SignalSpec {
    std::string letter = "A";
    std::string name = "Signal";
    UnitSpec unit;
    double first_min = 0.0;
    double step_min = 1.0 / 60.0;
    std::vector<double> values;
    std::optional<std::uint64_t> offset;        // of its block in the .cg; where it is written else
    std::optional<std::uint32_t> point_count;   // recorded; values.size() else
};

struct SignalFilesSpec {
    std::vector<SignalSpec> signals;
    std::uint32_t version = 1;
    std::optional<std::uint32_t> signal_count;  // recorded; signals.size() else
    std::uint16_t cd_kind = 0x0200;
    std::uint16_t cg_kind = 0x0201;
    std::size_t cd_trailing = 0;                // zero bytes after the last record
};

struct SignalFiles {
    Bytes cd;
    Bytes cg;
};
SignalFiles signal_files(const SignalFilesSpec& spec);

struct DadSpectrumSpec {
    double time_min = 0.0;
    double first_nm = 250.0;
    double step_nm = 2.0;
    std::vector<double> values;
    std::optional<double> sp_first_nm;         // the .sp's own axis; the record's else
    std::optional<std::uint32_t> byte_count;   // recorded; 16 + 8 values else
    std::optional<std::uint64_t> offset;       // recorded; where it is written else
    std::optional<std::uint32_t> wavelength_count;  // recorded; values.size() else
};

struct DadFilesSpec {
    std::vector<DadSpectrumSpec> spectra;
    UnitSpec unit{10, ""};  // mAU
    std::uint32_t version = 1;
    std::optional<std::uint32_t> record_offset;  // recorded; right after the header else
    std::optional<std::uint32_t> record_count;   // recorded; spectra.size() else
    std::uint16_t sd_kind = 0x0202;
    std::uint16_t sp_kind = 0x0203;
};

struct DadFiles {
    Bytes sd;
    Bytes sp;
};
DadFiles dad_files(const DadFilesSpec& spec);

struct ActualDefinitionSpec {
    std::string id;  // ActualID, written as is
    std::string name;
    std::string data_type = "6";
    std::string unit;
};

struct ActualRecordSpec {
    std::uint32_t id = 0;
    double time_min = 0.0;
    std::uint64_t bits = 0;  // the value's 8 bytes
};

std::string actual_definitions_xml(const std::vector<ActualDefinitionSpec>& definitions);
Bytes periodic_actuals(const std::vector<ActualRecordSpec>& records, std::uint32_t version = 1,
                       std::size_t trailing = 0, std::uint16_t kind = 0x0109);

// <SampleInfo> with a <Field> per (name, value).
std::string sample_info_xml(const std::vector<std::pair<std::string, std::string>>& fields);

// Worklist.xml as MassHunter writes it: <WorklistManager> with <Version> and <WorklistInfo>:
// <LockedRunMode>0, <Params> (each parameter an element; "a/b" nests b in a),
// <AttributeInformation> with an <Attributes> per column and <JobDataList> with a <JobData> per
// row (JobType and RunStatus directly in it, every other field in its <SampleInfo>).
using Fields = std::vector<std::pair<std::string, std::string>>;
struct WorklistSpec {
    std::string version = "3.6";
    Fields parameters;
    std::vector<Fields> attributes;
    std::vector<Fields> rows;
};
std::string worklist_xml(const WorklistSpec& spec);

}  // namespace tarnwick_fixture
