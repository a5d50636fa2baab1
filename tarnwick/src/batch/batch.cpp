#include "tarnwick/batch/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::batch {
namespace {

namespace fs = std::filesystem;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool has_suffix(std::string_view name, char letter) noexcept {
    return name.size() > 2 && name[name.size() - 2] == '.' &&
           (name.back() == letter || name.back() == letter - 'a' + 'A');
}

// The run folders of the batch: its directories (symbolic links followed) named "*.d".
Result<std::vector<std::string>> run_folders(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(Error::io(IoError{ec.value(), ec.message()}));
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        std::error_code kind;
        if (has_suffix(name, 'd') && it->is_directory(kind)) names.push_back(std::move(name));
    }
    if (ec) return std::unexpected(Error::io(IoError{ec.value(), ec.message()}));
    return names;
}

// The folder's own name, symbolic links resolved, also for "." or a trailing separator.
std::string own_name(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec) canonical = path.lexically_normal();
    std::string name = canonical.filename().native();
    if (name.empty()) name = canonical.parent_path().filename().native();
    return name;
}

void warn(const fs::path& root, std::string_view message) {
    TARNWICK_LOG(log::Level::Warn, log::kMetadataTarget, cat(root.native(), ": ", message));
}

// A log's rows, or why it cannot be used; neither when it is missing.
struct LogFile {
    std::optional<std::vector<LogRow>> rows;
    std::optional<std::string> problem;
};

template <class Parse>
LogFile read_log(const fs::path& root, std::string_view name, Parse parse) {
    auto text = raw::read_text_file(root / name);
    if (!text) {
        const Error& error = text.error();
        if (error.kind() == Error::Kind::Io && error.io_code() == ENOENT) return {};
        return {std::nullopt, cat(name, ": cannot be read: ", error.message())};
    }
    auto rows = parse(*text);
    if (!rows) return {std::nullopt, cat(name, ": ", rows.error().message())};
    return {std::move(*rows), std::nullopt};
}

}  // namespace

std::optional<Entry> logged_entry(const fs::path& run) {
    std::error_code ec;
    fs::path folder = fs::absolute(run, ec).lexically_normal();  // "." inside a run is that run
    if (ec) return std::nullopt;
    if (folder.filename().empty()) folder = folder.parent_path();
    const fs::path batch_folder = folder.parent_path();
    if (!is_batch_folder(batch_folder)) return std::nullopt;
    const log::ThreadSink quiet({});
    auto batch = open_batch(batch_folder);
    if (!batch) return std::nullopt;
    for (Entry& entry : batch->entries)
        if (entry.name == folder.filename().native()) return std::move(entry);
    return std::nullopt;
}

bool natural_less(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Two numbers: without their leading zeros, the longer is larger, then digit by digit.
            std::size_t ai = i, bj = j;
            while (ai < a.size() && a[ai] == '0') ++ai;
            while (bj < b.size() && b[bj] == '0') ++bj;
            std::size_t ae = ai, be = bj;
            while (ae < a.size() && is_digit(a[ae])) ++ae;
            while (be < b.size() && is_digit(b[be])) ++be;
            if (ae - ai != be - bj) return ae - ai < be - bj;
            if (const int c = a.substr(ai, ae - ai).compare(b.substr(bj, be - bj)); c != 0) return c < 0;
            i = ae;
            j = be;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;
}

