// The whole reader: the input is split into the files of an AcqData folder (harness.hpp), written
// to a folder on tmpfs, opened, and every spectrum, the chromatograms and the run metadata read,
// with warnings and debug records enabled. Checks: one item per scan in order; equal array
// lengths that match the block that supplied them; errors that name their scan; two
// chromatograms of one point per MS1 scan, or the first error alone; in ICP-MS folders, after
// them one trace per channel whose points together are the points of every spectrum, in order
// of m/z. Allocation stays within what the declared points and the stored bytes justify. The
// same folder opened as a lazy run gives the same item at any position, in an order the input
// picks, and on a parallel pass; its centroid pass of a method the input picks gives centroid
// records that agree with the stored spectra (the picker's peaks of a stored profile, bit for
// bit; a stored centroid block's arrays).
//
// Decoding costs time in proportion to the points that the scans declare, which the point limit
// bounds for each scan but not for a whole folder. A folder is read only as far as a budget of
// 2^20 points goes (counting a scan's profile points only up to the limit, beyond which they are
// refused at once), so that a timeout means a real hang; the block harnesses take the largest
// scans.
// libFuzzer: -max_len=16384
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fenbrook_core/parallel_spectra.hpp"
#include "harness.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/log.hpp"
#include "tarnwick/centroid/peak_picker.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick/run/run.hpp"

namespace {

namespace fs = std::filesystem;
using fenbrook_core::ScanMode;

constexpr std::uint64_t kPointBudget = std::uint64_t{1} << 20;

// One folder per process, on tmpfs where there is one; removed at exit.
const fs::path& folder() {
    // Never destroyed: the exit handler below still needs it.
    static const fs::path& dir = *new fs::path([] {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("tarnwick-fuzz-" + std::to_string(::getpid())) / "run.d";
        fs::create_directories(d / "AcqData");
        std::atexit([] { std::error_code ec; fs::remove_all(folder().parent_path(), ec); });
        tarnwick::log::set_sink([](const tarnwick::log::Record& r) {
            FUZZ_CHECK(!r.message.empty(), "empty log message");
        });
        tarnwick::log::set_max_level(tarnwick::log::Level::Debug);
        return d;
    }());
    return dir;
}

void lay_out(std::span<const std::uint8_t> input) {
    const auto parts = fuzz::split_folder(input);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path path = folder() / "AcqData" / fuzz::kFolderFiles[i];
        std::error_code ec;
        fs::remove(path, ec);
        if (parts[i].empty()) continue;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(parts[i].data()), static_cast<std::streamsize>(parts[i].size()));
        FUZZ_CHECK(out.good(), "cannot write ", path.string());
    }
}

// The points whose decoding one scan can cost.
std::uint64_t declared_points(const tarnwick::raw::ScanRecord& r) {
    const std::uint64_t profile = r.profile_params ? r.profile_params->point_count : 0;
    return std::min(profile, tarnwick::raw::kMaxRunLengthPoints) +
           std::uint64_t{r.centroid_params ? r.centroid_params->point_count : 0};
}

// The points of the block the reader takes a scan's spectrum from.
std::uint64_t block_points(const tarnwick::raw::ScanRecord& r, bool profile) {
    return profile ? r.profile_params->point_count : r.centroid_params ? r.centroid_params->point_count : 0;
}

