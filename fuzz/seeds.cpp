// Writes the seed corpora of the harnesses: small inputs from the fixture writer and slices of
// the real folders in tests/data, in the input layouts of targets/*.cpp. Run once after a change
// of layout; the output is kept in the tree.
//
//   fuzz-seeds <repository root>     writes <root>/fuzz/corpus/<harness>/seed-*
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tarnwick/raw/lzf.hpp"
#include "tarnwick/raw/msprofile.hpp"
#include "tarnwick/raw/msscan.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick_fixture/calfiles.hpp"
#include "tarnwick_fixture/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = tarnwick_fixture;
using fx::Bytes;
using fx::ByteWriter;

fs::path g_root;

Bytes read(const fs::path& path) {
    auto bytes = tarnwick::raw::read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::move(*bytes);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

fx::DefaultMassCalSpec typical_calibrations() {
    fx::DefaultMassCalSpec spec;
    spec.entries = fx::typical_cal_entries();
    return spec;
}

void write(const char* harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path dir = g_root / "fuzz" / "corpus" / harness;
    fs::create_directories(dir);
    fx::write_file(dir / name, bytes);
}
void seed(const char* harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    write(harness, "seed-" + name, bytes);
}
// An input that once found a fault: kept, and replayed by every run.
void fault(const char* harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    write(harness, "fault-" + name, bytes);
}

const fs::path& data() {
    static const fs::path d = g_root / "tests" / "data";
    return d;
}

// The intensities of magenta's first run-length profile block (a real Q-TOF spectrum).
std::vector<std::int64_t> magenta_intensities() {
    const fs::path acq = data() / "magenta.D" / "AcqData";
    auto index = tarnwick::raw::MSScan::from_bytes(read(acq / "MSScan.bin"));
    const auto& p = *index->records.at(0).profile_params;
    auto block = tarnwick::raw::read_bytes(acq / "MSProfile.bin", p.offset, p.byte_count);
    auto values = tarnwick::raw::decode_run_length(std::span(*block).subspan(16), p.point_count);
    return std::move(*values);
}

// A stretch of the real spectrum around its base peak.
std::vector<std::int64_t> real_window(std::size_t points) {
    const auto all = magenta_intensities();
    std::size_t peak = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] > all[peak]) peak = i;
    const std::size_t start = peak > points / 2 ? peak - points / 2 : 0;
    return {all.begin() + static_cast<std::ptrdiff_t>(start),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), start + points))};
}

std::vector<std::int32_t> narrow(const std::vector<std::int64_t>& v) { return {v.begin(), v.end()}; }

void lzf_seeds() {
    const auto window = real_window(600);
    const Bytes array = fx::profile_array_bytes(35920.0, 0.5, narrow(window));
    const auto put = [](const std::string& name, std::uint32_t expected, std::span<const std::uint8_t> stream) {
        ByteWriter w;
        w.put(expected).put_bytes(stream);
        seed("lzf", name, w.bytes());
    };
    put("real-spectrum-window", static_cast<std::uint32_t>(array.size()), fx::lzf_compress_bytes(array));
    put("literal-runs", 100, fx::lzf_literal_bytes(Bytes(100, 0x5A)));
    put("overlapping-reference", 4, Bytes{0x00, 0x41, 0x20, 0x00});
    put("long-reference", 265, Bytes{0x00, 0x41, 0xE0, 0xFF, 0x00});
    // copper's stored LZF profile data, cut where its items end: the length it expands to.
    const Bytes copper = read(data() / "copper.D" / "AcqData" / "MSProfile.bin");
    for (std::size_t cut = 3000; cut > 16; --cut) {
        const std::span<const std::uint8_t> prefix(copper.data(), cut);
        auto r = tarnwick::raw::lzf::decompress(prefix, tarnwick::raw::lzf::kMaxOutput);
        const std::string& m = r.error().message();
        const std::string lead = "LZF: decompressed length ";
        if (!m.starts_with(lead)) continue;
        put("real-copper-prefix", static_cast<std::uint32_t>(std::stoul(m.substr(lead.size()))), prefix);
        break;
    }
}

void run_length_seeds() {
    const auto put = [](const std::string& name, const fx::ProfileBlock& b) {
        ByteWriter w;
        w.put(b.point_count).put_bytes(std::span(b.bytes).subspan(16));
        seed("run_length", name, w.bytes());
    };
    const auto window = real_window(1500);
    put("real-spectrum-window", fx::run_length_block(35920.0, 0.5, window));
    put("real-window-counted-marker",
        fx::run_length_block(35920.0, 0.5, window, {.marker = fx::counted_marker(window.size())}));
    const std::vector<std::int64_t> widths = {0, 0, 5, 300, 70000, 5000000000, 0, 1};
    put("all-widths", fx::run_length_block(1.0, 1.0, widths, {.skip_zeros = true, .start_at_first = false}));
}

