// The peak picker beside the decoding of the same blocks: ns per profile point on copper.D's three
// scans (74,963 points each, LZF) and on a generated 120,000-point Q-TOF profile; then whole-run
// passes on one thread, every scan as stored (Reader::spectrum) and as picked centroids
// (centroid_spectrum), on copper.D and on a generated 40-scan folder of LZF profiles. The same
// passes on the parallel engine are bench_run's pass and pass_picked.
//
//   bench_picker [benchmark flags]   the benchmarks, then the picking/decoding CPU-time ratios
//   bench_picker --peaks FOLDER      per scan, one JSON object a line: the profile's length,
//                                    its noise level, the instrument's centroids (where the scan
//                                    has a centroid block) and the picker's peaks; read by
//                                    bench/centroid_agreement.py
//
// Picking must cost at most a tenth of OpenMS' PeakPickerHiRes (48 ns a point on copper.D) and
// add at most 30 % to a whole-run pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tarnwick/centroid/centroid.hpp"
#include "tarnwick/centroid/peak_picker.hpp"
#include "tarnwick/raw/calibration.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/blocks.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::BlockKind;
using tarnwick::Reader;

const fs::path kCopper = fs::path(TARNWICK_TEST_DATA) / "copper.D";
constexpr std::uint32_t kRunScans = 40;
constexpr std::size_t kGeneratedPoints = 120000;

// ---- copper.D, scan by scan ----------------------------------------------------------------------

struct Copper {
    Reader reader = bench::open_or_die(kCopper);
    std::vector<fenbrook_core::SpectrumRecord> profiles;

    Copper() {
        const auto& records = reader.msscan().records;
        for (std::size_t i = 0; i < records.size(); ++i) {
            auto record = reader.spectrum(i, records[i], reader.analyzer());
            if (!record) {
                std::fprintf(stderr, "copper.D: %s\n", record.error().display().c_str());
                std::exit(1);
            }
            profiles.push_back(std::move(*record));
        }
    }
    const tarnwick::raw::TofCalibration* calibration(std::size_t i) const {
        const auto& c = reader.calibrations()[i];
        return c ? &*c : nullptr;
    }
};

const Copper& copper() {
    static const Copper c;
    return c;
}

void BM_PickCopper(benchmark::State& state) {
    const auto& profile = copper().profiles[static_cast<std::size_t>(state.range(0))];
    std::size_t peaks = 0;
    for (auto _ : state) {
        auto picked = tarnwick::pick_peaks(profile.mz, profile.intensity);
        peaks = picked.mz.size();
        benchmark::DoNotOptimize(picked.mz.data());
    }
    bench::set_ns_per_point(state, profile.mz.size());
    state.counters["peaks"] = static_cast<double>(peaks);
}

void BM_NoiseCopper(benchmark::State& state) {
    const auto& profile = copper().profiles[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::noise_level(profile.intensity));
    bench::set_ns_per_point(state, profile.mz.size());
}

// Reading the block from the file (the page cache), LZF expansion and the calibration.
void BM_DecodeCopper(benchmark::State& state) {
    const std::size_t i = static_cast<std::size_t>(state.range(0));
    const Copper& c = copper();
    const auto& params = *c.reader.msscan().records[i].profile_params;
    for (auto _ : state) {
        auto peaks = c.reader.decode_block(BlockKind::Profile, params, c.calibration(i));
        benchmark::DoNotOptimize(peaks->mz.data());
    }
    bench::set_ns_per_point(state, params.point_count);
}

// ---- a generated Q-TOF profile -------------------------------------------------------------------

struct Generated {
    tarnwick_fixture::RealisticProfile profile = tarnwick_fixture::realistic_profile(kGeneratedPoints, 1);
    tarnwick_fixture::ProfileBlock lzf =
        tarnwick_fixture::lzf_profile_block(profile.x0, profile.dx, profile.intensities32());
    tarnwick::raw::TofCalibration calibration =
        *tarnwick::raw::TofCalibration::from_coefficients(tarnwick_fixture::realistic_calibration_coefficients(),
                                                          tarnwick_fixture::kRealisticCalibrationFlags,
                                                          tarnwick::raw::CalibrationSource::DefaultMassCal);
    tarnwick::raw::Peaks decoded = *tarnwick::raw::decode_profile_block(lzf.bytes, lzf.spectrum_params(), calibration);
};

const Generated& generated() {
    static const Generated g;
    return g;
}

void BM_PickGenerated(benchmark::State& state) {
    const auto& d = generated().decoded;
    std::size_t peaks = 0;
    for (auto _ : state) {
        auto picked = tarnwick::pick_peaks(d.mz, d.intensity);
        peaks = picked.mz.size();
        benchmark::DoNotOptimize(picked.mz.data());
    }
    bench::set_ns_per_point(state, kGeneratedPoints);
    state.counters["peaks"] = static_cast<double>(peaks);
}

// LZF expansion and the calibration, from memory.
void BM_DecodeGenerated(benchmark::State& state) {
    const Generated& g = generated();
    const auto params = g.lzf.spectrum_params();
    for (auto _ : state) {
        auto peaks = tarnwick::raw::decode_profile_block(g.lzf.bytes, params, g.calibration);
        benchmark::DoNotOptimize(peaks->mz.data());
    }
    bench::set_ns_per_point(state, kGeneratedPoints);
}