void check_spectrum(const tarnwick::raw::ScanRecord& r, std::size_t index,
                    const fenbrook_core::SpectrumSequence::Item& item, bool icp) {
    const std::string scan = tarnwick::cat("scanId=", r.scan_id);
    if (!item) {
        FUZZ_CHECK(item.error().display().starts_with("vendor parser error: " + scan + ": "),
                   item.error().display());
        return;
    }
    const auto& s = *item;
    FUZZ_CHECK(s.index == index && s.native_id == scan, "record ", s.native_id, " at ", index);
    FUZZ_CHECK(s.mz.size() == s.intensity.size(), s.mz.size(), " m/z for ", s.intensity.size(), " intensities");
    // ICP-MS spectra are centroid spectra of whichever block holds the points: the profile
    // block unless it is empty and a centroid block follows.
    const bool from_profile = icp ? r.profile_params && (r.profile_params->point_count > 0 || !r.centroid_params)
                                  : s.scan_mode == ScanMode::Profile;
    const std::uint64_t points = block_points(r, from_profile);
    FUZZ_CHECK(s.mz.size() == points, s.mz.size(), " points where ", points, " were declared");
    if (icp) {
        FUZZ_CHECK(s.scan_mode == ScanMode::Centroid, "an ICP-MS spectrum in profile mode");
        for (std::size_t k = 1; k < s.mz.size(); ++k)
            FUZZ_CHECK(std::isnan(s.mz[k]) || s.mz[k - 1] <= s.mz[k], "m/z out of order at ", k);
    }
}

// Every item of the pass in read_all, as far as the budget went.
using Items = std::vector<fenbrook_core::SpectrumSequence::Item>;

void read_all(const tarnwick::Reader& reader, std::uint64_t total_points, Items& seen) {
    const auto& records = reader.msscan().records;
    auto spectra = reader.iter_spectra();
    FUZZ_CHECK(spectra->remaining() == records.size(), spectra->remaining(), " items for ", records.size());
    const bool icp = reader.icp_channels().has_value();
    std::size_t ms1 = 0;
    bool failed = false;
    std::uint64_t spent = 0, points = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        spent += declared_points(records[i]);
        if (spent > kPointBudget) return;
        auto item = spectra->next();
        FUZZ_CHECK(item.has_value(), "sequence ended at ", i, " of ", records.size());
        check_spectrum(records[i], i, *item, icp);
        failed = failed || !*item;
        ms1 += *item && (*item)->ms_level == 1;
        points += *item ? (*item)->mz.size() : 0;
        seen.push_back(std::move(*item));
    }
    FUZZ_CHECK(!spectra->next().has_value(), "items beyond the last scan");
    (void)reader.run_metadata();
    if (total_points > kPointBudget) return;

    auto chromatograms = reader.iter_chromatograms();
    std::vector<fenbrook_core::ChromatogramSequence::Item> items;
    while (auto c = chromatograms->next()) items.push_back(std::move(*c));
    if (failed) {
        FUZZ_CHECK(items.size() == 1 && !items[0], "a failed scan gives one error item, not ", items.size());
        return;
    }
    const std::size_t summaries = ms1 ? 2u : 0u;
    FUZZ_CHECK(items.size() == summaries || (icp && items.size() > summaries), items.size(), " chromatograms for ",
               ms1, " MS1 scans");
    std::uint64_t traced = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& c = items[k];
        FUZZ_CHECK(c.has_value(), "chromatogram error after a clean pass");
        FUZZ_CHECK(c->index == k, c->id, " has index ", c->index, " at ", k);
        const std::size_t n = k < summaries ? ms1 : c->time_sec.size();
        FUZZ_CHECK(c->time_sec.size() == n && c->intensity.size() == n && n > 0, c->id, " has ",
                   c->time_sec.size(), " times and ", c->intensity.size(), " intensities for ", n, " points");
        if (k >= summaries) {
            FUZZ_CHECK(c->id.starts_with("SIC "), "trace ", c->id);
            traced += n;
        }
    }
    FUZZ_CHECK(!icp || traced == points, traced, " trace points for ", points, " spectrum points");
}

// Floating-point values bit for bit, so that a NaN the scan index carries (a retention time, a
// recorded TIC) equals itself.
bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || fuzz::same_bits(*a, *b));
}

template <class T>
bool same_array(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](T x, T y) { return fuzz::same_bits(x, y); });
}

