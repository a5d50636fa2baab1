// tarnwick convert: each folder to an indexed mzML file (or MGF, or Parquet), one after another.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "mzml/convert.hpp"
#include "mzml/document.hpp"
#include "tarnwick_cli/common.hpp"

namespace tarnwick_cli {

enum class Format { Mzml, Mgf, Parquet, Mzpeak };

// The filters' texts as the command line gives them (each empty when not given).
struct FilterTexts {
    std::string ms_level;
    std::string rt;
    std::string polarity;
    std::string zero_samples;
    std::string numpress;
};

struct ConvertRequest {
    std::vector<std::filesystem::path> folders;
    Format format = Format::Mzml;
    std::optional<std::filesystem::path> output;  // a file (one folder) or a folder
    mzml::ConvertOptions options;
    bool quiet = false;
    bool unpacked = false;         // mzpeak: a folder of members instead of a ZIP
    bool strip_zero_runs = false;  // mzpeak
};

// The filters and numpress of the command line, checked against the format (numpress is mzML's);
// for MGF the MS levels are 2 and above unless given. A usage failure names the option.
std::expected<void, Failure> apply_filter_texts(const FilterTexts& texts, ConvertRequest& request);

// The file each folder is written to: "<name>.mzML" (".mgf", ".parquet", ".mzpeak"), the folder's name without its ".d", in the
// current folder or in the output folder; or the output itself when it names a file. Fails with
// a usage error when several folders would share one file.
std::expected<std::vector<std::filesystem::path>, Failure> output_paths(const ConvertRequest& request);

// What the mzML needs that the records do not carry: the folder's files with their SHA-1, the
// instrument terms and analyzer, the spectrum types, where the calibrations came from and the
// warnings of the open; for centroid spectra, how they were made. The spectrum types and the kinds
// of centroids are those of the scans the filters select.
std::expected<mzml::RunDescription, Failure> describe(const OpenedFolder& folder,
                                                     std::optional<tarnwick::CentroidMethod> centroid = std::nullopt,
                                                     const fenbrook_core::SpectrumFilters& filters = {});

// Converts every folder; returns the exit status.
int run_convert(const ConvertRequest& request);

struct Converted {
    std::uint64_t spectra = 0;
    std::uint64_t points = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

// One folder to `destination`, as run_convert converts each (the request's format and options;
// `python` for Parquet), without a progress bar; warnings of the open on standard error unless
// the request is quiet.
std::expected<Converted, Failure> convert_folder(const std::filesystem::path& folder,
                                                 const std::filesystem::path& destination,
                                                 const ConvertRequest& request, const std::filesystem::path& python);

// From now on SIGINT, SIGTERM and SIGHUP remove the temporary file of a conversion in progress,
// then end the program by that signal: no partial output is ever left.
void remove_temporary_on_signal();

}  // namespace tarnwick_cli