void profile_block_seeds() {
    const auto put = [](const std::string& name, std::uint32_t n, std::optional<std::uint32_t> ucount,
                        fuzz::Preset calibration, std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(n).put(ucount.value_or(0)).put(static_cast<std::uint8_t>(ucount ? 1 : 0));
        fuzz::put_calibration(w, calibration);
        w.put_bytes(block);
        seed("profile_block", name, w.bytes());
    };
    const auto window = real_window(1500);
    const auto rl = fx::run_length_block(35920.0, 0.5, window, {.marker = fx::counted_marker(window.size())});
    put("real-window-run-length", rl.point_count, 0, fuzz::Preset::Realistic, rl.bytes);
    const auto small = real_window(300);
    const auto lzf = fx::lzf_profile_block(35920.0, 0.5, narrow(small));
    put("real-window-lzf-array", lzf.point_count, lzf.uncompressed_byte_count, fuzz::Preset::Realistic, lzf.bytes);
    const auto plain = fx::run_length_block(100.0, 0.5, std::vector<std::int64_t>{10, 20, 0, 7});
    put("plain-calibration", plain.point_count, 0, fuzz::Preset::Plain, plain.bytes);
    put("odd-calibration", plain.point_count, 0, fuzz::Preset::Odd, plain.bytes);
}

void peak_block_seeds() {
    const auto put = [](const std::string& name, std::uint32_t format, std::uint32_t n, std::uint8_t calibration,
                        std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(format).put(n).put(calibration).put_bytes(block);
        seed("peak_block", name, w.bytes());
    };
    const std::vector<double> t = {36000.0, 41000.5, 52000.25};
    const std::vector<float> y = {10.0f, 3.5f, 1e6f};
    put("flight-times", 2, 3, static_cast<std::uint8_t>(fuzz::Preset::Realistic), fx::peak_block_format2(t, y));
    const std::vector<double> mz = {500.25, 501.5, 1200.0};
    put("mz-values", 3, 3, fuzz::kNoCalibration, fx::peak_block_format3(mz, y));
    // yellow's stored peaks: 40 of them, read as interleaved m/z and intensity.
    const Bytes yellow = read(data() / "yellow.D" / "AcqData" / "MSPeak.bin");
    put("real-yellow-slice", 3, 40, fuzz::kNoCalibration, std::span(yellow).first(480));
}

void msscan_seeds() {
    seed("msscan", "real-magenta", read(data() / "magenta.D" / "AcqData" / "MSScan.bin"));
    const Bytes yellow = read(data() / "yellow.D" / "AcqData" / "MSScan.bin");
    seed("msscan", "real-yellow-slice", std::span(yellow).first(92 + 184 * 6));
    for (std::uint32_t stride : {284u, 216u, 196u, 186u}) {
        std::vector<fx::ScanSpec> scans(3);
        for (std::uint32_t i = 0; i < scans.size(); ++i) {
            scans[i].scan_id = i + 1;
            scans[i].ms_level = static_cast<std::uint16_t>(1 + i % 2);
            scans[i].first_block = fx::ParamsSpec{1, 100 * i, 100, 20, 96};
            scans[i].second_block = fx::ParamsSpec{2, 40 * i, 36, 3, 0};
        }
        seed("msscan", "stride-" + std::to_string(stride), fx::msscan_bytes(stride, scans));
    }
}

void calibration_file_seeds() {
    for (const char* folder : {"magenta.D", "cyan.D"})
        seed("msmasscal", std::string("real-") + folder, read(data() / folder / "AcqData" / "MSMassCal.bin"));
    const auto coefficients = fx::realistic_calibration_coefficients();
    std::vector<fx::MassCalRecordSpec> records(3);
    records[0].coefficients.assign(coefficients.begin(), coefficients.end());
    records[2].coefficients = {1.0, 2.0, 3.0, 4.0};
    seed("msmasscal", "counts-10-0-4", fx::msmasscal_bytes(records));

    for (const char* folder : {"magenta.D", "cyan.D", "copper.D"})
        seed("defaultmasscal", std::string("real-") + folder,
             read(data() / folder / "AcqData" / "DefaultMassCal.xml"));
    seed("defaultmasscal", "typical", text_bytes(fx::defaultmasscal_xml(typical_calibrations())));

    const fs::path yellow = data() / "yellow.D" / "AcqData";
    seed("metadata", "real-yellow-devices", read(yellow / "Devices.xml"));
    seed("metadata", "real-yellow-contents", read(yellow / "Contents.xml"));
    seed("metadata", "devices", text_bytes(fx::devices_xml({{"QTOF", " G6530B\n"}, {"Pump", "G1311"}})));
    seed("metadata", "contents", text_bytes(fx::contents_xml("2024-05-01T10:00:00+02:00")));
}

