// Decoding a folder's module data beside decoding its MS scans (the library alone, one thread):
// every device file of masshunter.d (its DAD signals and 240 spectra of 276 wavelengths, its
// pump's and thermostat's signals, sample_info.xml, Devices.xml) beside every spectrum of the same
// folder. When this build cannot decode masshunter.d's scans, a generated run of the same shape
// (49 profile scans of 5,121 points) stands in; its benchmark's name says so. The floor: reading
// the device files' bytes alone.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support.hpp"
#include "tarnwick/devices/devices.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kMasshunter = fs::path(TARNWICK_TEST_DATA) / "masshunter.d";

bool every_scan_decodes(const tarnwick::Reader& reader) {
    auto spectra = reader.iter_spectra();
    while (auto item = spectra->next())
        if (!*item) return false;
    return true;
}

void BM_DeviceData(benchmark::State& state) {
    const tarnwick::Reader reader = bench::open_or_die(kMasshunter);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarnwick::devices::read_signals(reader));
        benchmark::DoNotOptimize(tarnwick::devices::read_wavelength_spectra(reader));
        benchmark::DoNotOptimize(tarnwick::devices::read_actuals(reader));
        benchmark::DoNotOptimize(tarnwick::devices::read_sample_info(reader));
        benchmark::DoNotOptimize(tarnwick::devices::read_devices(reader));
    }
}

// Each call alone, to see where the time goes.
template <auto Read>
void BM_DeviceCall(benchmark::State& state) {
    const tarnwick::Reader reader = bench::open_or_die(kMasshunter);
    for (auto _ : state) benchmark::DoNotOptimize(Read(reader));
}

void BM_DeviceFileBytes(benchmark::State& state) {
    const fs::path acq = kMasshunter / "AcqData";
    for (auto _ : state)
        for (const char* name : {"DAD1.cd", "DAD1.cg", "DAD1.sd", "DAD1.sp", "QuatPump1.cd", "QuatPump1.cg", "TCC1.cd",
                                 "TCC1.cg", "sample_info.xml", "Devices.xml"})
            benchmark::DoNotOptimize(tarnwick::raw::read_file(acq / name));
}

void ms_scans(benchmark::State& state, const fs::path& dir) {
    const tarnwick::Reader reader = bench::open_or_die(dir);
    std::size_t points = 0;
    for (auto _ : state) {
        auto spectra = reader.iter_spectra();
        points = 0;
        while (auto item = spectra->next()) points += (*item)->mz.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("DeviceData/masshunter", BM_DeviceData)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DeviceFileBytes/masshunter", BM_DeviceFileBytes)->Unit(benchmark::kMicrosecond);
    namespace d = tarnwick::devices;
    benchmark::RegisterBenchmark("DeviceCall/signals", BM_DeviceCall<&d::read_signals>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DeviceCall/wavelength_spectra", BM_DeviceCall<&d::read_wavelength_spectra>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DeviceCall/actuals", BM_DeviceCall<&d::read_actuals>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DeviceCall/sample_info", BM_DeviceCall<&d::read_sample_info>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DeviceCall/devices", BM_DeviceCall<&d::read_devices>)->Unit(benchmark::kMicrosecond);
    tarnwick_fixture::TempDir tmp("tarnwick-bench-devices");
    const tarnwick::Reader reader = bench::open_or_die(kMasshunter);
    if (every_scan_decodes(reader)) {
        benchmark::RegisterBenchmark("MsScans/masshunter", ms_scans, kMasshunter)->Unit(benchmark::kMicrosecond);
    } else {
        const fs::path stand_in = tmp.path() / "stand-in.d";
        tarnwick_fixture::write_realistic_folder(stand_in, {49, 5121, tarnwick_fixture::ProfileForm::RunLength, 1});
        benchmark::RegisterBenchmark("MsScans/stand-in-49x5121", ms_scans, stand_in)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
