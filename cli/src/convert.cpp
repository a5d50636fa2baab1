#include "tarnwick_cli/convert.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

#include "fenbrook_core/filters.hpp"
#include "mgf/mgf.hpp"
#include "mzml/cv.hpp"
#include "mzml/devices.hpp"
#include "mzml/output.hpp"
#include "mzml/xml.hpp"
#include "tarnwick/batch/batch.hpp"
#include "tarnwick/devices/acquisition.hpp"
#include "tarnwick/devices/devices.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/utf8.hpp"
#include "tarnwick_cli/parquet.hpp"
#include "tarnwick_cli/progress.hpp"

namespace tarnwick_cli {
namespace {

namespace fs = std::filesystem;
using fenbrook_core::CvTerm;

// The vendor's generic instrument model (see describe).
constexpr mzml::cv::Term kAgilentInstrumentModel{"MS:1000490", "Agilent instrument model"};
// The software that makes the instrument's centroids, and acquired the folder.
constexpr mzml::cv::Term kMassHunterDataAcquisition{"MS:1000678", "MassHunter Data Acquisition"};
constexpr const char* kAcquisitionSoftware = "MassHunter_Data_Acquisition";
constexpr std::string_view kAdditionalDescription = "MS:1000461";

CvTerm term(const mzml::cv::Term& t) { return CvTerm{std::string(t.accession), std::string(t.name)}; }

// ---- The temporary file of the conversion in progress, removed if a signal ends the program.

volatile std::sig_atomic_t g_have_temporary = 0;
char g_temporary[4096];

extern "C" void remove_temporary_and_stop(int signal) {
    if (g_have_temporary) ::unlink(g_temporary);
    ::raise(signal);  // the handler was reset on entry: the default action ends the program
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace

void remove_temporary_on_signal() {
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_stop;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = stop_signals();  // a second signal waits until the first has removed the file
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

namespace {

// SIGINT, SIGTERM and SIGHUP held back on this thread while it lives; one that comes meanwhile is
// handled when it ends. The engine's threads block them from their start, so held here they are
// held for the whole process.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = stop_signals();
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// The conversion's temporary file, known to the signal handler for as long as it exists: it is
// created and made known with the signals held, and forgotten with them held as it is removed, so
// that no signal finds a file the handler does not know of. After the rename the handler may still
// unlink the old name, which then names nothing.
class GuardedTemporary {
public:
    GuardedTemporary() = default;
    GuardedTemporary(const GuardedTemporary&) = delete;
    GuardedTemporary& operator=(const GuardedTemporary&) = delete;
    ~GuardedTemporary() {
        if (!file_) return;
        const SignalsHeld held;
        file_.reset();  // removes the file unless it was renamed
        g_have_temporary = 0;
    }

    std::expected<void, mzml::IoFailure> create(const fs::path& destination) {
        const SignalsHeld held;
        auto file = mzml::AtomicFile::create(destination);
        if (!file) return std::unexpected(std::move(file.error()));
        const std::string& text = file->temporary_path().native();
        if (text.size() < sizeof g_temporary) {  // always, for a path the kernel took
            std::memcpy(g_temporary, text.c_str(), text.size() + 1);
            g_have_temporary = 1;
        }
        file_.emplace(std::move(*file));
        return {};
    }
    int fd() const noexcept { return file_->fd(); }
    std::expected<void, mzml::IoFailure> commit() { return file_->commit(); }

private:
    std::optional<mzml::AtomicFile> file_;
};

// ---- Output names.

// Parquet and mzPeak are written by the Python beside the command.
bool needs_python(Format format) { return format == Format::Parquet || format == Format::Mzpeak; }

const char* extension(Format format) {
    switch (format) {
        case Format::Mgf: return ".mgf";
        case Format::Parquet: return ".parquet";
        case Format::Mzpeak: return ".mzpeak";
        case Format::Mzml: break;
    }
    return ".mzML";
}

fs::path comparable(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

std::string megabytes(std::uint64_t bytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buffer;
}

std::string rate_text(double seconds, std::uint64_t points) {
    char rate[48];
    std::snprintf(rate, sizeof rate, " in %.1f s (%.1f million points/s)", seconds,
                  seconds > 0 ? static_cast<double>(points) / seconds / 1e6 : 0.0);
    return rate;
}

// The scan positions a conversion takes (all without a selection), from the scan index.
std::vector<std::size_t> selected_positions(const OpenedFolder& folder, const fenbrook_core::SpectrumFilters& filters) {
    return fenbrook_core::select(tarnwick::ReaderPass(folder.reader), filters);
}

std::expected<Converted, Failure> convert_one_parquet(const OpenedFolder& opened, const fs::path& folder,
                                                      const fs::path& destination, const fs::path& python,
                                                      const ConvertRequest& request, bool show_progress) {
    std::optional<ProgressBar> bar;
    if (show_progress) bar.emplace(opened.reader.source_file_name());
    const auto start = std::chrono::steady_clock::now();
    PythonWriter writer;
    writer.format = request.format == Format::Mzpeak ? "mzpeak" : "parquet";
    writer.threads = request.options.threads;
    writer.compress = request.options.compression != mzml::Compression::None;
    writer.centroid = request.options.centroid;
    writer.unpacked = request.unpacked;
    writer.strip_zero_runs = request.strip_zero_runs;
    writer.filters = request.options.filters;
    writer.quiet = request.quiet;
    const auto stats = write_with_python(python, folder, destination, writer, bar ? &*bar : nullptr);
    if (!stats) return std::unexpected(stats.error());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bar)
        bar->finish(tarnwick::cat(shown(destination), ": ", stats->spectra, " spectra, ", megabytes(stats->bytes),
                                  rate_text(seconds, stats->points)));
    return Converted{stats->spectra, stats->points, stats->bytes, seconds};
}

// How the spectra's centroids were made: the instrument's by its acquisition software before the
// conversion, the picker's by tarnwick after it; the kind more scans went through is the
// spectrum list's default.
void describe_centroids(const tarnwick::Reader& reader, tarnwick::CentroidMethod method,
                        const std::vector<std::size_t>& positions, mzml::RunDescription& d) {
    std::size_t instrument = 0, picked = 0;
    for (const std::size_t i : positions)
        ++(tarnwick::centroid_source(reader, reader.msscan().records[i], method) == tarnwick::CentroidSource::Instrument
               ? instrument
               : picked);
    d.file_content.push_back(term(mzml::cv::kCentroidSpectrum));
    const mzml::CvParam peak_picking{term(mzml::cv::kPeakPicking), ""};
    const std::string centroid_key(tarnwick::kCentroidKey);

    std::vector<mzml::SpectrumProcessing> kinds;  // instrument's first: the default on a tie
    if (instrument > 0) {
        d.software.push_back({kAcquisitionSoftware, "unknown", term(kMassHunterDataAcquisition)});
        mzml::SpectrumProcessing vendor{"instrument_centroids", {}, {}};
        vendor.before.push_back({d.software.size() - 1, {peak_picking},
                                 {{centroid_key, std::string(tarnwick::kVendorCentroids)},
                                  {"tarnwick.centroid.source",
                                  reader.icp_channels() ? "the channel values in MSProfile.bin, a count per isotope mass"
                                                        : "the scan's centroid block in MSPeak.bin"}}});
        kinds.push_back(std::move(vendor));
    }
    if (picked > 0) {
        const tarnwick::PickerOptions options;
        mzml::SpectrumProcessing picker{"tarnwick_peak_picking", {}, {}};
        picker.after.push_back(
            {std::nullopt,
             {peak_picking},
             {{centroid_key, std::string(tarnwick::kPickedCentroids)},
              {"tarnwick.picker.apex", "vertex of the Gaussian through the apex sample and its two neighbours"},
              {"tarnwick.picker.noise", "median of the scan's positive intensities, to a sixteenth of an octave"},
              {"tarnwick.picker.signal_to_noise", tarnwick::float_text(options.signal_to_noise)},
              {"tarnwick.picker.min_intensity", tarnwick::float_text(options.min_intensity)}}});
        kinds.push_back(std::move(picker));
    }
    const bool picker_first = picked > instrument && instrument > 0;
    if (picker_first) std::swap(kinds[0], kinds[1]);
    d.spectrum_processing = std::move(kinds);
    if (d.spectrum_processing.size() < 2) return;
    // Which kind a spectrum is, its record says.
    const std::size_t vendor_index = picker_first ? 1 : 0;
    d.processing_of = [vendor_index, centroid_key](const fenbrook_core::SpectrumRecord& record) {
        const auto made = record.extra.find(centroid_key);
        const bool vendor = made != record.extra.end() && made->second == tarnwick::kVendorCentroids;
        return vendor ? vendor_index : 1 - vendor_index;
    };
}

// What Contents.xml says that the document has a place for: the acquisition software's version,
// and the separation before the mass spectrometer as a run attribute.
void describe_acquisition(const tarnwick::raw::metadata::AcquisitionFacts& facts, mzml::RunDescription& d) {
    if (facts.acquisition_software_version)
        for (mzml::Software& software : d.software)
            if (software.name == kAcquisitionSoftware) software.version = *facts.acquisition_software_version;
    if (facts.separation_technique)
        if (const auto separation = mzml::separation_term(*facts.separation_technique))
            d.run_attributes.push_back({term(*separation), ""});
}

// Writes `destination` through an atomic file and a Sink (mzml::Output for a document that ends
// with its checksum) with a progress bar: `write(output, bar)` fills the
// output and gives its statistics or its failure, as (whether a spectrum failed, message); the bar
// ends with `summary(statistics)` and the time.
template <class Sink, class Write, class Summary>
std::expected<Converted, Failure> write_atomically(const fs::path& folder, const fs::path& destination,
                                                   std::optional<ProgressBar>& bar, const Write& write,
                                                   const Summary& summary) {
    const auto failure = [&](bool source, const std::string& message) {
        if (bar) bar->clear();
        if (source) return std::unexpected(Failure{kScan, "cannot convert " + shown(folder) + ": " + message});
        return std::unexpected(Failure{kOutput, "cannot write " + shown(destination) + ": " + message});
    };
    const auto start = std::chrono::steady_clock::now();
    GuardedTemporary file;
    if (auto created = file.create(destination); !created) return failure(false, created.error().message);
    Sink output(file.fd(), destination);
    auto written = write(output, bar ? &*bar : nullptr);
    if (!written) return failure(written.error().first, written.error().second);
    if (auto committed = file.commit(); !committed) return failure(false, committed.error().message);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bar) bar->finish(tarnwick::cat(shown(destination), ": ", summary(*written), rate_text(seconds, written->points)));
    return Converted{written->spectra, written->points, written->bytes, seconds};
}

using WriteFailure = std::pair<bool, std::string>;  // (a spectrum failed, the message)

std::expected<Converted, Failure> convert_one_mgf(const OpenedFolder& opened, const fs::path& folder,
                                                  const fs::path& destination, const ConvertRequest& request,
                                                  bool show_progress) {
    auto pass = fenbrook_core::open_filtered_pass(opened.reader, request.options.centroid, request.options.filters);
    if (!pass)
        return std::unexpected(Failure{kScan, "cannot convert " + shown(folder) + ": " + pass.error().display()});
    const mgf::Title title{tarnwick::utf8::lossy(tarnwick::run_name(folder)), opened.reader.source_file_name()};
    std::optional<ProgressBar> bar;
    if (show_progress) bar.emplace(opened.reader.source_file_name());
    return write_atomically<mzml::FileSink>(
        folder, destination, bar,
        [&](mzml::FileSink& output, ProgressBar* progress) -> std::expected<mgf::WriteStats, WriteFailure> {
            auto done = mgf::write_mgf(**pass, title, request.options.threads, output, progress);
            if (!done) return std::unexpected(WriteFailure{done.error().kind == mgf::WriteError::Kind::Source,
                                                           done.error().message});
            return *done;
        },
        [](const mgf::WriteStats& s) { return tarnwick::cat(s.spectra, " spectra, ", megabytes(s.bytes)); });
}

// What the folder's modules recorded, as the document writes it: signal chromatograms, absorption
// spectra numbered from 1 per detector, the sample's name (else the one its batch log records).
// The signals of no chromatogram type go into `untyped`, as "<device>: <name> (<unit>)".
std::shared_ptr<const mzml::DeviceContent> device_content(const tarnwick::Reader& reader,
                                                          std::vector<std::string>& untyped) {
    namespace devices = tarnwick::devices;
    auto content = std::make_shared<mzml::DeviceContent>();
    content->sample_name = devices::sample_name(devices::read_sample_info(reader));
    if (!content->sample_name)
        if (auto logged = tarnwick::batch::logged_entry(reader.root())) content->sample_name = logged->sample_name;
    for (devices::Signal& s : devices::read_signals(reader)) {
        const std::string shown = s.device + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
        if (auto c = mzml::signal_chromatogram(s.device, s.name, s.unit, std::move(s.time_sec), std::move(s.values)))
            content->chromatograms.push_back(std::move(*c));
        else
            untyped.push_back(shown);
    }
    mzml::unique_ids(content->chromatograms);
    std::map<std::string, std::size_t> numbered;  // spectra so far, by detector
    for (const devices::WavelengthSpectra& w : devices::read_wavelength_spectra(reader)) {
        std::size_t& so_far = numbered[w.device];
        for (auto& spectrum : mzml::absorption_spectra(w.device, w.unit, w.time_sec, w.wavelength_nm, w.values, so_far + 1))
            content->spectra.push_back(std::move(spectrum));
        so_far += w.time_sec.size();
    }
    return content;
}

std::expected<Converted, Failure> convert_one(const fs::path& folder, const fs::path& destination,
                                              const ConvertRequest& request, const fs::path& python,
                                              bool show_progress) {
    auto opened = open_folder(folder);
    if (!opened) return std::unexpected(opened.error());
    if (!request.quiet)
        for (const std::string& warning : opened->warnings)
            std::fprintf(stderr, "tarnwick: warning: %s\n", printable(warning).c_str());
    // Told before any file is read: a scan without the instrument's centroids, of those converted.
    if (request.options.centroid == tarnwick::CentroidMethod::Vendor)
        if (auto checked = tarnwick::check_centroid_blocks(opened->reader, selected_positions(*opened, request.options.filters));
            !checked)
            return std::unexpected(Failure{kScan, "cannot convert " + shown(folder) + ": " +
                                                      tarnwick::to_core_error(checked.error()).display() +
                                                      " (--centroid auto picks the peaks of scans without one)"});
    if (needs_python(request.format))
        return convert_one_parquet(*opened, folder, destination, python, request, show_progress);
    if (request.format == Format::Mgf) return convert_one_mgf(*opened, folder, destination, request, show_progress);
    // The modules' data, read now: a damaged file's warning is shown and noted like the open's.
    std::vector<std::string> device_warnings;
    std::vector<std::string> untyped;
    std::optional<tarnwick::raw::metadata::Contents> contents;
    auto devices = [&] {
        WarningCapture capture(device_warnings);
        contents = tarnwick::devices::read_contents(opened->reader);
        return device_content(opened->reader, untyped);
    }();
    if (!request.quiet)
        for (const std::string& warning : device_warnings)
            std::fprintf(stderr, "tarnwick: warning: %s\n", printable(warning).c_str());
    opened->warnings.insert(opened->warnings.end(), device_warnings.begin(), device_warnings.end());
    auto description = describe(*opened, request.options.centroid, request.options.filters);
    if (!description) return std::unexpected(description.error());
    if (!devices->spectra.empty()) description->file_content.push_back(term(mzml::cv::kAbsorptionSpectrum));
    if (!devices->empty()) description->devices = std::move(devices);
    for (const std::string& signal : untyped)
        description->processing_notes.push_back({"tarnwick.signal_without_chromatogram_type", signal});
    if (contents) describe_acquisition(tarnwick::raw::metadata::acquisition_facts(*contents), *description);

    std::optional<ProgressBar> bar;
    if (show_progress) bar.emplace(opened->reader.source_file_name());
    return write_atomically<mzml::Output>(
        folder, destination, bar,
        [&](mzml::Output& output, ProgressBar* progress) -> std::expected<mzml::ConvertStats, WriteFailure> {
            auto done = mzml::write_mzml(opened->reader, *description, request.options, output, progress);
            if (!done) return std::unexpected(WriteFailure{done.error().kind == mzml::ConvertError::Kind::Source,
                                                           done.error().message});
            return *done;
        },
        [](const mzml::ConvertStats& s) {
            return tarnwick::cat(s.spectra, " spectra, ", s.chromatograms, " chromatograms, ", megabytes(s.bytes));
        });
}

}  // namespace

std::expected<Converted, Failure> convert_folder(const fs::path& folder, const fs::path& destination,
                                                 const ConvertRequest& request, const fs::path& python) {
    return convert_one(folder, destination, request, python, false);
}

std::expected<std::vector<fs::path>, Failure> output_paths(const ConvertRequest& request) {
    std::error_code ec;
    // An unpacked mzPeak archive is a folder too: one already there (it has its index file) is the
    // output itself, to be replaced.
    const bool archive_folder = request.format == Format::Mzpeak && request.output &&
                                fs::exists(*request.output / "mzpeak_index.json", ec);
    const bool into_folder = !request.output || (fs::is_directory(*request.output, ec) && !archive_folder) ||
                             request.output->native().ends_with('/');
    if (!into_folder && request.folders.size() > 1)
        return std::unexpected(Failure{kUsage, "--output must name a folder when several folders are converted"});
    std::vector<fs::path> paths;
    for (const fs::path& folder : request.folders)
        paths.push_back(into_folder ? request.output.value_or(fs::path()) /
                                          (tarnwick::run_name(folder) + extension(request.format))
                                    : *request.output);
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (std::size_t j = i + 1; j < paths.size(); ++j)
            if (comparable(paths[i]) == comparable(paths[j]))
                return std::unexpected(Failure{kUsage, shown(request.folders[i]) + " and " + shown(request.folders[j]) +
                                                           " would both be written to " + shown(paths[i])});
    return paths;
}

std::expected<mzml::RunDescription, Failure> describe(const OpenedFolder& folder,
                                                     std::optional<tarnwick::CentroidMethod> centroid,
                                                     const fenbrook_core::SpectrumFilters& filters) {
    const tarnwick::Reader& reader = folder.reader;
    const std::vector<std::size_t> positions = selected_positions(folder, filters);
    const tarnwick::RunSummary summary = tarnwick::summarize(reader);
    mzml::RunDescription d;
    for (const fs::path& file : tarnwick::acquisition_files(reader)) {
        auto sha1 = mzml::sha1_file(file);
        if (!sha1) return std::unexpected(Failure{kInput, "cannot read " + shown(file) + ": " + sha1.error().message});
        std::error_code ec;
        fs::path location = fs::absolute(file.parent_path(), ec);
        if (ec) location = file.parent_path();
        d.source_files.push_back(mzml::SourceFile{file.filename().native(), mzml::xml::file_uri(location), *sha1});
    }
    // Without a model in Devices.xml the reader names the instrument by a text filed under
    // MS:1000461, which is "additional description", an obsolete term and no instrument model.
    // The model becomes the vendor's generic one and the text a note beside it.
    const CvTerm& instrument = reader.instrument();
    if (instrument.accession == kAdditionalDescription) {
        d.instrument = {{term(kAgilentInstrumentModel), ""}};
        d.instrument_notes = {{"tarnwick.instrument", instrument.name}};
    } else {
        d.instrument = {{instrument, ""}};
    }
    d.analyzers = {reader.analyzer()};
    bool ms1 = false, msn = false;
    for (const std::size_t i : positions) (reader.ms_level_of(reader.msscan().records[i]) < 2 ? ms1 : msn) = true;
    if (ms1) d.file_content.push_back(mzml::spectrum_type(1));
    if (msn) d.file_content.push_back(mzml::spectrum_type(2));
    // Filters that select no spectrum leave the chromatograms, which the file content must name.
    if (!ms1 && !msn && !reader.msscan().records.empty()) d.file_content.push_back(term(mzml::cv::kIonCurrentChromatogram));
    d.processing_notes.push_back({"tarnwick.calibration", calibration_text(summary)});
    for (const std::string& warning : folder.warnings) d.processing_notes.push_back({"tarnwick.warning", warning});
    if (centroid) describe_centroids(reader, *centroid, positions, d);
    return d;
}

std::expected<void, Failure> apply_filter_texts(const FilterTexts& texts, ConvertRequest& request) {
    fenbrook_core::SpectrumFilters& f = request.options.filters;
    const auto usage = [](std::string_view option, const std::string& message) {
        return std::unexpected(Failure{kUsage, std::string(option) + ": " + message + " (tarnwick --help shows the usage)"});
    };
    if (!texts.ms_level.empty()) {
        auto levels = fenbrook_core::MsLevels::parse(texts.ms_level);
        if (!levels) return usage("--ms-level", levels.error());
        f.ms_levels = std::move(*levels);
    } else if (request.format == Format::Mgf) {
        f.ms_levels = fenbrook_core::MsLevels({{2, fenbrook_core::MsLevels::kOpen}});  // MS/MS
    }
    if (!texts.rt.empty()) {
        auto range = fenbrook_core::TimeRange::parse(texts.rt);
        if (!range) return usage("--rt", range.error());
        f.retention_time = *range;
    }
    if (!texts.polarity.empty()) {
        auto polarity = fenbrook_core::parse_polarity(texts.polarity);
        if (!polarity) return usage("--polarity", polarity.error());
        f.polarity = *polarity;
    }
    if (!texts.zero_samples.empty()) {
        auto zeros = fenbrook_core::parse_zero_samples(texts.zero_samples);
        if (!zeros) return usage("--zero-samples", zeros.error());
        f.zero_samples = *zeros;
    }
    if (!texts.numpress.empty()) {
        if (request.format != Format::Mzml) return usage("--numpress", "numpress is an encoding of mzML's arrays");
        auto choice = mzml::parse_numpress(texts.numpress);
        if (!choice) return usage("--numpress", choice.error());
        request.options.numpress = *choice;
    }
    return {};
}

int run_convert(const ConvertRequest& request) {
    // A batch folder stands for its runs, in its order; one that cannot be read fails in its place.
    std::vector<std::optional<Failure>> failures;
    ConvertRequest runs = request;
    runs.folders.clear();
    for (const fs::path& folder : request.folders) {
        if (!tarnwick::batch::is_batch_folder(folder)) {
            runs.folders.push_back(folder);
            failures.emplace_back();
            continue;
        }
        auto batch = open_batch_folder(folder);
        if (batch && !request.quiet)
            for (const std::string& warning : batch->warnings)
                std::fprintf(stderr, "tarnwick: warning: %s\n", printable(warning).c_str());
        if (batch && batch->batch.entries.empty())
            batch = std::unexpected(Failure{kInput, "cannot convert " + shown(folder) + ": the batch holds no runs"});
        if (!batch) {
            failures.emplace_back(std::move(batch.error()));
            continue;
        }
        for (const tarnwick::batch::Entry& entry : batch->batch.entries) {
            runs.folders.push_back(batch->batch.path_of(entry));
            failures.emplace_back();
        }
    }
    auto outputs = output_paths(runs);
    if (!outputs) {
        report(outputs.error());
        return outputs.error().code;
    }
    fs::path python;
    if (needs_python(request.format)) {
        auto found = python_beside_command(writer_needs(request.format == Format::Mzpeak ? "mzpeak" : "parquet"));
        if (!found) {
            report(found.error());
            return found.error().code;
        }
        python = std::move(*found);
    }
    remove_temporary_on_signal();
    const bool show_progress = !request.quiet && ::isatty(STDERR_FILENO);
    int status = kOk;
    std::size_t next = 0;
    for (const std::optional<Failure>& failure : failures) {
        std::optional<Failure> failed = failure;
        if (!failed) {
            if (auto done = convert_one(runs.folders[next], (*outputs)[next], request, python, show_progress); !done)
                failed = std::move(done.error());
            ++next;
        }
        if (failed) {
            report(*failed);
            if (status == kOk) status = failed->code;
        }
    }
    return status;
}

}  // namespace tarnwick_cli
