// The descriptions of the acquisition that a folder keeps beside its data:
//   sample_info.xml  <Field> elements, each with <Name> and <Value> (sample name, ID, position,
//                    method, data file, operator, ...)
//   Devices.xml      <Device DeviceID="n"> elements, each with <Name>, <ModelNumber>,
//                    <SerialNumber>, <Type> and <OrdinalNumber>; a module's files are named
//                    by its name and ordinal (DAD + 1: DAD1.cd, DAD1.sd, ...)
//   Worklist.xml     <WorklistManager> with <Version> and <WorklistInfo>: <LockedRunMode>,
//                    <Params> (operator, paths, macros, ...), <AttributeInformation> with an
//                    <Attributes> element per column of the worklist (AttributeID, SystemName,
//                    HeaderName, DataType, DefaultDataValue, ...) and <JobDataList> with a
//                    <JobData> per row (JobType, RunStatus and <SampleInfo>: Name,
//                    SamplePosition, AcqMethod, DataFileName, SampleType, InjectionVolume, ...)
// Elements are found at any depth, in document order, by local name; texts are trimmed.
// Document type declarations are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::folder_xml {

// Name -> value, in the file's order. A field without a name is left out; of two fields with one
// name the first counts. A field without a value has the empty text.
using SampleFields = std::vector<std::pair<std::string, std::string>>;
Result<SampleFields> decode_sample_info(std::string_view xml_text);

struct DeviceEntry {
    std::string name;
    std::string model;
    std::string serial_number;
    std::optional<std::int64_t> type;     // when a whole number
    std::optional<std::int64_t> ordinal;  // when a whole number

    // The stem of its files: the name and the ordinal ("DAD1"); the name alone without one.
    std::string file_stem() const;

    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};
Result<std::vector<DeviceEntry>> decode_device_list(std::string_view xml_text);

// Worklist.xml as recorded, every value as its trimmed text (an element without text: the empty
// text). A leaf is an element without child elements.
struct Worklist {
    std::optional<std::string> version;  // the root's <Version>
    // The leaves below <WorklistInfo> outside its columns and rows, by their path below it
    // ("LockedRunMode", "Params/OperatorName", "Params/DataFileName/DefaultPath").
    SampleFields parameters;
    // A column per <Attributes> element: its leaves by name.
    std::vector<SampleFields> attributes;
    // A row per <JobData> element: its leaves at any depth by name (JobType, RunStatus, then the
    // SampleInfo's Name, SamplePosition, ...); of two leaves of one name the first counts.
    std::vector<SampleFields> rows;

    friend bool operator==(const Worklist&, const Worklist&) = default;
};
Result<Worklist> decode_worklist(std::string_view xml_text);

}  // namespace tarnwick::raw::folder_xml