// The files of a folder written by the fixture writer, in the container's order.
Bytes pack(const fs::path& acq) {
    Bytes out;
    for (std::size_t i = 0; i < fuzz::kFolderFiles.size(); ++i) {
        if (i > 0) out.insert(out.end(), fuzz::kFileSeparator.begin(), fuzz::kFileSeparator.end());
        const fs::path path = acq / fuzz::kFolderFiles[i];
        if (fs::exists(path)) {
            const Bytes file = read(path);
            out.insert(out.end(), file.begin(), file.end());
        }
    }
    return out;
}

void folder_seeds() {
    for (auto form : {fx::ProfileForm::RunLength, fx::ProfileForm::LzfArray}) {
        fx::TempDir dir("tarnwick-seeds");
        fx::write_realistic_folder(dir.path(), {.scans = 3, .points = 400, .form = form, .seed = 3});
        seed("folder", form == fx::ProfileForm::RunLength ? "realistic-run-length" : "realistic-lzf",
             pack(dir.path() / "AcqData"));
    }
    // Triple-quadrupole layout with centroid peaks stored as m/z, MS1 and MS2 scans.
    fx::TempDir dir("tarnwick-seeds");
    fx::FolderSpec spec;
    spec.stride = 196;
    for (std::uint32_t i = 0; i < 3; ++i) {
        fx::FolderScan s;
        s.scan.scan_id = i + 1;
        s.scan.ms_level = static_cast<std::uint16_t>(1 + i % 2);
        s.scan.mrm_channel_id = 7;
        s.scan.first_block = fx::ParamsSpec{3, 0, 0, 2, 0};
        const std::vector<double> mz = {150.0 + i, 151.0};
        const std::vector<float> intensity = {20.0f, 30.0f};
        s.centroid_block = fx::peak_block_format3(mz, intensity);
        spec.scans.push_back(std::move(s));
    }
    spec.devices_xml = fx::devices_xml({{"TandemQuadrupole", "G6410A"}});
    spec.contents_xml = fx::contents_xml("2019-01-01 00:00");
    fx::write_folder(dir.path(), spec);
    seed("folder", "tandem-quadrupole-centroid", pack(dir.path() / "AcqData"));
}

// The faults found by hand before the harnesses existed: an LZF block of 2 bytes promising
// 512 MiB, and a 24-byte run-length block declaring 2^27 points, each alone and in a folder of
// 20 such scans.
void hand_found_faults() {
    constexpr std::uint32_t kHalfGiB = 536870912, kManyPoints = 134217728;
    const Bytes two_bytes = {0x00, 0x41};
    fault("lzf", "2-byte-stream-promises-512MiB", ByteWriter().put(kHalfGiB).put_bytes(two_bytes).bytes());
    const Bytes run_length = fx::RunLengthWriter(35920.0, 0.5).take();
    fault("run_length", "24-byte-block-declares-2^27-points",
          ByteWriter().put(kManyPoints).put_bytes(std::span(run_length).subspan(16)).bytes());

    const auto profile = [](std::uint32_t n, std::uint32_t ucount, std::span<const std::uint8_t> block) {
        ByteWriter w;
        w.put(n).put(ucount).put(std::uint8_t{1});
        fuzz::put_calibration(w, fuzz::Preset::Realistic);
        return w.put_bytes(block).take();
    };
    fault("profile_block", "2-byte-lzf-block-promises-512MiB", profile(1000, kHalfGiB, two_bytes));
    fault("profile_block", "24-byte-run-length-block-declares-2^27-points", profile(kManyPoints, 0, run_length));

    const auto folder = [](std::uint32_t n, std::uint32_t ucount, const Bytes& block) {
        fx::TempDir dir("tarnwick-seeds");
        fx::FolderSpec spec;
        for (std::uint32_t i = 0; i < 20; ++i) {
            fx::FolderScan s;
            s.scan.scan_id = i + 1;
            s.scan.first_block = fx::ParamsSpec{1, 0, 0, n, ucount};
            s.profile_block = block;
            spec.scans.push_back(std::move(s));
        }
        spec.default_mass_cal_xml = fx::defaultmasscal_xml(typical_calibrations());
        fx::write_folder(dir.path(), spec);
        return pack(dir.path() / "AcqData");
    };
    fault("folder", "20-scans-of-2-byte-lzf-blocks-promising-512MiB", folder(1000, kHalfGiB, two_bytes));
    fault("folder", "20-scans-of-24-byte-run-length-blocks-declaring-2^27-points",
          folder(kManyPoints, 0, run_length));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds <repository root>\n");
        return 2;
    }
    g_root = argv[1];
    lzf_seeds();
    run_length_seeds();
    profile_block_seeds();
    peak_block_seeds();
    msscan_seeds();
    calibration_file_seeds();
    folder_seeds();
    hand_found_faults();
    return 0;
}
