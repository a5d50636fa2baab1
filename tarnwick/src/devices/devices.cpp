/*
 * Collects what the AcqData folder holds beside the scans: signal traces, wavelength spectra,
 * periodic actuals, sample fields and the device list. Signals and spectra come in file pairs, a
 * description file (.cd or .sd) that says where each item lies in a data file (.cg or .sp);
 * Listing pairs them regardless of case and in_folder_order sets their order. The readers return
 * plain values rather than errors: a problem is logged through warn with its consequence, and
 * whatever could still be decoded is returned. Size and value caps are checked before the large
 * reads and allocations they guard.
 */
#include "tarnwick/devices/devices.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>

#include "tarnwick/log.hpp"
#include "tarnwick/raw/block_file.hpp"
#include "tarnwick/raw/dad_spectra.hpp"
#include "tarnwick/raw/device_file.hpp"
#include "tarnwick/raw/ms_actuals.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/raw/signal_trace.hpp"
#include "tarnwick/text.hpp"

namespace tarnwick::devices {
namespace {

namespace fs = std::filesystem;
using log::Level;

void warn(const Reader& reader, std::string_view file, std::string_view problem, std::string_view consequence) {
    TARNWICK_LOG(Level::Warn, log::kReaderTarget,
                 cat(reader.source_file_name(), ": ", file, ": ", problem, "; ", consequence));
}

// "1 of 3 signals is left out"
std::string left_out(std::size_t failed, std::size_t total, std::string_view one, std::string_view many) {
    // The noun follows total and the verb follows failed, so 1 of 1 gives "signal is" and 2 of 3
    // gives "signals are".
    return cat(failed, " of ", total, " ", total == 1 ? one : many, failed == 1 ? " is" : " are", " left out");
}

// The regular files of AcqData by their names in lower case (of names that differ only in case,
// the first in byte order), so that DAD1.CD finds DAD1.CG beside it.
class Listing {
public:
    // A folder that cannot be opened leaves the listing empty, and an error midway ends the walk
    // with the names found so far; neither is reported.
    explicit Listing(const fs::path& dir) {
        std::error_code ec;
        std::set<std::string> names;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) names.insert(it->path().filename().string());
        }
        // emplace keeps the entry already there, so the set's byte order decides between names
        // that differ only in case: DAD1.CD sorts before dad1.cd and wins.
        for (const std::string& name : names) by_lower_.emplace(ascii_lower(name), name);
    }
    // The file's name as it is on disk, or nothing.
    std::optional<std::string> find(std::string_view name) const {
        auto it = by_lower_.find(ascii_lower(name));
        if (it == by_lower_.end()) return std::nullopt;
        return it->second;
    }
    // The stems of the files with this extension (".cd"), in byte order of the names.
    std::vector<std::string> stems(std::string_view extension) const {
        // The extension must be given in lower case, as it is compared with the lowered names. The
        // map is ordered by those too, so the names on disk are sorted again: B.cd comes before
        // a.cd here, although the map holds a.cd first. A file named just ".cd" has no stem and is
        // skipped.
        std::vector<std::pair<std::string, std::string>> found;  // (name on disk, stem)
        for (const auto& [low, name] : by_lower_)
            if (low.size() > extension.size() && low.ends_with(extension))
                found.emplace_back(name, name.substr(0, name.size() - extension.size()));
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }

private:
    std::map<std::string, std::string> by_lower_;
};

fs::path acq_dir(const Reader& reader) { return reader.root() / "AcqData"; }

// The limit is inclusive: a file of exactly kMaxFileBytes passes.
Result<void> within_cap(std::uint64_t size) {
    if (size > kMaxFileBytes)
        return parse_error(cat("file of ", size, " bytes is larger than the ", kMaxFileBytes, " bytes read for device data"));
    return {};
}

// A device file's bytes, within the size cap: opened once, its size taken from the open file.
Result<std::vector<std::uint8_t>> read_capped(const fs::path& path) {
    const raw::BlockFile file(path);
    auto size = file.size();
    if (!size) return std::unexpected(std::move(size.error()));
    // Checked before read_into, so that an oversized file is refused without a buffer of its size
    // being filled.
    if (auto capped = within_cap(*size); !capped) return std::unexpected(std::move(capped.error()));
    std::vector<std::uint8_t> bytes;
    if (auto read = file.read_into(0, *size, bytes); !read) return std::unexpected(std::move(read.error()));
    return bytes;
}

