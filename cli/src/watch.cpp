// tarnwick watch: a data folder watched for runs (NAME.d, also inside batches NAME.b), each
// converted once its acquisition has ended and its files have been quiet for a while.
//
// The folder is looked at every --poll seconds (a listing of its folders, and for each run not yet
// converted its Contents.xml and the sizes and times of its files): polling at a bounded rate, so
// that an idle watch costs next to nothing and a share mounted from the instrument's computer,
// which reports no changes, works as well as a local disk. A run whose output is already complete
// is not converted again, so a watch restarted after an interruption redoes nothing. Outputs are
// written as convert writes them (a temporary file renamed once complete); a signal removes the one
// in progress and ends the watch by that signal.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "tarnwick/batch/batch.hpp"
#include "tarnwick/growth/growth.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick_cli/parquet.hpp"
#include "tarnwick_cli/report.hpp"
#include "tarnwick_cli/watch.hpp"

namespace tarnwick_cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How deep below the watched folder runs and batches are looked for.
constexpr int kMaxDepth = 4;

bool has_suffix(const fs::path& path, char letter) {
    const std::string name = path.filename().native();
    return name.size() > 2 && name[name.size() - 2] == '.' &&
           (name.back() == letter || name.back() == static_cast<char>(letter - 'a' + 'A'));
}

// The runs below `dir`: folders NAME.d, and those inside batch folders NAME.b (whose runs are runs
// like any other). Not below a run, nor inside the output folder.
void find_runs(const fs::path& dir, const fs::path& skip, int depth, std::vector<fs::path>& runs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const fs::path& path = it->path();
        if (path == skip) continue;
        if (has_suffix(path, 'd'))
            runs.push_back(path);
        else if (depth < kMaxDepth)
            find_runs(path, skip, depth + 1, runs);
    }
}

// What says whether a run is still changing: every file of the folder with its size and time.
using Signature = std::map<std::string, std::pair<std::uint64_t, std::int64_t>>;

Signature signature_of(const fs::path& run) {
    Signature out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out[it->path().native()] = {static_cast<std::uint64_t>(st.st_size),
                                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// `size` bytes of the file from `offset`, or nothing when the file is shorter.
std::optional<std::string> read_at(std::ifstream& in, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!in) return std::nullopt;
    return bytes;
}

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A ZIP written to its end (the mzPeak writer's: no comment, Zip64 records when it needs them)
// whose central directory names `member`.
bool complete_zip(std::ifstream& in, std::uint64_t size, std::string_view member) {
    constexpr std::size_t kEnd = 22, kLocator = 20, kZip64End = 56, kEntry = 46;
    if (size < kEnd) return false;
    auto end = read_at(in, size - kEnd, kEnd);
    if (!end || !end->starts_with("PK\x05\x06") || little_endian(*end, 20, 2) != 0) return false;
    std::uint64_t entries = little_endian(*end, 10, 2), directory_size = little_endian(*end, 12, 4),
                  directory_offset = little_endian(*end, 16, 4);
    std::uint64_t directory_end = size - kEnd;
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        if (size < kEnd + kLocator) return false;
        auto locator = read_at(in, size - kEnd - kLocator, kLocator);
        if (!locator || !locator->starts_with("PK\x06\x07")) return false;
        const std::uint64_t at = little_endian(*locator, 8, 8);
        auto zip64 = at <= size ? read_at(in, at, kZip64End) : std::nullopt;
        if (!zip64 || !zip64->starts_with("PK\x06\x06")) return false;
        entries = little_endian(*zip64, 32, 8);
        directory_size = little_endian(*zip64, 40, 8);
        directory_offset = little_endian(*zip64, 48, 8);
        directory_end = at;
    }
    if (directory_offset > directory_end || directory_size != directory_end - directory_offset ||
        directory_size > (std::uint64_t{1} << 26))
        return false;
    auto directory = read_at(in, directory_offset, static_cast<std::size_t>(directory_size));
    if (!directory) return false;
    std::size_t at = 0;
    bool named = false;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (directory->size() - at < kEntry || directory->compare(at, 4, "PK\x01\x02") != 0) return false;
        const std::size_t name = little_endian(*directory, at + 28, 2), extra = little_endian(*directory, at + 30, 2),
                          comment = little_endian(*directory, at + 32, 2);
        if (directory->size() - at - kEntry < name + extra + comment) return false;
        named = named || std::string_view(*directory).substr(at + kEntry, name) == member;
        at += kEntry + name + extra + comment;
    }
    return named && at == directory->size();
}

