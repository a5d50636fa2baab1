// A batch folder (<name>.b): the runs one batch of an instrument acquired, each a folder of
// its own, with the batch logs beside them:
//
//   <name>.b/
//     1.d/, 2.d/, ...          the runs (any name ending in ".d"); a run may be incomplete:
//                              no data files, or no AcqData at all
//     BatchLog.csv             one row per run acquired (batch_log.hpp)
//     Method/BatchLog.xml      the same rows, with the acquisition times in ISO 8601
//     Method/AcqMethod.xml     the acquisition method (not read)
//
// The batch's runs are in acquisition order: the order of Method/BatchLog.xml where it is
// usable, else of BatchLog.csv, else of the run folders' names (numbers in them compared by
// value: 2.d before 10.d). A row names its run by the last component of its data file's name;
// a folder of the batch that no row names follows the logged runs, by name, so that no run on
// disk is left out. A logged run whose folder is missing stays in its place: opening it then
// fails like opening any missing folder, and never stops the others.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/batch/batch_log.hpp"
#include "tarnwick/error.hpp"

namespace tarnwick::batch {

inline constexpr std::string_view kXmlLog = "Method/BatchLog.xml";
inline constexpr std::string_view kCsvLog = "BatchLog.csv";

struct Entry {
    // The run folder's name inside the batch (file-system bytes): as on disk where it exists.
    std::string name;
    // As the batch log records them; absent where it does not, or for a run no log names.
    std::optional<std::string> sample_name;
    std::optional<std::string> sample_type;
    std::optional<std::string> vial;
    std::optional<std::string> acquired;
    std::optional<std::string> result;

    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Batch {
    std::filesystem::path root;
    // The folder's own name without ".b" (file-system bytes; see run_name for runs).
    std::string name;
    // The log that gave the order (kXmlLog or kCsvLog); none when the folders' names did.
    std::optional<std::string> log;
    std::vector<Entry> entries;

    std::filesystem::path path_of(const Entry& entry) const { return root / entry.name; }
};

// The entries that the logs and the run folders on disk make (see above): `primary` gives the
// order and the values; `secondary` (the other log, or none) only fills values that the primary
// row of the same run lacks (BatchLog.xml records no vial). A row that names no run folder is
// left out, and where several rows name one folder the last is kept (the folder holds the last
// acquisition), in its place. `notes` gets one message per row left out, "{log}: {place} …".
struct Ordered {
    std::vector<Entry> entries;
    std::vector<std::string> notes;
};
Ordered order_entries(const std::vector<LogRow>* primary, std::string_view primary_name,
                      const std::vector<LogRow>* secondary, std::vector<std::string> folders);

// Reads the batch folder at `root`: its run folders and logs. Fails only when `root` is no
// folder or cannot be listed ("batch folder not found", "the batch path is not a folder", or
// the system's I/O error). A log that is missing is skipped; one that cannot be read or parsed is logged as a
// warning (target tarnwick::raw::metadata, beginning with the batch folder's path) and skipped,
// and so is every row left out.
Result<Batch> open_batch(const std::filesystem::path& root);

// The name a batch goes by: the folder's own name without ".b" (any case), also for "." or a
// trailing separator, or "batch" when it has none.
std::string batch_name(const std::filesystem::path& root);

// Whether `path` is a folder whose own name ends in ".b" (any case), as batch folders are named:
// the command and convert_many take such a folder for the list of its runs.
bool is_batch_folder(const std::filesystem::path& path);

// What the batch log records of the run folder `run` when the folder that holds it is a batch
// (NAME.b/N.d), as open_batch gives it; nothing for a run of no batch or one the batch cannot
// be read for. The batch's own problems are not logged here: they are told where it is opened.
std::optional<Entry> logged_entry(const std::filesystem::path& run);

// Whether a names before b when the digits in them are compared as numbers ("2.d" < "10.d"),
// the rest byte by byte; names equal that way are ordered by their bytes.
bool natural_less(std::string_view a, std::string_view b) noexcept;

}  // namespace tarnwick::batch