// A text file that may be absent (nothing, silently) or unreadable (nothing, one warning).
std::optional<std::string> read_optional_text(const Reader& reader, std::string_view name,
                                              std::string_view consequence) {
    auto text = raw::read_text_file(acq_dir(reader) / std::string(name));
    if (text) return std::move(*text);
    if (text.error().kind() == Error::Kind::Io && text.error().io_code() == ENOENT) return std::nullopt;
    warn(reader, name, text.error().display(), consequence);
    return std::nullopt;
}

// The files' stems in the folder's order: the modules of Devices.xml as listed there, then the
// others by name. Devices.xml is read quietly here: read_devices reports its problems.
std::vector<std::string> in_folder_order(const Reader& reader, std::vector<std::string> stems) {
    if (stems.size() < 2) return stems;  // nothing to order: Devices.xml is not read
    std::vector<std::string> listed;
    if (auto text = raw::read_text_file(acq_dir(reader) / "Devices.xml"))
        if (auto devices = raw::folder_xml::decode_device_list(*text))
            for (const Device& d : *devices) listed.push_back(ascii_lower(d.file_stem()));
    // By rank, then by the order given (byte order of the names).
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    // The rank is the stem's position in Devices.xml, or listed.size() when it is not there, which
    // puts it last. With b, a listed and the stems A, B, C, the ranks are 1, 0, 2 and the result
    // is B, A, C. If Devices.xml is missing or undecodable, every rank is 0 and the index i keeps
    // the given order.
    for (std::size_t i = 0; i < stems.size(); ++i)
        keys.emplace_back(
            static_cast<std::size_t>(std::find(listed.begin(), listed.end(), ascii_lower(stems[i])) - listed.begin()), i);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> ordered;
    for (const auto& [rank, i] : keys) ordered.push_back(std::move(stems[i]));
    stems = std::move(ordered);
    return stems;
}

// The name of a sibling file in the case of the given one: DAD1.CD -> DAD1.CG, DAD1.cd -> DAD1.cg.
std::string sibling_name(const std::string& stem, std::string_view found_extension, std::string_view extension) {
    // found_extension includes its dot, so index 1 is the first letter, and that letter alone
    // decides the case. Listing ignores case when it looks the name up; the case chosen here shows
    // only in the warning for a sibling that is not found.
    const bool upper = found_extension.size() > 1 && found_extension[1] >= 'A' && found_extension[1] <= 'Z';
    std::string ext(extension);
    if (upper)
        for (char& c : ext)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return stem + ext;
}

// Appends the signals of one .cd/.cg pair to out. The .cd is decoded first because its
// descriptions tell decode_trace what to take from the .cg bytes.
void read_device_signals(const Reader& reader, const Listing& listing, const std::string& stem,
                         std::vector<Signal>& out) {
    // The stem must come from this listing's stems(".cd"); find would otherwise return nothing and
    // the dereference would be undefined.
    const std::string cd_name = *listing.find(stem + ".cd");
    const std::string cg_wanted = sibling_name(stem, std::string_view(cd_name).substr(stem.size()), ".cg");
    const auto cg_name = listing.find(cg_wanted);
    if (!cg_name) {
        warn(reader, cd_name, cat(cg_wanted, " not found"), "its signals are left out");
        return;
    }
    auto cd = read_capped(acq_dir(reader) / cd_name);
    auto descriptions = cd ? raw::signal_trace::decode_descriptions(*cd)
                           : Result<std::vector<raw::signal_trace::SignalDescription>>(std::unexpected(cd.error()));
    if (!descriptions) {
        warn(reader, cd_name, descriptions.error().display(), "its signals are left out");
        return;
    }
    // The cap covers the sum over the file's signals, not each one, and is tested before the .cg
    // is loaded.
    std::uint64_t total = 0;
    for (const auto& d : *descriptions) total += d.point_count;
    if (total > kMaxValues) {
        warn(reader, cd_name, cat("its signals hold ", total, " points, more than the ", kMaxValues, " read"),
             "its signals are left out");
        return;
    }
    auto cg = read_capped(acq_dir(reader) / *cg_name);
    if (!cg) {
        warn(reader, *cg_name, cg.error().display(), cat("the signals of ", cd_name, " are left out"));
        return;
    }
    // A signal that fails is skipped and the others are kept. The file gets a single warning, with
    // the first error's text and the number of failures, such as "2 of 4 signals are left out".
    std::optional<Error> first_failure;
    std::size_t failed = 0;
    for (const auto& d : *descriptions) {
        auto trace = raw::signal_trace::decode_trace(*cg, d);
        if (!trace) {
            if (!first_failure) first_failure = std::move(trace.error());
            ++failed;
            continue;
        }
        out.push_back(Signal{stem, d.letter, d.name, d.unit, std::move(trace->time_sec), std::move(trace->values)});
    }
    if (first_failure)
        warn(reader, *cg_name, first_failure->display(),
             left_out(failed, descriptions->size(), "signal", "signals"));
}

