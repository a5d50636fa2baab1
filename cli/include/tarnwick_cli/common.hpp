// What the subcommands share: exit statuses, failures as values, opening a folder with the
// warnings of the open captured.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/batch/batch.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/summary.hpp"

namespace tarnwick_cli {

// Exit statuses; --help lists them (kExitStatusHelp).
enum Exit : int {
    kOk = 0,
    kInternal = 1,
    kUsage = 2,
    kInput = 3,
    kOutput = 4,
    kScan = 5,
    kTool = 6,
};

inline constexpr std::string_view kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  internal failure\n"
    "  2  bad command line\n"
    "  3  a folder is missing, is not a folder, or cannot be opened as an acquisition\n"
    "  4  an output file cannot be written\n"
    "  5  a folder opened but a scan failed to decode\n"
    "  6  --to parquet, report: no Python with tarnwick (and pyarrow for Parquet) installed beside the command\n"
    "With several folders each is tried in turn; the status is that of the first failure.\n"
    "A failed conversion leaves no file behind.";

struct Failure {
    Exit code;
    std::string message;  // one line, without the program name
};

// Prints "tarnwick: {message}" on standard error.
void report(const Failure& failure);

// The path as a quoted text that is safe to print (control characters escaped).
std::string shown(const std::filesystem::path& path);
// The text as it is, or quoted and escaped when it holds control characters that could move
// the cursor or recolour the terminal.
std::string printable(std::string_view text);

// Collects the warnings of the logging facade while it lives, then leaves the facade as the
// library starts it: no sink, threshold off. Only for single-threaded work: nothing else may
// write records meanwhile.
class WarningCapture {
public:
    explicit WarningCapture(std::vector<std::string>& into);
    ~WarningCapture();
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;
};

struct OpenedFolder {
    tarnwick::Reader reader;
    std::vector<std::string> warnings;  // warnings and errors logged while opening, in order
};

// Opens an acquisition folder, telling a missing path and a file from a folder the reader
// cannot open. A run still being acquired gets a warning that says so.
std::expected<OpenedFolder, Failure> open_folder(const std::filesystem::path& path);
// The reader's open alone, its failure as the reader's display text (a batch's runs).
std::expected<OpenedFolder, std::string> open_reader(const std::filesystem::path& path);

struct OpenedBatch {
    tarnwick::batch::Batch batch;
    std::vector<std::string> warnings;  // a log that cannot be used, rows left out
};

// Reads a batch folder (tarnwick::batch::is_batch_folder) with the warnings captured.
std::expected<OpenedBatch, Failure> open_batch_folder(const std::filesystem::path& path);

// Where the scans' mass calibrations come from, e.g. "DefaultMassCal.xml (3 scans)"; for ICP-MS
// folders, where the channels' masses come from.
std::string calibration_text(const tarnwick::RunSummary& summary);
// ICP-MS folders: each time segment's channels, e.g. "12C, 13C (SingleQuad)", prefixed with
// "time segment 2: " when there are several.
std::vector<std::string> channel_lines(const tarnwick::RunSummary& summary);
// ICP-MS folders: the channels whose traces stay in counts, having no accumulation time (by
// their labels, each once), and what the traces are in, e.g. "counts per second (each count over
// its channel's accumulation time)".
std::vector<std::string> untimed_channels(const tarnwick::RunSummary& summary);
std::size_t channel_count(const tarnwick::RunSummary& summary);  // over every time segment
std::string traces_text(const tarnwick::RunSummary& summary);

}  // namespace tarnwick_cli