// An output file that is complete: written to its end as the writers write it (outputs appear
// only complete, but a file of that name may come from elsewhere). An mzPeak archive: a whole ZIP
// that holds its index file.
bool complete_output(const fs::path& path, Format format) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (format == Format::Mzpeak) return complete_zip(in, size, "mzpeak_index.json");
    const std::string_view tail = format == Format::Mzml ? "</indexedmzML>\n" : "PAR1";
    if (size < tail.size()) return false;
    const auto end = read_at(in, size - tail.size(), tail.size());
    return end && *end == tail;
}

std::string output_extension(Format format) {
    return format == Format::Parquet ? ".parquet" : format == Format::Mzpeak ? ".mzpeak" : ".mzML";
}

struct Watched {
    enum class State { Waiting, Done, Failed };
    State state = State::Waiting;
    Signature signature;
    Clock::time_point quiet_since = Clock::now();
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

fs::path watch_output(const WatchRequest& request, const fs::path& run) {
    std::error_code ec;
    fs::path relative = fs::relative(run, request.dir, ec);
    if (ec || relative.empty()) relative = run.filename();
    return request.out / relative.parent_path() / (tarnwick::run_name(run) + output_extension(request.convert.format));
}

int run_watch(const WatchRequest& request) {
    std::error_code ec;
    if (!fs::is_directory(request.dir, ec)) {
        report(Failure{kInput, "cannot watch " + shown(request.dir) + ": not a folder"});
        return kInput;
    }
    fs::path python;
    const bool python_writes = request.convert.format == Format::Parquet || request.convert.format == Format::Mzpeak;
    if (python_writes || request.report) {
        auto found = python_writes ? python_beside_command(
                                         writer_needs(request.convert.format == Format::Mzpeak ? "mzpeak" : "parquet"))
                                   : python_beside_command(kReportNeedsPython);
        if (!found) {
            report(found.error());
            return found.error().code;
        }
        python = std::move(*found);
    }
    fs::create_directories(request.out, ec);
    if (ec) {
        report(Failure{kOutput, "cannot write to " + shown(request.out) + ": " + ec.message()});
        return kOutput;
    }
    const fs::path skip = fs::weakly_canonical(request.out, ec);
    remove_temporary_on_signal();

    std::map<fs::path, Watched> runs;
    const auto settle = std::chrono::duration<double>(request.settle);
    for (;;) {
        std::vector<fs::path> found;
        find_runs(request.dir, skip, 0, found);
        // Numbers by value (run 10.d after run 2.d), the order the report then shows them in.
        const auto natural = [](const fs::path& a, const fs::path& b) {
            return tarnwick::batch::natural_less(a.native(), b.native());
        };
        std::sort(found.begin(), found.end(), natural);
        bool report_due = false;
        for (const fs::path& run : found) {
            Watched& w = runs[run];
            if (w.state == Watched::State::Done) continue;
            // Waiting for the acquisition to end, then for the files to be quiet.
            if (tarnwick::growth::in_progress(tarnwick::growth::acquisition_status(run / "AcqData" / "Contents.xml"))) {
                w.quiet_since = Clock::now();
                continue;
            }
            Signature signature = signature_of(run);
            if (signature != w.signature) {
                const bool failed_before = w.state == Watched::State::Failed;
                w.signature = std::move(signature);
                w.quiet_since = Clock::now();
                if (failed_before) w.state = Watched::State::Waiting;  // changed since: tried again
                continue;
            }
            if (w.state == Watched::State::Failed || Clock::now() - w.quiet_since < settle) continue;

            const fs::path output = watch_output(request, run);
            if (complete_output(output, request.convert.format)) {
                say(tarnwick::cat("skipped ", printable(run.native()), ": ", printable(output.native()), " is complete"));
                w.state = Watched::State::Done;
                report_due = true;
                continue;
            }
            fs::create_directories(output.parent_path(), ec);
            auto converted = convert_folder(run, output, request.convert, python);
            if (!converted) {
                say(tarnwick::cat("failed ", printable(run.native()), ": ", converted.error().message));
                w.state = Watched::State::Failed;
                continue;
            }
            char figures[96];
            std::snprintf(figures, sizeof figures, " (%llu spectra, %.1f MB, %.1f s)",
                          static_cast<unsigned long long>(converted->spectra), static_cast<double>(converted->bytes) / 1e6,
                          converted->seconds);
            say(tarnwick::cat("converted ", printable(run.native()), " -> ", printable(output.native()), figures));
            w.state = Watched::State::Done;
            report_due = true;
        }
        if (report_due && request.report) {
            std::vector<fs::path> done;
            for (const auto& [run, w] : runs)
                if (w.state == Watched::State::Done) done.push_back(run);
            std::sort(done.begin(), done.end(), natural);
            ReportRequest report_request = request.report_options;
            report_request.inputs = std::move(done);
            report_request.output = *request.report;
            if (auto written = write_report(python, report_request); !written)
                report(Failure{written.error().code, "report not written: " + written.error().message});
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(request.poll));
    }
}

}  // namespace tarnwick_cli