// Whether two spectra share one wavelength axis.
bool same_axis(const raw::dad_spectra::SpectrumEntry& a, const raw::dad_spectra::SpectrumEntry& b) {
    // The comparison of the floating-point fields is exact, so the slightest difference in start
    // or step begins a new group.
    return a.wavelength_count == b.wavelength_count && a.first_nm == b.first_nm && a.step_nm == b.step_nm;
}

// Appends the spectra of one .sd/.sp pair to out, one WavelengthSpectra for each run of
// neighbouring spectra on the same axis. The .sd index is held whole, while the .sp passes through
// a sliding window. The stem must come from this listing, since the .sd name is dereferenced
// without a test.
void read_detector_spectra(const Reader& reader, const Listing& listing, const std::string& stem,
                           std::vector<WavelengthSpectra>& out) {
    const std::string sd_name = *listing.find(stem + ".sd");
    const std::string sp_wanted = sibling_name(stem, std::string_view(sd_name).substr(stem.size()), ".sp");
    const auto sp_name = listing.find(sp_wanted);
    if (!sp_name) {
        warn(reader, sd_name, cat(sp_wanted, " not found"), "its spectra are left out");
        return;
    }
    auto sd = read_capped(acq_dir(reader) / sd_name);
    auto index = sd ? raw::dad_spectra::decode_index(*sd)
                    : Result<raw::dad_spectra::SpectrumIndex>(std::unexpected(sd.error()));
    if (!index) {
        warn(reader, sd_name, index.error().display(), "its spectra are left out");
        return;
    }
    std::uint64_t total = 0;
    for (const auto& e : index->spectra) total += e.wavelength_count;
    if (total > kMaxValues) {
        warn(reader, sd_name, cat("its spectra hold ", total, " values, more than the ", kMaxValues, " read"),
             "its spectra are left out");
        return;
    }
    // The .sp is read a window at a time, each spectrum from the window that holds it: the values
    // go to their rows without the whole file in memory.
    const raw::BlockFile sp(acq_dir(reader) / *sp_name);
    auto sp_size = sp.size();
    std::vector<std::uint8_t> window;
    // Carries the first failure of size, cap or header read to one warning. Past that return
    // *sp_size is known to hold a value, which the decode lambda relies on. The min keeps a file
    // shorter than a header from being read beyond its end.
    auto header = sp_size ? within_cap(*sp_size) : Result<void>(std::unexpected(sp_size.error()));
    if (header) header = sp.read_into(0, std::min<std::uint64_t>(*sp_size, raw::device_file::kHeaderSize), window);
    if (!header) {
        warn(reader, *sp_name, header.error().display(), cat("the spectra of ", sd_name, " are left out"));
        return;
    }
    // A header of another kind fails every spectrum, as decoding each from the whole file would.
    const Result<void> kind = raw::device_file::check_header(window, raw::device_file::Kind::SpectrumData);
    std::uint64_t window_start = 0;
    // The header bytes have served their purpose; with an empty window, the first entry that has
    // bytes loads its own.
    window.clear();
    const auto decode = [&](const raw::dad_spectra::SpectrumEntry& entry, std::span<double> row) -> Result<void> {
        if (!kind) return kind;
        // Must come before the window arithmetic: for an offset beyond the end of the file,
        // *sp_size - entry.offset would wrap around to a huge count.
        if (auto placed = raw::dad_spectra::check_place(entry, *sp_size); !placed) return placed;
        // Reloads when the entry is not wholly inside the window, whether it starts before it or
        // runs past its end. With a window over bytes 0 to 65535, an entry of 1000 bytes at 65000
        // would end at 66000, so the window restarts at 65000. An entry larger than kWindow gets a
        // window of its own size, and near the end of the file the count shrinks to what is left.
        if (entry.offset < window_start || entry.offset + entry.byte_count > window_start + window.size()) {
            constexpr std::uint64_t kWindow = 64 * 1024;
            const std::uint64_t count = std::min(std::max<std::uint64_t>(kWindow, entry.byte_count), *sp_size - entry.offset);
            window_start = entry.offset;
            if (auto read = sp.read_into(entry.offset, count, window); !read) {
                // window_start has already moved, so leftover bytes would be taken for those at
                // the new offset. Emptying the window makes the next entry read again.
                window.clear();
                return read;
            }
        }
        return raw::dad_spectra::decode_block(
            std::span<const std::uint8_t>(window).subspan(entry.offset - window_start, entry.byte_count), entry, row);
    };
    std::optional<Error> first_failure;
    std::size_t failed = 0;
    // Each stretch of spectra on one axis fills one array of its final size, spectrum by spectrum
    // in place; a spectrum that fails leaves its row to the next.
    const auto& entries = index->spectra;
    // Only neighbours are grouped, which keeps the order of the index: the axes A, A, B, A give
    // three groups, of two, one and one spectra.
    for (std::size_t begin = 0, end = 0; begin < entries.size(); begin = end) {
        for (end = begin + 1; end < entries.size() && same_axis(entries[begin], entries[end]);) ++end;
        const raw::dad_spectra::SpectrumEntry& axis = entries[begin];
        const std::size_t m = axis.wavelength_count;
        WavelengthSpectra group{stem, index->unit, {}, std::vector<double>(m), {}};
        for (std::size_t j = 0; j < m; ++j)
            group.wavelength_nm[j] = axis.first_nm + axis.step_nm * static_cast<double>(j);
        // Sized for the whole run before any row is taken, so that the spans into it stay valid
        // while the rows are filled.
        group.values.resize((end - begin) * m);
        group.time_sec.reserve(end - begin);
        for (std::size_t k = begin; k < end; ++k) {
            // The row number is the count of spectra decoded so far, not k - begin. With three
            // spectra of which the second fails, the third is written to row 1, over anything the
            // failed one left there.
            const std::span<double> row(group.values.data() + group.time_sec.size() * m, m);
            if (auto decoded = decode(entries[k], row); !decoded) {
                if (!first_failure) first_failure = std::move(decoded.error());
                ++failed;
                continue;
            }
            // Reached only after a successful decode, since adding the time is what moves on to
            // the next row. The index gives minutes and the result seconds.
            group.time_sec.push_back(entries[k].time_min * 60.0);
        }
        if (group.time_sec.empty()) continue;
        // Cuts off the rows that failures left unused: with m = 3 and two of three spectra
        // decoded, the array goes from 9 values to 6.
        group.values.resize(group.time_sec.size() * m);
        out.push_back(std::move(group));
    }
    if (first_failure)
        warn(reader, *sp_name, first_failure->display(),
             left_out(failed, index->spectra.size(), "spectrum", "spectra"));
}

}  // namespace

