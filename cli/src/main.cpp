// tarnwick: summaries of Agilent MassHunter acquisition folders and their conversion to indexed
// mzML. A thin front: it parses the command line, calls the libraries, prints and maps failures
// to the exit statuses of common.hpp.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "fenbrook_core/ordered_pool.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_cli/common.hpp"
#include "tarnwick_cli/convert.hpp"
#include "tarnwick_cli/info.hpp"

namespace {

using namespace tarnwick_cli;

// Threads by default: the cores this process may run on, at most sixteen (each holds two spectra
// in flight, read and encoded).
unsigned default_threads() { return std::min(fenbrook_core::available_cores(), 16u); }

int run(int argc, char** argv) {
    CLI::App app{"Reads Agilent MassHunter acquisition folders (NAME.d) without the vendor's software.",
                 "tarnwick"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("tarnwick ") + std::string(tarnwick::kSoftwareVersion));
    app.footer(std::string(kExitStatusHelp));

    std::vector<std::string> folders;
    bool json = false;
    CLI::App* info = app.add_subcommand("info", "Print what a folder holds: scans, retention times, MS "
                                                "levels, scan modes, the instrument's centroids, polarities, instrument, "
                                                "calibration, warnings.");
    info->add_option("FOLDER", folders, "acquisition folders, or batch folders (NAME.b: one line per run)")->required();
    info->add_flag("--json", json, "one JSON object per folder, one per line");
    info->footer(std::string(kExitStatusHelp));

    ConvertRequest request;
    std::vector<std::string> convert_folders;
    std::optional<std::string> output;
    bool no_compress = false;
    std::optional<int> level;
    std::optional<std::string> centroid;
    unsigned threads = default_threads();
    std::string to = "mzml";
    CLI::App* convert = app.add_subcommand(
        "convert", "Write each folder as indexed mzML 1.1 (spectra, TIC and BPC chromatograms, metadata), or as "
                   "Parquet (a row per spectrum).");
    convert->add_option("FOLDER", convert_folders,
                        "acquisition folders, converted one after another; a batch folder (NAME.b) stands for its runs")
        ->required();
    convert->add_option("-o,--output", output,
                        "the output file, or a folder for NAME.mzML (NAME.parquet) files (default: the current folder)");
    convert->add_option("--to", to,
                        "mzml, or parquet: a row per spectrum with m/z and intensity lists, written by pyarrow "
                        "in the Python installed beside this command")
        ->check(CLI::IsMember({"mzml", "parquet"}))
        ->default_val(to);
    CLI::Option* plain = convert->add_flag("--no-compress", no_compress,
                                           "write binary arrays without zlib compression (Parquet: columns without zstd)");
    convert->add_option("--compression-level", level,
                        "zlib level of every binary array, 1 (fastest) to 12 (smallest); default: 2 for m/z, 1 "
                        "for intensities and times (level 12 makes a profile file about 2 % smaller in six times the time)")
        ->check(CLI::Range(mzml::kMinLevel, mzml::kMaxLevel))
        ->excludes(plain);
    convert->add_option("--centroid", centroid,
                        "write centroid spectra: auto (the instrument's centroids where a scan keeps them, else "
                        "tarnwick's peak picker over the profile), vendor (the instrument's; a scan without them "
                        "fails the conversion) or picked (the peak picker's)")
        ->check(CLI::IsMember({"auto", "vendor", "picked"}));
    convert->add_flag("-q,--quiet", request.quiet, "no progress bar and no warnings");
    convert->add_option("--threads", threads,
                        "threads that read, decode and compress spectra while one writes them "
                        "(default: the machine's cores, at most 16; 0 does everything on one thread)")
        ->check(CLI::Range(0u, 64u))
        ->default_val(threads);
    convert->footer(std::string(kExitStatusHelp));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        report(Failure{kUsage, std::string(e.what()) + " (tarnwick --help shows the usage)"});
        return kUsage;
    }

    if (info->parsed())
        return run_info(std::vector<std::filesystem::path>(folders.begin(), folders.end()), json);
    request.folders.assign(convert_folders.begin(), convert_folders.end());
    request.format = to == "parquet" ? Format::Parquet : Format::Mzml;
    if (output) request.output = *output;
    request.options.compression = no_compress ? mzml::Compression::None : mzml::Compression::Zlib;
    if (level) request.options.levels = mzml::CompressionLevels::uniform(*level);
    if (centroid)
        request.options.centroid = *centroid == "vendor"   ? tarnwick::CentroidMethod::Vendor
                                   : *centroid == "picked" ? tarnwick::CentroidMethod::Picked
                                                           : tarnwick::CentroidMethod::Auto;
    request.options.threads = threads;
    return run_convert(request);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        report(Failure{kInternal, "out of memory"});
    } catch (const std::exception& e) {
        report(Failure{kInternal, std::string("internal failure: ") + e.what()});
    } catch (...) {
        report(Failure{kInternal, "internal failure"});
    }
    return kInternal;
}