Ordered order_entries(const std::vector<LogRow>* primary, std::string_view primary_name,
                      const std::vector<LogRow>* secondary, std::vector<std::string> folders) {
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    // The folder a row names: the one of that name, else the one folder whose name differs only
    // in the case of ASCII letters (the acquiring computer's file system ignores case).
    const auto resolve = [&](std::string name) {
        if (std::find(folders.begin(), folders.end(), name) != folders.end()) return name;
        const std::string* match = nullptr;
        std::size_t matches = 0;
        for (const std::string& folder : folders) {
            if (!ascii_iequals(folder, name)) continue;
            match = &folder;
            ++matches;
        }
        return matches == 1 ? *match : name;
    };

    Ordered out;
    std::vector<std::pair<std::string, const LogRow*>> logged;
    if (primary) {
        for (const LogRow& row : *primary) {
            const auto name = row.data_file ? run_folder_name(*row.data_file) : std::nullopt;
            if (!name) {
                const std::string what = row.data_file
                                             ? cat(": the data file ", tarnwick::quoted(*row.data_file), " names no run folder")
                                             : std::string(" names no data file");
                out.notes.push_back(cat(primary_name, ": ", row.place, what, "; left out"));
                continue;
            }
            std::string folder = resolve(*name);
            const auto earlier = std::find_if(logged.begin(), logged.end(), [&](const auto& l) { return l.first == folder; });
            if (earlier != logged.end()) {
                out.notes.push_back(cat(primary_name, ": ", earlier->second->place, " and ", row.place, " both name ",
                                        tarnwick::quoted(folder), "; the later is kept"));
                logged.erase(earlier);
            }
            logged.emplace_back(std::move(folder), &row);
        }
    }
    std::unordered_map<std::string, const LogRow*> others;  // the secondary log's last row of each folder
    if (secondary)
        for (const LogRow& row : *secondary)
            if (const auto name = row.data_file ? run_folder_name(*row.data_file) : std::nullopt)
                others[resolve(*name)] = &row;

    for (const auto& [folder, row] : logged) {
        Entry entry{folder, row->sample_name, row->sample_type, row->vial, row->acquired, row->result};
        if (const auto other = others.find(folder); other != others.end()) {
            const LogRow& o = *other->second;
            for (auto [field, value] : {std::pair{&entry.sample_name, &o.sample_name}, {&entry.sample_type, &o.sample_type},
                                        {&entry.vial, &o.vial}, {&entry.acquired, &o.acquired}, {&entry.result, &o.result}})
                if (!*field) *field = *value;
        }
        out.entries.push_back(std::move(entry));
    }
    for (std::string& folder : folders)
        if (std::none_of(logged.begin(), logged.end(), [&](const auto& l) { return l.first == folder; }))
            out.entries.push_back(Entry{std::move(folder), {}, {}, {}, {}, {}});
    return out;
}

Result<Batch> open_batch(const fs::path& root) {
    // The system calls would cut such a path short and read another folder.
    if (root.native().find('\0') != std::string::npos) return parse_error("batch folder not found");
    std::error_code ec;
    const auto status = fs::status(root, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(Error::io(IoError{ec.value(), ec.message()}));
    if (!fs::exists(status)) return parse_error("batch folder not found");
    if (!fs::is_directory(status)) return parse_error("the batch path is not a folder");
    auto folders = run_folders(root);
    if (!folders) return std::unexpected(std::move(folders.error()));

    const LogFile xml = read_log(root, kXmlLog, parse_batch_log_xml);
    const LogFile csv = read_log(root, kCsvLog, parse_batch_log_csv);
    const std::string by_names = "the runs are in the order of their folders' names";
    if (xml.problem) warn(root, cat(*xml.problem, "; ", csv.rows ? cat("the runs are in the order of ", kCsvLog) : by_names));
    if (csv.problem)
        warn(root, cat(*csv.problem, "; ", xml.rows ? cat("the runs have the values of ", kXmlLog, " alone") : by_names));

    Batch batch;
    batch.root = root;
    batch.name = batch_name(root);
    const std::vector<LogRow>* primary = xml.rows ? &*xml.rows : csv.rows ? &*csv.rows : nullptr;
    if (primary) batch.log = std::string(xml.rows ? kXmlLog : kCsvLog);
    Ordered ordered = order_entries(primary, batch.log.value_or(""), xml.rows && csv.rows ? &*csv.rows : nullptr,
                                    std::move(*folders));
    for (const std::string& note : ordered.notes) warn(root, note);
    batch.entries = std::move(ordered.entries);
    return batch;
}

std::string batch_name(const fs::path& root) {
    std::string name = own_name(root);
    if (has_suffix(name, 'b')) name.resize(name.size() - 2);
    if (name.empty() || name == "." || name == ".." || name == "/") return "batch";
    return name;
}

bool is_batch_folder(const fs::path& path) {
    std::error_code ec;
    return path.native().find('\0') == std::string::npos && fs::is_directory(path, ec) &&
           has_suffix(own_name(path), 'b');
}

}  // namespace tarnwick::batch
