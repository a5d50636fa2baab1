// What reading the records through a folder's MSScan.xsd costs at open time.
//
// yellow.D (2,616 records) cannot be opened without its schema, so the comparison is made on a
// folder that both descriptions read alike: 2,616 generated records in magenta's 220-byte
// layout behind magenta's real header (with its format table), opened with magenta's
// MSScan.xsd and without it. Beside it, yellow's own open and the pieces of the schema path:
// parsing the schema text and decoding the records with its layout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/msscan_schema.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/files.hpp"
#include "tarnwick_fixture/msscan.hpp"

namespace {

namespace fs = std::filesystem;
namespace raw = tarnwick::raw;

constexpr std::size_t kRecords = 2616;
const fs::path kData = TARNWICK_TEST_DATA;

struct Folders {
    tarnwick_fixture::TempDir tmp{"tarnwick-bench-open"};
    fs::path with_schema = tmp.path() / "schema.d";
    fs::path without = tmp.path() / "fixed.d";

    Folders() {
        const fs::path magenta = kData / "magenta.D" / "AcqData";
        tarnwick_fixture::Bytes msscan = raw::read_file(magenta / "MSScan.bin").value();
        msscan.resize(228);  // the header and its format table
        for (std::size_t i = 0; i < kRecords; ++i) {
            tarnwick_fixture::ScanSpec scan;
            scan.scan_id = static_cast<std::uint32_t>(1000 + i);
            scan.retention_time_min = 0.01 * static_cast<double>(i);
            scan.calibration_id = 2;
            scan.first_block = tarnwick_fixture::ParamsSpec{1, 68 + 1000 * i, 1000, 1000, 4016};
            const auto record = tarnwick_fixture::scan_record_bytes(220, scan);
            msscan.insert(msscan.end(), record.begin(), record.end());
        }
        for (const fs::path& dir : {with_schema, without}) {
            tarnwick_fixture::write_file(dir / "AcqData" / "MSScan.bin", msscan);
            fs::copy_file(magenta / "DefaultMassCal.xml", dir / "AcqData" / "DefaultMassCal.xml");
        }
        fs::copy_file(magenta / "MSScan.xsd", with_schema / "AcqData" / "MSScan.xsd");
    }
};

const Folders& folders() {
    static const Folders f;
    return f;
}

void open_folder(benchmark::State& state, const fs::path& dir, raw::LayoutSource expected) {
    for (auto _ : state) {
        auto reader = tarnwick::Reader::open(dir);
        if (!reader || reader->msscan().records.size() == 0 || reader->msscan().layout != expected) {
            state.SkipWithError("open failed or used the wrong description");
            return;
        }
        benchmark::DoNotOptimize(reader->msscan().records.data());
    }
}

void BM_OpenWithoutSchema(benchmark::State& state) {
    open_folder(state, folders().without, raw::LayoutSource::Fixed);
}
BENCHMARK(BM_OpenWithoutSchema)->Unit(benchmark::kMicrosecond);

void BM_OpenWithSchema(benchmark::State& state) {
    open_folder(state, folders().with_schema, raw::LayoutSource::Schema);
}
BENCHMARK(BM_OpenWithSchema)->Unit(benchmark::kMicrosecond);

void BM_OpenYellow(benchmark::State& state) { open_folder(state, kData / "yellow.D", raw::LayoutSource::Schema); }
BENCHMARK(BM_OpenYellow)->Unit(benchmark::kMicrosecond);

void BM_ParseYellowSchema(benchmark::State& state) {
    const std::string text = raw::read_text_file(kData / "yellow.D/AcqData/MSScan.xsd").value();
    for (auto _ : state) benchmark::DoNotOptimize(raw::schema::parse(text));
}
BENCHMARK(BM_ParseYellowSchema)->Unit(benchmark::kMicrosecond);

void BM_DecodeYellowRecords(benchmark::State& state) {
    const auto layout = raw::schema::parse(raw::read_text_file(kData / "yellow.D/AcqData/MSScan.xsd").value()).value();
    const auto bytes = raw::read_file(kData / "yellow.D/AcqData/MSScan.bin").value();
    for (auto _ : state) benchmark::DoNotOptimize(raw::decode_with_schema(bytes, layout, std::nullopt));
}
BENCHMARK(BM_DecodeYellowRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
