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
#include "tarnwick_cli/report.hpp"
#include "tarnwick_cli/watch.hpp"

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
    bool follow = false;
    info->add_flag("--follow", follow,
                   "follow one folder being acquired: a line for each new scan, or one a second (scans, "
                   "retention time, TIC), until the acquisition has ended");
    info->footer(std::string(kExitStatusHelp));

    ConvertRequest request;
    std::vector<std::string> convert_folders;
    std::optional<std::string> output;
    bool no_compress = false;
    std::optional<int> level;
    std::optional<std::string> centroid;
    unsigned threads = default_threads();
    std::string to = "mzml";
    FilterTexts filter_texts;
    CLI::App* convert = app.add_subcommand(
        "convert", "Write each folder as indexed mzML 1.1 (spectra, TIC and BPC chromatograms, metadata), as MGF "
                   "(MS/MS peak lists), as Parquet (a row per spectrum), or as an mzPeak archive.");
    convert->add_option("FOLDER", convert_folders,
                        "acquisition folders, converted one after another; a batch folder (NAME.b) stands for its runs")
        ->required();
    convert->add_option("-o,--output", output,
                        "the output file, or a folder for NAME.mzML (NAME.mgf, NAME.parquet, NAME.mzpeak) files "
                        "(default: the current folder)");
    convert->add_option("--to", to,
                        "mzml; mgf: one peak list per MS/MS spectrum (MS levels 2 and up unless --ms-level says "
                        "otherwise), centroids unless --centroid none; parquet: a row per spectrum with m/z and "
                        "intensity lists; or mzpeak: the HUPO-PSI mzPeak archive (a ZIP of Parquet members); the "
                        "last two written by pyarrow in the Python installed beside this command")
        ->check(CLI::IsMember({"mzml", "mgf", "parquet", "mzpeak"}))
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
                        "fails the conversion) or picked (the peak picker's); none writes the spectra as stored "
                        "(the default, except for mgf: auto)")
        ->check(CLI::IsMember({"auto", "vendor", "picked", "none"}));
    convert->add_option("--ms-level", filter_texts.ms_level,
                        "only spectra of these MS levels: 2, 1-2, 2- (2 and up) or a list such as 1,3");
    convert->add_option("--rt", filter_texts.rt,
                        "only spectra whose retention time is in START:END, seconds, both included; either may be "
                        "left out (60: or :120)");
    convert->add_option("--polarity", filter_texts.polarity, "only spectra of this polarity: + or -");
    convert->add_option("--zero-samples", filter_texts.zero_samples,
                        "drop zero-intensity points of profile spectra: remove (all), or keep-flanking (all but "
                        "those beside a non-zero point, so that a profile draws and integrates as before)");
    convert->add_option("--numpress", filter_texts.numpress,
                        "mzml: MS-Numpress for the spectra's arrays, lossy: linear (m/z, error below 1e-6 at m/z "
                        "2000), pic (intensities rounded to integers: exact for counts) or slof (intensities, "
                        "relative error about 1e-4), or linear with one of the others: linear,pic");
    bool unpacked = false, strip_zero_runs = false;
    CLI::Option* unpacked_flag = convert->add_flag(
        "--unpacked", unpacked, "mzpeak: the archive's members in a folder NAME.mzpeak instead of a ZIP");
    CLI::Option* strip_flag = convert->add_flag(
        "--strip-zero-runs", strip_zero_runs,
        "mzpeak: of every run of three or more zero intensities in a profile, keep only the first and the last "
        "point (fewer points, but a larger archive where the scans share their m/z grid)");
    convert->add_flag("-q,--quiet", request.quiet, "no progress bar and no warnings");
    convert->add_option("--threads", threads,
                        "threads that read, decode and compress spectra while one writes them "
                        "(default: the machine's cores, at most 16; 0 does everything on one thread)")
        ->check(CLI::Range(0u, 64u))
        ->default_val(threads);
    convert->footer(std::string(kExitStatusHelp));

    WatchRequest watch_request;
    std::string watch_dir, watch_out, watch_to = "mzml";
    std::optional<std::string> watch_report, watch_centroid;
    unsigned watch_threads = default_threads();
    CLI::App* watch = app.add_subcommand(
        "watch", "Watch a data folder: convert each run (NAME.d, also inside batches NAME.b) once its acquisition has "
                 "ended and its files are quiet, one line per run; a restarted watch skips the complete outputs.");
    watch->add_option("DIR", watch_dir, "the folder the instrument writes its runs to")->required();
    watch->add_option("--to", watch_to,
                      "mzml, parquet or mzpeak (an mzPeak archive; these two need the Python beside the command, "
                      "with pyarrow)")
        ->check(CLI::IsMember({"mzml", "parquet", "mzpeak"}))
        ->default_val(watch_to);
    watch->add_option("--out", watch_out,
                      "the folder of the outputs: NAME.mzML (NAME.parquet, NAME.mzpeak), a batch's in a folder of its "
                      "name")
        ->required();
    watch->add_option("--report", watch_report, "an HTML quality-control report of the converted runs, rewritten as each ends");
    watch->add_option("--mz", watch_request.report_options.mz, "the report's targets (m/z), as tarnwick report takes them");
    watch->add_option("--ppm", watch_request.report_options.ppm, "the report's window around each target, in ppm (default 10)");
    watch->add_option("--poll", watch_request.poll, "seconds between two looks at the folder")
        ->check(CLI::Range(0.05, 3600.0))
        ->default_val(watch_request.poll);
    watch->add_option("--settle", watch_request.settle,
                      "seconds a run's files must stay as they are, once its acquisition has ended, before it is converted")
        ->check(CLI::Range(0.0, 86400.0))
        ->default_val(watch_request.settle);
    watch->add_option("--centroid", watch_centroid, "write centroid spectra, as convert --centroid")
        ->check(CLI::IsMember({"auto", "vendor", "picked"}));
    watch->add_option("--threads", watch_threads, "threads of each conversion, as convert --threads")
        ->check(CLI::Range(0u, 64u))
        ->default_val(watch_threads);
    watch->footer(std::string(kExitStatusHelp));

    ReportRequest report_request;
    std::vector<std::string> report_inputs;
    std::string report_output;
    unsigned report_threads = default_threads();
    CLI::App* report_command = app.add_subcommand(
        "report", "Write a quality-control report of runs as one HTML file that opens offline: a table of the runs, "
                  "their TICs and BPCs overlaid, each target's ion chromatogram with its apex, area and spread, and "
                  "the devices' traces. Needs the Python beside the command.");
    report_command->add_option("INPUT", report_inputs, "runs (NAME.d), batches (NAME.b) or folders of runs")->required();
    report_command->add_option("-o,--output", report_output, "the HTML file")->required();
    report_command->add_option("--mz", report_request.mz, "a target m/z, for its ion chromatogram (repeatable)");
    report_command->add_option("--ppm", report_request.ppm, "the window around each target, in ppm (default 10)");
    report_command->add_option("--threads", report_threads, "threads that read the runs (default: the machine's cores, at most 16)")
        ->check(CLI::Range(0u, 64u))
        ->default_val(report_threads);
    report_command->footer(std::string(kExitStatusHelp));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        report(Failure{kUsage, std::string(e.what()) + " (tarnwick --help shows the usage)"});
        return kUsage;
    }

    if (info->parsed() && follow) {
        if (folders.size() != 1) {
            report(Failure{kUsage, "--follow takes one folder (tarnwick --help shows the usage)"});
            return kUsage;
        }
        if (tarnwick::batch::is_batch_folder(folders.front())) {
            report(Failure{kUsage, "--follow follows one run (NAME.d), not a batch folder: name one of its runs "
                                   "(tarnwick --help shows the usage)"});
            return kUsage;
        }
        return follow_info(folders.front(), json);
    }
    const auto centroid_of = [](const std::string& name) {
        return name == "vendor"   ? tarnwick::CentroidMethod::Vendor
               : name == "picked" ? tarnwick::CentroidMethod::Picked
                                  : tarnwick::CentroidMethod::Auto;
    };
    if (report_command->parsed()) {
        report_request.inputs.assign(report_inputs.begin(), report_inputs.end());
        report_request.output = report_output;
        report_request.threads = report_threads;
        return run_report(report_request);
    }
    if (watch->parsed()) {
        watch_request.dir = watch_dir;
        watch_request.out = watch_out;
        watch_request.convert.format = watch_to == "parquet"  ? Format::Parquet
                                       : watch_to == "mzpeak" ? Format::Mzpeak
                                                              : Format::Mzml;
        watch_request.convert.quiet = true;
        watch_request.convert.options.threads = watch_threads;
        if (watch_centroid) watch_request.convert.options.centroid = centroid_of(*watch_centroid);
        if (watch_report) watch_request.report = *watch_report;
        watch_request.report_options.threads = watch_threads;
        return run_watch(watch_request);
    }
    if (info->parsed())
        return run_info(std::vector<std::filesystem::path>(folders.begin(), folders.end()), json);
    request.folders.assign(convert_folders.begin(), convert_folders.end());
    request.format = to == "parquet" ? Format::Parquet : to == "mgf" ? Format::Mgf : to == "mzpeak" ? Format::Mzpeak : Format::Mzml;
    if (request.format != Format::Mzpeak && (unpacked_flag->count() || strip_flag->count())) {
        report(Failure{kUsage, std::string(unpacked_flag->count() ? "--unpacked" : "--strip-zero-runs") +
                                   " applies to --to mzpeak only (tarnwick --help shows the usage)"});
        return kUsage;
    }
    request.unpacked = unpacked;
    request.strip_zero_runs = strip_zero_runs;
    if (output) request.output = *output;
    request.options.compression = no_compress ? mzml::Compression::None : mzml::Compression::Zlib;
    if (level) request.options.levels = mzml::CompressionLevels::uniform(*level);
    if (!centroid && request.format == Format::Mgf) centroid = "auto";
    if (centroid && *centroid != "none")
        request.options.centroid = *centroid == "vendor"   ? tarnwick::CentroidMethod::Vendor
                                   : *centroid == "picked" ? tarnwick::CentroidMethod::Picked
                                                           : tarnwick::CentroidMethod::Auto;
    request.options.threads = threads;
    if (auto applied = apply_filter_texts(filter_texts, request); !applied) {
        report(applied.error());
        return applied.error().code;
    }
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