// The order is that of in_folder_order between files and that of the .cd descriptions within one.
// A file that fails adds nothing and does not stop the next.
std::vector<Signal> read_signals(const Reader& reader) {
    const Listing listing(acq_dir(reader));
    std::vector<Signal> out;
    for (const std::string& stem : in_folder_order(reader, listing.stems(".cd")))
        read_device_signals(reader, listing, stem, out);
    return out;
}

std::vector<WavelengthSpectra> read_wavelength_spectra(const Reader& reader) {
    const Listing listing(acq_dir(reader));
    std::vector<WavelengthSpectra> out;
    std::vector<std::string> stems = listing.stems(".sd");
    // A .sp without its index is a missing file too.
    for (const std::string& stem : listing.stems(".sp")) {
        // Only the lone .sp is reported here; a .sd without its .sp is found later by
        // read_detector_spectra, so a broken pair gets one warning.
        if (listing.find(stem + ".sd")) continue;
        warn(reader, *listing.find(stem + ".sp"), cat(stem, ".sd not found"), "its spectra are left out");
    }
    for (const std::string& stem : in_folder_order(reader, std::move(stems)))
        read_detector_spectra(reader, listing, stem, out);
    return out;
}

// Joins the records of the .bin to the definitions of the .xml by id, giving one Actual for each
// definition, in the order defined, even when it has no samples. Without the .bin there is nothing
// to report, and the result is empty with no warning.
std::vector<Actual> read_actuals(const Reader& reader) {
    constexpr std::string_view kBin = "MSPeriodicActuals.bin";
    constexpr std::string_view kDefs = "MSActualDefs.xml";
    const fs::path bin_path = acq_dir(reader) / std::string(kBin);
    if (!raw::path_exists(bin_path)) return {};
    auto text = read_optional_text(reader, kDefs, "the actuals are left out");
    if (!text) {
        // read_optional_text is silent about an absent file, but records without their definitions
        // are worth a warning. When the file exists, its read error has been logged already, and
        // the test avoids a second message.
        if (!raw::path_exists(acq_dir(reader) / std::string(kDefs)))
            warn(reader, kBin, cat(kDefs, " not found"), "the actuals are left out");
        return {};
    }
    auto definitions = raw::ms_actuals::decode_definitions(*text);
    if (!definitions) {
        warn(reader, kDefs, definitions.error().display(), "the actuals are left out");
        return {};
    }
    auto bytes = read_capped(bin_path);
    auto records = bytes ? raw::ms_actuals::decode_records(*bytes)
                         : Result<std::vector<raw::ms_actuals::Record>>(std::unexpected(bytes.error()));
    if (!records) {
        warn(reader, kBin, records.error().display(), "the actuals are left out");
        return {};
    }

    using raw::ms_actuals::DataType;
    std::vector<Actual> actuals;
    std::unordered_map<std::uint32_t, std::size_t> by_id;
    std::set<std::string> names;
    for (const auto& d : *definitions) {
        Actual a;
        a.id = d.id;
        // The first holder of a name keeps it plain and a later one gets its id added: two
        // definitions called Pressure with ids 5 and 9 become "Pressure" and "Pressure (ActualID
        // 9)".
        a.name = names.contains(d.name) ? cat(d.name, " (ActualID ", d.id, ")") : d.name;
        names.insert(a.name);
        a.unit = d.unit;
        a.integer = d.data_type == static_cast<std::uint32_t>(DataType::Int64);
        // Only the two types read below get an entry, so records of another type are counted as
        // skipped while their definition still yields an Actual. emplace keeps the first readable
        // definition of an id; a repeat stays without samples.
        if (a.integer || d.data_type == static_cast<std::uint32_t>(DataType::Float64))
            by_id.emplace(d.id, actuals.size());
        actuals.push_back(std::move(a));
    }
    std::size_t skipped = 0;
    std::string first_skip;
    for (const auto& r : *records) {
        auto it = by_id.find(r.id);
        if (it == by_id.end()) {
            // The reason is worked out for the first skipped record only; the later ones just
            // raise the count given in the warning.
            if (skipped++ == 0) {
                const auto def = std::find_if(definitions->begin(), definitions->end(),
                                              [&](const auto& d) { return d.id == r.id; });
                first_skip = def == definitions->end()
                                 ? cat("ActualID ", r.id, " is not defined")
                                 : cat("ActualID ", r.id, " has DataType ", def->data_type, ", which is not read");
            }
            continue;
        }
        Actual& a = actuals[it->second];
        // Each record adds one time and one value, so time_sec runs parallel to integers or to
        // values, depending on a.integer, and the other array stays empty.
        a.time_sec.push_back(r.time_min * 60.0);
        if (a.integer)
            a.integers.push_back(static_cast<std::int64_t>(r.bits));
        else
            a.values.push_back(std::bit_cast<double>(r.bits));
    }
    if (skipped)
        warn(reader, kBin, first_skip,
             left_out(skipped, records->size(), "record", "records"));
    return actuals;
}

