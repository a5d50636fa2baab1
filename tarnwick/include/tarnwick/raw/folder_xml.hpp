// The descriptions of the acquisition that a folder keeps beside its data:
//   sample_info.xml  <Field> elements, each with <Name> and <Value> (sample name, ID, position,
//                    method, data file, operator, ...)
//   Devices.xml      <Device DeviceID="n"> elements, each with <Name>, <ModelNumber>,
//                    <SerialNumber>, <Type> and <OrdinalNumber>; a module's files are named
//                    by its name and ordinal (DAD + 1: DAD1.cd, DAD1.sd, ...)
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

}  // namespace tarnwick::raw::folder_xml