bool same_record(const fenbrook_core::SpectrumRecord& a, const fenbrook_core::SpectrumRecord& b) {
    const auto same_precursor = [](const fenbrook_core::Precursor& x, const fenbrook_core::Precursor& y) {
        return same_value(x.target_mz, y.target_mz) && same_value(x.selected_mz, y.selected_mz) &&
               same_value(x.isolation_width, y.isolation_width) && x.charge == y.charge &&
               same_value(x.intensity, y.intensity) && same_value(x.collision_energy, y.collision_energy) &&
               x.ce_is_nce == y.ce_is_nce && x.precursor_native_id == y.precursor_native_id &&
               x.activation == y.activation && x.analyzer == y.analyzer && same_value(x.ccs, y.ccs);
    };
    const bool same_mobility = a.inv_mobility_per_peak.has_value() == b.inv_mobility_per_peak.has_value() &&
                               (!a.inv_mobility_per_peak || same_array(*a.inv_mobility_per_peak, *b.inv_mobility_per_peak));
    return a.index == b.index && a.scan_number == b.scan_number && a.native_id == b.native_id &&
           a.ms_level == b.ms_level && a.polarity == b.polarity && a.scan_mode == b.scan_mode &&
           a.analyzer == b.analyzer && a.acquisition_event_id == b.acquisition_event_id && a.filter == b.filter &&
           fuzz::same_bits(a.retention_time_sec, b.retention_time_sec) &&
           same_value(a.reported_total_ion_current, b.reported_total_ion_current) &&
           same_value(a.reported_base_peak_mz, b.reported_base_peak_mz) &&
           same_value(a.reported_base_peak_intensity, b.reported_base_peak_intensity) &&
           same_value(a.low_mz, b.low_mz) && same_value(a.high_mz, b.high_mz) &&
           same_value(a.ion_injection_time_ms, b.ion_injection_time_ms) &&
           same_value(a.inv_mobility, b.inv_mobility) && same_value(a.faims_cv, b.faims_cv) &&
           a.precursor.has_value() == b.precursor.has_value() &&
           (!a.precursor || same_precursor(*a.precursor, *b.precursor)) && same_array(a.mz, b.mz) &&
           same_array(a.intensity, b.intensity) && same_mobility && a.extra == b.extra;
}

bool same(const fenbrook_core::SpectrumSequence::Item& a, const fenbrook_core::SpectrumSequence::Item& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? same_record(*a, *b) : a.error().display() == b.error().display();
}

// The lazy run over the same files: positions in an order drawn from the input's bytes, then a
// parallel pass over the scans read so far.
void random_access(std::span<const std::uint8_t> input, const Items& seen) {
    auto run = tarnwick::Run::open(folder(), 2);
    FUZZ_CHECK(run.has_value(), "the folder opened once but not as a run");
    const auto& pass = (*run)->pass();
    for (std::size_t k = 0; k < std::min<std::size_t>(seen.size(), 8); ++k) {
        const std::size_t i = (k < input.size() ? input[input.size() - 1 - k] : k) % seen.size();
        FUZZ_CHECK(same(pass.report(pass.assemble(i)), seen[i]), "position ", i, " differs from the pass");
    }
    std::vector<std::size_t> positions(seen.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    fenbrook_core::ParallelSpectra spectra(pass, positions, 2);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto item = spectra.next();
        FUZZ_CHECK(item && same(*item, seen[i]), "parallel pass differs at ", i);
    }
}