// An absent, unreadable or undecodable file gives the same empty result; only the absent one does
// so without a warning.
SampleFields read_sample_info(const Reader& reader) {
    constexpr std::string_view kName = "sample_info.xml";
    auto text = read_optional_text(reader, kName, "the sample's fields are left out");
    if (!text) return {};
    auto fields = raw::folder_xml::decode_sample_info(*text);
    if (!fields) {
        warn(reader, kName, fields.error().display(), "the sample's fields are left out");
        return {};
    }
    return std::move(*fields);
}

// An empty list can mean that Devices.xml is absent, could not be read or decoded, or lists no
// device; the log tells the failures apart.
std::vector<Device> read_devices(const Reader& reader) {
    constexpr std::string_view kName = "Devices.xml";
    auto text = read_optional_text(reader, kName, "the devices are left out");
    if (!text) return {};
    auto devices = raw::folder_xml::decode_device_list(*text);
    if (!devices) {
        warn(reader, kName, devices.error().display(), "the devices are left out");
        return {};
    }
    return std::move(*devices);
}

// The first field with exactly this name decides. If its value is empty the answer is nothing,
// even when a later field of the same name has one.
std::optional<std::string> sample_name(const SampleFields& fields) {
    for (const auto& [name, value] : fields)
        if (name == "Sample Name") return value.empty() ? std::nullopt : std::optional<std::string>(value);
    return std::nullopt;
}

}  // namespace tarnwick::devices