// ---- whole-run passes ----------------------------------------------------------------------------

fs::path g_run;  // the generated folder

// Every scan of the folder through Reader::spectrum, or when `pick` through centroid_spectrum
// with the picker (which decodes the profile and picks it).
void pass(benchmark::State& state, const fs::path& folder, bool pick) {
    const Reader reader = bench::open_or_die(folder);
    const auto& records = reader.msscan().records;
    std::uint64_t points = 0;
    for (auto _ : state) {
        points = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            auto record = pick ? tarnwick::centroid_spectrum(reader, i, records[i], tarnwick::CentroidMethod::Picked)
                               : reader.spectrum(i, records[i], reader.analyzer());
            if (!record) {
                state.SkipWithError(record.error().display().c_str());
                return;
            }
            if (records[i].profile_params) points += records[i].profile_params->point_count;
            benchmark::DoNotOptimize(record->mz.data());
        }
    }
    bench::set_ns_per_point(state, points);
}

void BM_PassCopper(benchmark::State& state) { pass(state, kCopper, false); }
void BM_PassCopperPicked(benchmark::State& state) { pass(state, kCopper, true); }
void BM_PassGenerated(benchmark::State& state) { pass(state, g_run, false); }
void BM_PassGeneratedPicked(benchmark::State& state) { pass(state, g_run, true); }

// ---- --peaks -------------------------------------------------------------------------------------

void print_array(const char* name, const std::vector<double>& mz, const std::vector<float>& intensity) {
    std::printf("\"%s\": {\"mz\": [", name);
    for (std::size_t i = 0; i < mz.size(); ++i) std::printf("%s%.17g", i ? ", " : "", mz[i]);
    std::printf("], \"intensity\": [");
    for (std::size_t i = 0; i < intensity.size(); ++i) std::printf("%s%.9g", i ? ", " : "", intensity[i]);
    std::printf("]}");
}

int peaks_mode(const fs::path& folder) {
    const Reader reader = bench::open_or_die(folder);
    const auto& records = reader.msscan().records;
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto profile = reader.spectrum(i, records[i], reader.analyzer());
        if (!profile) {
            std::fprintf(stderr, "%s\n", profile.error().display().c_str());
            return 1;
        }
        std::printf("{\"index\": %zu, \"scan_id\": %u, \"points\": %zu, \"noise\": %.9g, ", i, records[i].scan_id,
                    profile->mz.size(), tarnwick::noise_level(profile->intensity));
        if (tarnwick::has_centroid_block(records[i])) {
            auto vendor = tarnwick::centroid_spectrum(reader, i, records[i], tarnwick::CentroidMethod::Vendor);
            if (!vendor) {
                std::fprintf(stderr, "%s\n", vendor.error().display().c_str());
                return 1;
            }
            print_array("vendor", vendor->mz, vendor->intensity);
            std::printf(", ");
        }
        const auto picked = tarnwick::picked_record(std::move(*profile));
        print_array("picked", picked.mz, picked.intensity);
        std::printf("}\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peaks") == 0) return peaks_mode(argv[2]);

    tarnwick_fixture::TempDir tmp{"tarnwick-bench-picker"};
    g_run = tmp.path() / "run.d";
    if (!bench::in_child([&] {
            tarnwick_fixture::RealisticOptions options;
            options.scans = kRunScans;
            options.points = kGeneratedPoints;
            options.form = tarnwick_fixture::ProfileForm::LzfArray;
            options.seed = 7;
            tarnwick_fixture::write_realistic_folder(g_run, options);
        })) {
        std::fprintf(stderr, "writing the benchmark folder failed\n");
        return 1;
    }

    const std::pair<const char*, void (*)(benchmark::State&)> per_scan[] = {
        {"Decode/copper", BM_DecodeCopper}, {"Noise/copper", BM_NoiseCopper}, {"Pick/copper", BM_PickCopper}};
    for (const auto& [name, function] : per_scan)
        benchmark::RegisterBenchmark(name, function)->ArgName("scan")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Decode/generated", BM_DecodeGenerated)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Pick/generated", BM_PickGenerated)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Pass/copper", BM_PassCopper)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PassPicked/copper", BM_PassCopperPicked)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Pass/generated", BM_PassGenerated)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PassPicked/generated", BM_PassGeneratedPicked)->Unit(benchmark::kMillisecond);

    int count = argc;
    benchmark::Initialize(&count, argv);
    if (benchmark::ReportUnrecognizedArguments(count, argv)) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* scan : {"0", "1", "2"})
        reporter.print_ratio(std::string("Pick/copper/scan:") + scan, std::string("Decode/copper/scan:") + scan);
    reporter.print_ratio("Pick/generated", "Decode/generated");
    reporter.print_ratio("PassPicked/copper", "Pass/copper");
    reporter.print_ratio("PassPicked/generated", "Pass/generated");
    benchmark::Shutdown();
    return 0;
}