// The run's centroid pass of a method the input picks, on two threads, over the scans read so far.
void centroids(std::span<const std::uint8_t> input, const tarnwick::Reader& reader, const Items& seen) {
    using tarnwick::CentroidMethod;
    const CentroidMethod method = static_cast<CentroidMethod>((input.empty() ? 0 : input[0]) % 3);
    auto run = tarnwick::Run::open(folder(), 2);
    FUZZ_CHECK(run.has_value(), "the folder opened once but not as a run");
    const auto& records = reader.msscan().records;
    std::vector<std::size_t> positions(seen.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    fenbrook_core::ParallelSpectra spectra((*run)->pass(method), positions, 2);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto item = spectra.next();
        FUZZ_CHECK(item.has_value(), "centroid pass ended at ", i);
        const tarnwick::raw::ScanRecord& r = records[i];
        const bool instrument = tarnwick::centroid_source(reader, r, method) == tarnwick::CentroidSource::Instrument;
        if (instrument && !tarnwick::has_instrument_centroids(reader, r)) {  // Vendor, unchecked
            FUZZ_CHECK(!*item && (*item).error().display() ==
                                     "vendor parser error: " + tarnwick::no_centroid_block(r.scan_id).display(),
                       "vendor centroids of scan ", i, " without a centroid block");
            continue;
        }
        if (!*item) {
            FUZZ_CHECK((*item).error().display().starts_with("vendor parser error: scanId=" + std::to_string(r.scan_id) + ": "),
                       (*item).error().display());
            // What the stored spectrum read without failing, the centroids read too.
            FUZZ_CHECK(!seen[i] || (instrument && seen[i]->scan_mode == ScanMode::Profile), "centroids of scan ", i,
                       " failed where the stored spectrum did not: ", (*item).error().display());
            continue;
        }
        const auto& c = **item;
        FUZZ_CHECK(c.scan_mode == ScanMode::Centroid && c.mz.size() == c.intensity.size() && c.index == i,
                   "centroid record ", i);
        FUZZ_CHECK(c.extra.at("tarnwick.centroid") == (instrument ? "vendor" : "picked"), "scan ", i, " made as ",
                   c.extra.at("tarnwick.centroid"));
        if (!seen[i]) continue;
        if (!instrument && seen[i]->scan_mode == ScanMode::Profile) {
            const auto peaks = tarnwick::pick_peaks(seen[i]->mz, seen[i]->intensity);
            const auto same_bits = [](const auto& a, const auto& b) {
                return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto x, auto y) {
                    return std::memcmp(&x, &y, sizeof x) == 0;
                });
            };
            FUZZ_CHECK(same_bits(c.mz, peaks.mz) && same_bits(c.intensity, peaks.intensity), "picked peaks of scan ",
                       i, " differ from the picker's over its profile");
        } else if (instrument && seen[i]->scan_mode == ScanMode::Centroid) {
            FUZZ_CHECK(c.mz.size() == seen[i]->mz.size(), "vendor centroids of scan ", i, " differ from the stored ones");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lay_out({data, size});
    fuzz::AllocationWatch watch;
    auto reader = tarnwick::Reader::open(folder());
    if (!reader) {
        const auto kind = reader.error().kind();
        FUZZ_CHECK(kind == tarnwick::Error::Kind::Parse || kind == tarnwick::Error::Kind::Io, "open failed oddly");
        return 0;
    }
    std::uint64_t total = 0, largest_scan = 0;
    for (const auto& r : reader->msscan().records) {
        total += declared_points(r);
        largest_scan = std::max(largest_scan, declared_points(r));
    }
    FUZZ_CHECK(reader->calibrations().empty() || reader->calibrations().size() == reader->msscan().records.size(),
               reader->calibrations().size(), " calibrations for ", reader->msscan().records.size(), " scans");
    Items seen;
    read_all(*reader, total, seen);
    if (!seen.empty()) random_access({data, size}, seen);
    if (!seen.empty()) centroids({data, size}, *reader, seen);
    const std::uint64_t bound = std::max({8 * largest_scan,
                                          tarnwick::raw::lzf::max_expansion(size) + 1, 4 * std::uint64_t{size},
                                          std::uint64_t{fuzz::kSmallAllocation}});
    FUZZ_CHECK(watch.largest_allocation() <= bound, "allocated ", watch.largest_allocation(), " bytes from ", size,
               " bytes declaring at most ", largest_scan, " points a scan");
    return 0;
}
