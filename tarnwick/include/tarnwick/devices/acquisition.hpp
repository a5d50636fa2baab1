// What a folder says of its acquisition beside the data: Contents.xml's facts (status, instrument
// name, separation technique, total run duration, acquisition software version, ...) and the
// worklist it was acquired from (Worklist.xml, where present).
//
// Read when asked (nothing at open, nothing kept). A missing file gives nothing silently; a
// damaged one gives nothing with one warning under tarnwick::reader that begins with the folder's
// name. The two files are read independently: a damaged worklist keeps Contents.xml's facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/raw/folder_xml.hpp"
#include "tarnwick/raw/metadata.hpp"
#include "tarnwick/reader.hpp"

namespace tarnwick::devices {

struct AcquisitionInfo {
    std::optional<raw::metadata::Contents> contents;   // none without a readable Contents.xml
    std::optional<raw::folder_xml::Worklist> worklist;  // none without a readable Worklist.xml

    bool empty() const noexcept { return !contents && !worklist; }
};

AcquisitionInfo read_acquisition_info(const Reader& reader);

// Contents.xml alone, as read_acquisition_info reads it (its warning too).
std::optional<raw::metadata::Contents> read_contents(const Reader& reader);

}  // namespace tarnwick::devices
