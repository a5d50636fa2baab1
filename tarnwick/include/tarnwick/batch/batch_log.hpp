// The batch logs of a batch folder (<name>.b): the instrument software's record of each run it
// acquired, one row per run in the order of acquisition, kept in two forms.
//
// Method/BatchLog.xml (UTF-8, usually with a byte-order mark):
//   <BatchLogDataSet BatchName="test.b" ... xmlns="BatchLog">
//     <BatchLogInfo>                                       one per run, in acquisition order
//       <AcqDateTime>2020-11-18T14:24:29+11:00</AcqDateTime>
//       <AcqResult>Pass</AcqResult>
//       <DataFileName>D:\DATA\test.b\1.d</DataFileName>   where the run was written
//       <SampleName>1</SampleName>
//       <SampleType>Sample</SampleType>
//       ...                                                other elements are ignored
//     </BatchLogInfo>
//   </BatchLogDataSet>
//
// BatchLog.csv (comma-separated, see csv.hpp; CRLF line ends, a comma after the last field):
//   #,Acq. Date-Time,Sample Type,Sample Name,Vial#,File Name,Acquisition Result,...
//   1,2020/11/18 14:24:29,Sample,1,<Manual>,D:\DATA\test.b\1.d,Pass,...
// The acquisition time is written in the acquiring computer's own date format, and "-" stands
// for an empty value. Columns are found by their header names; other columns are ignored.
//
// Values are kept as recorded, trimmed of surrounding white space; an empty value (and in the
// CSV form "-") is absent. Nothing else is interpreted here: which folder a row means is the
// batch's business (batch.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::batch {

struct LogRow {
    // Where the row stands, for messages: "line 3" (CSV) or "entry 2" (XML, from 1).
    std::string place;
    std::optional<std::string> data_file;  // the run's data file as the acquiring computer named it
    std::optional<std::string> sample_name;
    std::optional<std::string> sample_type;
    std::optional<std::string> vial;
    std::optional<std::string> acquired;
    std::optional<std::string> result;

    friend bool operator==(const LogRow&, const LogRow&) = default;
};

// The rows in the file's order, or a Parse error whose message says what is wrong and where
// (document type declarations are refused, as in every XML file read).
Result<std::vector<LogRow>> parse_batch_log_xml(std::string_view text);
// Needs the header line and its "File Name" column; every row has the header's number of fields.
// Empty lines are skipped.
Result<std::vector<LogRow>> parse_batch_log_csv(std::string_view text);

// The last component of a data file's name, with either separator and trailing ones ignored
// ("D:\DATA\test.b\1.d" gives "1.d"): the run folder the row names inside the batch folder.
// Nothing when that is no single folder name of this batch ("", ".", "..", or a NUL in it).
std::optional<std::string> run_folder_name(std::string_view data_file);

}  // namespace tarnwick::batch
